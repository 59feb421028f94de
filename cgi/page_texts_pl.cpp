// The fixed texts in Polish.
#include "cgi/page_texts_tables.h"

namespace postlark {

// Provides the Polish wording for the headings, explanations and short field errors of a form
// submission. Requests are phrased impersonally, as "Prosimy" with an infinitive, which avoids the
// choice between masculine and feminine forms; the robot texts do likewise by saying "nie jest to
// robot". Values are dropped into the sentences unchanged, so the words around a marker have to
// carry the grammar. In field_required the noun "pole" is inflected and the field's name simply
// follows it: with Adres for $field$ the result is "Prosimy wypełnić pole Adres."
const std::vector<TextEntry> TEXTS_PL = {
    {"escape.title", "Nie można odczytać formularza"},
    {"escape.message",
     "Przeglądarka wysłała formularz w postaci, której nie można odczytać. Prosimy wrócić i wysłać go ponownie."},
    {"unreadable.title", "Nie można odczytać formularza"},
    {"unreadable.message", "Nie udało się odczytać formularza. Prosimy wrócić i wysłać go ponownie."},
    {"method.title", "Prosimy wysłać formularz"},
    {"method.message",
     "Ten adres przyjmuje tylko formularze wysłane ze strony internetowej. Prosimy wrócić do formularza i wysłać go."},
    {"no_length.title", "Formularz dotarł pusty"},
    {"no_length.message",
     "Przeglądarka nie wysłała zawartości formularza. Prosimy wrócić i wysłać formularz ponownie."},
    {"negative_length.title", "Formularz dotarł pusty"},
    {"negative_length.message",
     "Przeglądarka nie wysłała zawartości formularza. Prosimy wrócić i wysłać formularz ponownie."},
    {"too_large.title", "Formularz jest za duży"},
    {"too_large.message",
     "Formularz wraz z plikami jest większy, niż dopuszcza ta witryna. Prosimy wysłać mniej tekstu lub mniejsze "
     "pliki."},
    {"slow_body.title", "Formularz nie dotarł"},
    {"slow_body.message",
     "Zawartość formularza nie dotarła na czas. Prosimy sprawdzić połączenie i wysłać formularz ponownie."},
    {"origin.title", "Formularz nie został przyjęty"},
    {"origin.message",
     "Ten formularz przyjmuje zgłoszenia tylko z własnej witryny. Prosimy wysłać go ze strony tej witryny."},
    {"limit.title", "Zbyt wiele zgłoszeń"},
    {"limit.message",
     "Ten formularz został wysłany z tego adresu zbyt wiele razy. Prosimy chwilę odczekać i spróbować ponownie."},
    {"recipient.title", "Formularz nie został wysłany"},
    {"recipient.message",
     "Formularz wskazuje odbiorcę, który nie jest dozwolony w tej witrynie. Nic nie zostało wysłane. Prosimy wrócić "
     "i wybrać innego odbiorcę."},
    {"too_many_recipients.title", "Formularz nie został wysłany"},
    {"too_many_recipients.message",
     "Formularz wskazuje więcej odbiorców, niż można obsłużyć za jednym razem. Nic nie zostało wysłane. Prosimy "
     "wrócić i wybrać mniej odbiorców."},
    {"no_recipients.title", "Formularz nie został wysłany"},
    {"no_recipients.message",
     "Formularz nie wskazuje żadnego odbiorcy, więc nic nie zostało wysłane. Prosimy wrócić i wybrać odbiorcę."},
    {"text_size.title", "Wiadomość jest za długa"},
    {"text_size.message",
     "Wiadomość jest za długa, aby ją wysłać. Nic nie zostało wysłane. Prosimy ją skrócić i wysłać formularz "
     "ponownie."},
    {"error_page_size.title", "Formularz nie został wysłany"},
    {"error_page_size.message",
     "Formularz zawiera więcej błędów, niż ta strona może wyświetlić. Prosimy sprawdzić wszystkie pola, skrócić "
     "długie wpisy i wysłać formularz ponownie."},
    {"connect.title", "Brak połączenia z serwerem poczty"},
    {"connect.message",
     "Nie udało się wysłać formularza, ponieważ nie można było połączyć się z serwerem poczty. Nic nie zostało "
     "wysłane. Prosimy spróbować ponownie za kilka minut."},
    {"tls.title", "Formularz nie został wysłany"},
    {"tls.message",
     "Nie udało się wysłać formularza, ponieważ nie można było nawiązać bezpiecznego połączenia z serwerem poczty. "
     "Nic nie zostało wysłane. Prosimy spróbować ponownie później."},
    {"refused_helo.title", "Formularz nie został wysłany"},
    {"refused_helo.message",
     "Nie udało się wysłać formularza, ponieważ serwer poczty go odrzucił. Nic nie zostało wysłane. Prosimy "
     "spróbować ponownie później."},
    {"refused_ehlo.title", "Formularz nie został wysłany"},
    {"refused_ehlo.message",
     "Nie udało się wysłać formularza, ponieważ serwer poczty go odrzucił. Nic nie zostało wysłane. Prosimy "
     "spróbować ponownie później."},
    {"refused_starttls.title", "Formularz nie został wysłany"},
    {"refused_starttls.message",
     "Nie udało się wysłać formularza, ponieważ nie można było nawiązać bezpiecznego połączenia z serwerem poczty. "
     "Nic nie zostało wysłane. Prosimy spróbować ponownie później."},
    {"refused_auth.title", "Formularz nie został wysłany"},
    {"refused_auth.message",
     "Nie udało się wysłać formularza, ponieważ serwer poczty go odrzucił. Nic nie zostało wysłane. Prosimy "
     "spróbować ponownie później."},
    {"refused_mail_from.title", "Formularz nie został wysłany"},
    {"refused_mail_from.message",
     "Nie udało się wysłać formularza, ponieważ serwer poczty go odrzucił. Nic nie zostało wysłane. Prosimy "
     "spróbować ponownie później."},
    {"refused_data.title", "Formularz nie został wysłany"},
    {"refused_data.message",
     "Nie udało się wysłać formularza, ponieważ serwer poczty go odrzucił. Nic nie zostało wysłane. Prosimy "
     "spróbować ponownie później."},
    {"refused_end_of_data.title", "Formularz nie został wysłany"},
    {"refused_end_of_data.message",
     "Nie udało się wysłać formularza, ponieważ serwer poczty nie przyjął wiadomości. Nic nie zostało wysłane. "
     "Prosimy spróbować ponownie później."},
    {"setup.title", "Ten formularz nie działa"},
    {"setup.message",
     "Ten formularz nie jest poprawnie skonfigurowany, więc obecnie nie można go wysłać. Nic nie zostało wysłane. "
     "Prosimy powiadomić właściciela witryny."},
    {"debug.title", "Dialog z serwerem poczty"},
    {"redirect.title", "Formularz wysłany"},
    {"redirect.message", "Formularz został wysłany. <a href=\"$url$\">Dalej</a>"},
    {"success.title", "Formularz wysłany"},
    {"error.title", "Prosimy sprawdzić formularz"},
    {"field_required", "Prosimy wypełnić pole $field$."},
    {"field_type", "Prosimy sprawdzić pole $field$: jego wartość jest nieprawidłowa."},
    {"file_too_large", "Plik w polu $field$ jest za duży. Prosimy wybrać mniejszy plik."},
    {"file_type", "Plik w polu $field$ ma typ, którego ten formularz nie przyjmuje. Prosimy wybrać inny plik."},
    {"compute", "Nie udało się obliczyć wartości. Prosimy sprawdzić wprowadzone liczby."},
    {"links", "Prosimy wysłać nie więcej linków niż $count$."},
    {"spam", "Wiadomość nie została wysłana, ponieważ wygląda na spam."},
    {"spam_unchecked.title", "Formularz nie został wysłany"},
    {"spam_unchecked.message",
     "Nie udało się teraz sprawdzić wiadomości, dlatego nie została wysłana. Prosimy spróbować ponownie "
     "później."},
    {"robot",
     "Prosimy poczekać, aż strona potwierdzi, że nie jest to robot, a następnie ponownie wysłać formularz."},
    {"captcha_unreachable.title", "Formularz nie został wysłany"},
    {"captcha_unreachable.message",
     "Nie udało się teraz sprawdzić, że nie jest to robot, dlatego formularz nie został wysłany. "
     "Prosimy spróbować ponownie później."},
};

}  // namespace postlark
