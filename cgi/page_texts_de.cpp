// The fixed texts in German.
#include "cgi/page_texts_tables.h"

namespace postlark {

// Keys and `$field$`, `$count$` and `$url$` are matched letter for letter and must not be
// translated: with count = "3", "höchstens $count$ Links" becomes "höchstens 3 Links", while a
// renamed place would show up as written. Adjacent literals are joined without a gap, so a split
// text needs its blank before the closing quote, as in "zurück " "und senden". The texts go out as
// HTML, which lets `redirect.message` carry a link, and a plain '&' or '<' has to be written as an
// entity. The views point to string literals, which last for the whole run.
const std::vector<TextEntry> TEXTS_DE = {
    {"escape.title", "Das Formular konnte nicht gelesen werden"},
    {"escape.message",
     "Ihr Browser hat das Formular auf eine Weise gesendet, die nicht gelesen werden konnte. Bitte gehen Sie zurück "
     "und senden Sie es erneut."},
    {"unreadable.title", "Das Formular konnte nicht gelesen werden"},
    {"unreadable.message",
     "Das Formular konnte nicht gelesen werden. Bitte gehen Sie zurück und senden Sie es erneut."},
    {"method.title", "Bitte senden Sie das Formular ab"},
    {"method.message",
     "Diese Adresse nimmt nur Formulare an, die über eine Webseite gesendet werden. Bitte gehen Sie zurück zum "
     "Formular und senden Sie es ab."},
    {"no_length.title", "Das Formular ist leer angekommen"},
    {"no_length.message",
     "Ihr Browser hat den Inhalt des Formulars nicht gesendet. Bitte gehen Sie zurück und senden Sie das Formular "
     "erneut."},
    {"negative_length.title", "Das Formular ist leer angekommen"},
    {"negative_length.message",
     "Ihr Browser hat den Inhalt des Formulars nicht gesendet. Bitte gehen Sie zurück und senden Sie das Formular "
     "erneut."},
    {"too_large.title", "Das Formular ist zu groß"},
    {"too_large.message",
     "Das Formular ist mit seinen Dateien größer, als diese Website annimmt. Bitte senden Sie weniger Text oder "
     "kleinere Dateien."},
    {"slow_body.title", "Das Formular ist nicht angekommen"},
    {"slow_body.message",
     "Der Inhalt des Formulars ist nicht rechtzeitig angekommen. Bitte prüfen Sie Ihre Verbindung und senden Sie das "
     "Formular erneut."},
    {"origin.title", "Formular nicht angenommen"},
    {"origin.message",
     "Dieses Formular nimmt nur Einsendungen von seiner eigenen Website an. Bitte senden Sie es über die Seite dieser "
     "Website ab."},
    {"limit.title", "Zu viele Einsendungen"},
    {"limit.message",
     "Dieses Formular wurde zu oft von Ihrer Adresse gesendet. Bitte warten Sie eine Weile und versuchen Sie es dann "
     "erneut."},
    {"recipient.title", "Das Formular wurde nicht gesendet"},
    {"recipient.message",
     "Das Formular nennt einen Empfänger, den diese Website nicht zulässt. Es wurde nichts gesendet. Bitte gehen Sie "
     "zurück und wählen Sie einen anderen Empfänger."},
    {"too_many_recipients.title", "Das Formular wurde nicht gesendet"},
    {"too_many_recipients.message",
     "Das Formular nennt mehr Empfänger, als auf einmal möglich sind. Es wurde nichts gesendet. Bitte gehen Sie "
     "zurück und wählen Sie weniger Empfänger."},
    {"no_recipients.title", "Das Formular wurde nicht gesendet"},
    {"no_recipients.message",
     "Das Formular nennt keinen Empfänger, daher wurde nichts gesendet. Bitte gehen Sie zurück und wählen Sie einen "
     "Empfänger."},
    {"text_size.title", "Die Nachricht ist zu lang"},
    {"text_size.message",
     "Ihre Nachricht ist zu lang, um gesendet zu werden. Es wurde nichts gesendet. Bitte kürzen Sie sie und senden "
     "Sie das Formular erneut."},
    {"error_page_size.title", "Das Formular wurde nicht gesendet"},
    {"error_page_size.message",
     "Das Formular enthält mehr Fehler, als diese Seite auflisten kann. Bitte prüfen Sie jedes Feld, kürzen Sie lange "
     "Eingaben und senden Sie das Formular erneut."},
    {"connect.title", "Der Mailserver war nicht erreichbar"},
    {"connect.message",
     "Ihr Formular konnte nicht gesendet werden, weil der Mailserver nicht erreichbar war. Es wurde nichts gesendet. "
     "Bitte versuchen Sie es in einigen Minuten erneut."},
    {"tls.title", "Das Formular wurde nicht gesendet"},
    {"tls.message",
     "Ihr Formular konnte nicht gesendet werden, weil keine sichere Verbindung zum Mailserver hergestellt werden "
     "konnte. Es wurde nichts gesendet. Bitte versuchen Sie es später erneut."},
    {"refused_helo.title", "Das Formular wurde nicht gesendet"},
    {"refused_helo.message",
     "Ihr Formular konnte nicht gesendet werden, weil der Mailserver es abgelehnt hat. Es wurde nichts gesendet. "
     "Bitte versuchen Sie es später erneut."},
    {"refused_ehlo.title", "Das Formular wurde nicht gesendet"},
    {"refused_ehlo.message",
     "Ihr Formular konnte nicht gesendet werden, weil der Mailserver es abgelehnt hat. Es wurde nichts gesendet. "
     "Bitte versuchen Sie es später erneut."},
    {"refused_starttls.title", "Das Formular wurde nicht gesendet"},
    {"refused_starttls.message",
     "Ihr Formular konnte nicht gesendet werden, weil keine sichere Verbindung zum Mailserver hergestellt werden "
     "konnte. Es wurde nichts gesendet. Bitte versuchen Sie es später erneut."},
    {"refused_auth.title", "Das Formular wurde nicht gesendet"},
    {"refused_auth.message",
     "Ihr Formular konnte nicht gesendet werden, weil der Mailserver es abgelehnt hat. Es wurde nichts gesendet. "
     "Bitte versuchen Sie es später erneut."},
    {"refused_mail_from.title", "Das Formular wurde nicht gesendet"},
    {"refused_mail_from.message",
     "Ihr Formular konnte nicht gesendet werden, weil der Mailserver es abgelehnt hat. Es wurde nichts gesendet. "
     "Bitte versuchen Sie es später erneut."},
    {"refused_data.title", "Das Formular wurde nicht gesendet"},
    {"refused_data.message",
     "Ihr Formular konnte nicht gesendet werden, weil der Mailserver es abgelehnt hat. Es wurde nichts gesendet. "
     "Bitte versuchen Sie es später erneut."},
    {"refused_end_of_data.title", "Das Formular wurde nicht gesendet"},
    {"refused_end_of_data.message",
     "Ihr Formular konnte nicht gesendet werden, weil der Mailserver die Nachricht nicht angenommen hat. Es wurde "
     "nichts gesendet. Bitte versuchen Sie es später erneut."},
    {"setup.title", "Dieses Formular funktioniert nicht"},
    {"setup.message",
     "Dieses Formular ist nicht richtig eingerichtet und kann daher zurzeit nicht gesendet werden. Es wurde nichts "
     "gesendet. Bitte informieren Sie den Betreiber der Website."},
    {"debug.title", "Dialog mit dem Mailserver"},
    {"redirect.title", "Formular gesendet"},
    {"redirect.message", "Ihr Formular wurde gesendet. <a href=\"$url$\">Weiter</a>"},
    {"success.title", "Formular gesendet"},
    {"error.title", "Bitte prüfen Sie das Formular"},
    {"field_required", "Bitte füllen Sie das Feld $field$ aus."},
    {"field_type", "Bitte prüfen Sie das Feld $field$: Der Wert ist nicht gültig."},
    {"file_too_large", "Die Datei im Feld $field$ ist zu groß. Bitte wählen Sie eine kleinere Datei."},
    {"file_type",
     "Die Datei im Feld $field$ hat einen Typ, den dieses Formular nicht annimmt. Bitte wählen Sie eine andere Datei."},
    {"compute", "Ein Wert konnte nicht berechnet werden. Bitte prüfen Sie die eingegebenen Zahlen."},
    {"links", "Bitte senden Sie höchstens $count$ Links."},
    {"spam", "Ihre Nachricht wurde nicht gesendet: Sie sieht nach Spam aus."},
    {"spam_unchecked.title", "Das Formular wurde nicht gesendet"},
    {"spam_unchecked.message",
     "Ihre Nachricht konnte gerade nicht geprüft werden und wurde deshalb nicht gesendet. Bitte versuchen "
     "Sie es später erneut."},
    {"robot",
     "Bitte lassen Sie Ihren Browser bestätigen, dass Sie kein Roboter sind, und senden Sie das Formular "
     "dann erneut."},
    {"captcha_unreachable.title", "Das Formular wurde nicht gesendet"},
    {"captcha_unreachable.message",
     "Die Bestätigung, dass Sie kein Roboter sind, konnte gerade nicht geprüft werden, deshalb wurde "
     "das Formular nicht gesendet. Bitte versuchen Sie es später erneut."},
};

}  // namespace postlark
