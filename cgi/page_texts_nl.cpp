// The fixed texts in Dutch.
#include "cgi/page_texts_tables.h"

namespace postlark {

// Supplies the Dutch wording for each text key, from requests that cannot be read to mail server
// refusals and faults in single fields. The entries are a flat list of key and text, so a heading
// and its message are tied together by nothing but the shared stem before the dot. A vector
// accepts a repeated key or a missing one without complaint from the compiler, so adding, renaming
// or removing a key here calls for the same change in the French, Italian and Polish tables, which
// carry the same set.
const std::vector<TextEntry> TEXTS_NL = {
    {"escape.title", "Het formulier kon niet worden gelezen"},
    {"escape.message",
     "Het formulier is aangekomen in een vorm die niet kon worden gelezen. Ga terug en verzend het opnieuw."},
    {"unreadable.title", "Het formulier kon niet worden gelezen"},
    {"unreadable.message", "Het formulier kon niet worden gelezen. Ga terug en verzend het opnieuw."},
    {"method.title", "Verzend het formulier"},
    {"method.message",
     "Dit adres neemt alleen formulieren aan die vanaf een webpagina zijn verzonden. Ga terug naar het formulier en "
     "verzend het."},
    {"no_length.title", "Het formulier is leeg aangekomen"},
    {"no_length.message",
     "De inhoud van het formulier is niet meegestuurd. Ga terug en verzend het formulier opnieuw."},
    {"negative_length.title", "Het formulier is leeg aangekomen"},
    {"negative_length.message",
     "De inhoud van het formulier is niet meegestuurd. Ga terug en verzend het formulier opnieuw."},
    {"too_large.title", "Het formulier is te groot"},
    {"too_large.message",
     "Het formulier is met de bijgevoegde bestanden groter dan deze website toestaat. Verzend minder tekst of "
     "kleinere bestanden."},
    {"slow_body.title", "Het formulier is niet aangekomen"},
    {"slow_body.message",
     "De inhoud van het formulier is niet op tijd aangekomen. Controleer uw verbinding en verzend het formulier "
     "opnieuw."},
    {"origin.title", "Formulier niet aangenomen"},
    {"origin.message",
     "Dit formulier neemt alleen inzendingen vanaf de eigen website aan. Verzend het vanaf de pagina van die website."},
    {"limit.title", "Te veel inzendingen"},
    {"limit.message", "Dit formulier is te vaak vanaf uw adres verzonden. Wacht even en probeer het opnieuw."},
    {"recipient.title", "Het formulier is niet verzonden"},
    {"recipient.message",
     "Het formulier vermeldt een ontvanger die deze website niet toestaat. Er is niets verzonden. Ga terug en kies "
     "een andere ontvanger."},
    {"too_many_recipients.title", "Het formulier is niet verzonden"},
    {"too_many_recipients.message",
     "Het formulier vermeldt meer ontvangers dan er in één keer kunnen worden bereikt. Er is niets verzonden. Ga "
     "terug en kies minder ontvangers."},
    {"no_recipients.title", "Het formulier is niet verzonden"},
    {"no_recipients.message",
     "Het formulier vermeldt geen ontvanger, dus er is niets verzonden. Ga terug en kies een ontvanger."},
    {"text_size.title", "Het bericht is te lang"},
    {"text_size.message",
     "Uw bericht is te lang om te verzenden. Er is niets verzonden. Maak het korter en verzend het formulier opnieuw."},
    {"error_page_size.title", "Het formulier is niet verzonden"},
    {"error_page_size.message",
     "Het formulier bevat meer fouten dan deze pagina kan weergeven. Controleer alle velden, kort lange teksten in "
     "en verzend het formulier opnieuw."},
    {"connect.title", "De e-mailserver is niet bereikbaar"},
    {"connect.message",
     "Uw formulier kon niet worden verzonden, omdat de e-mailserver niet bereikbaar is. Er is niets verzonden. "
     "Probeer het over een paar minuten opnieuw."},
    {"tls.title", "Het formulier is niet verzonden"},
    {"tls.message",
     "Uw formulier kon niet worden verzonden, omdat er geen beveiligde verbinding met de e-mailserver kon worden "
     "gemaakt. Er is niets verzonden. Probeer het later opnieuw."},
    {"refused_helo.title", "Het formulier is niet verzonden"},
    {"refused_helo.message",
     "Uw formulier kon niet worden verzonden, omdat de e-mailserver het heeft geweigerd. Er is niets verzonden. "
     "Probeer het later opnieuw."},
    {"refused_ehlo.title", "Het formulier is niet verzonden"},
    {"refused_ehlo.message",
     "Uw formulier kon niet worden verzonden, omdat de e-mailserver het heeft geweigerd. Er is niets verzonden. "
     "Probeer het later opnieuw."},
    {"refused_starttls.title", "Het formulier is niet verzonden"},
    {"refused_starttls.message",
     "Uw formulier kon niet worden verzonden, omdat er geen beveiligde verbinding met de e-mailserver kon worden "
     "gemaakt. Er is niets verzonden. Probeer het later opnieuw."},
    {"refused_auth.title", "Het formulier is niet verzonden"},
    {"refused_auth.message",
     "Uw formulier kon niet worden verzonden, omdat de e-mailserver het heeft geweigerd. Er is niets verzonden. "
     "Probeer het later opnieuw."},
    {"refused_mail_from.title", "Het formulier is niet verzonden"},
    {"refused_mail_from.message",
     "Uw formulier kon niet worden verzonden, omdat de e-mailserver het heeft geweigerd. Er is niets verzonden. "
     "Probeer het later opnieuw."},
    {"refused_data.title", "Het formulier is niet verzonden"},
    {"refused_data.message",
     "Uw formulier kon niet worden verzonden, omdat de e-mailserver het heeft geweigerd. Er is niets verzonden. "
     "Probeer het later opnieuw."},
    {"refused_end_of_data.title", "Het formulier is niet verzonden"},
    {"refused_end_of_data.message",
     "Uw formulier kon niet worden verzonden, omdat de e-mailserver het bericht niet heeft aangenomen. Er is niets "
     "verzonden. Probeer het later opnieuw."},
    {"setup.title", "Dit formulier werkt niet"},
    {"setup.message",
     "Dit formulier is niet goed ingesteld en kan daarom nu niet worden verzonden. Er is niets verzonden. Laat het "
     "de eigenaar van de website weten."},
    {"debug.title", "Dialoog met de e-mailserver"},
    {"redirect.title", "Formulier verzonden"},
    {"redirect.message", "Uw formulier is verzonden. <a href=\"$url$\">Doorgaan</a>"},
    {"success.title", "Formulier verzonden"},
    {"error.title", "Controleer het formulier"},
    {"field_required", "Vul het veld $field$ in."},
    {"field_type", "Controleer het veld $field$: de waarde is niet geldig."},
    {"file_too_large", "Het bestand in het veld $field$ is te groot. Kies een kleiner bestand."},
    {"file_type",
     "Het bestand in het veld $field$ is van een type dat dit formulier niet aanneemt. Kies een ander bestand."},
    {"compute", "Een waarde kon niet worden berekend. Controleer de ingevulde getallen."},
    {"links", "Verzend maximaal $count$ links."},
    {"spam", "Uw bericht is niet verzonden, omdat het op spam lijkt."},
    {"spam_unchecked.title", "Het formulier is niet verzonden"},
    {"spam_unchecked.message",
     "Uw bericht kon nu niet worden gecontroleerd en is daarom niet verzonden. Probeer het later opnieuw."},
    {"robot",
     "Laat de pagina bevestigen dat u geen robot bent en verstuur het formulier daarna opnieuw."},
    {"captcha_unreachable.title", "Het formulier is niet verzonden"},
    {"captcha_unreachable.message",
     "Er kon nu niet worden gecontroleerd dat u geen robot bent, daarom is het formulier niet "
     "verzonden. Probeer het later opnieuw."},
};

}  // namespace postlark
