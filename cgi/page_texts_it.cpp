// The fixed texts in Italian.
#include "cgi/page_texts_tables.h"

namespace postlark {

// Holds the Italian wording for the outcomes of a form submission, running roughly in the order a
// submission proceeds: a request that cannot be read, size and origin limits, recipient checks,
// the mail server's answers, the success page, then the problems with single fields and the spam
// and robot checks. The texts address the visitor formally, with verbs such as "Torni", "Invii"
// and "Riprovi" and the capitalised "Lei" and "Suo", so a new entry in the familiar form would
// clash with the rest. The keys are the same, and in the same order, as in the French, Dutch and
// Polish tables.
const std::vector<TextEntry> TEXTS_IT = {
    {"escape.title", "Impossibile leggere il modulo"},
    {"escape.message",
     "Il modulo è arrivato in una forma che non è stato possibile leggere. Torni indietro e lo invii di nuovo."},
    {"unreadable.title", "Impossibile leggere il modulo"},
    {"unreadable.message", "Non è stato possibile leggere il modulo. Torni indietro e lo invii di nuovo."},
    {"method.title", "Invii il modulo"},
    {"method.message",
     "Questo indirizzo accetta solo moduli inviati da una pagina internet. Torni al modulo e lo invii."},
    {"no_length.title", "Il modulo è arrivato vuoto"},
    {"no_length.message", "Il contenuto del modulo non è stato trasmesso. Torni indietro e invii di nuovo il modulo."},
    {"negative_length.title", "Il modulo è arrivato vuoto"},
    {"negative_length.message",
     "Il contenuto del modulo non è stato trasmesso. Torni indietro e invii di nuovo il modulo."},
    {"too_large.title", "Il modulo è troppo grande"},
    {"too_large.message",
     "Il modulo, con i suoi allegati, supera le dimensioni accettate da questo sito. Invii meno testo o allegati più "
     "piccoli."},
    {"slow_body.title", "Il modulo non è arrivato"},
    {"slow_body.message",
     "Il contenuto del modulo non è arrivato in tempo. Controlli la connessione e invii di nuovo il modulo."},
    {"origin.title", "Modulo non accettato"},
    {"origin.message", "Questo modulo accetta solo invii dal proprio sito. Lo invii dalla pagina di quel sito."},
    {"limit.title", "Troppi invii"},
    {"limit.message", "Questo modulo è stato inviato troppe volte dal Suo indirizzo. Attenda un po' e riprovi."},
    {"recipient.title", "Il modulo non è stato inviato"},
    {"recipient.message",
     "Il modulo indica un destinatario che questo sito non consente. Non è stato inviato nulla. Torni indietro e "
     "scelga un altro destinatario."},
    {"too_many_recipients.title", "Il modulo non è stato inviato"},
    {"too_many_recipients.message",
     "Il modulo indica più destinatari di quanti sia possibile raggiungere in una sola volta. Non è stato inviato "
     "nulla. Torni indietro e scelga meno destinatari."},
    {"no_recipients.title", "Il modulo non è stato inviato"},
    {"no_recipients.message",
     "Il modulo non indica alcun destinatario, quindi non è stato inviato nulla. Torni indietro e scelga un "
     "destinatario."},
    {"text_size.title", "Il messaggio è troppo lungo"},
    {"text_size.message",
     "Il messaggio è troppo lungo per essere inviato. Non è stato inviato nulla. Lo accorci e invii di nuovo il "
     "modulo."},
    {"error_page_size.title", "Il modulo non è stato inviato"},
    {"error_page_size.message",
     "Il modulo contiene più problemi di quanti questa pagina possa elencare. Controlli tutti i campi, accorci i "
     "testi lunghi e invii di nuovo il modulo."},
    {"connect.title", "Il server di posta non è raggiungibile"},
    {"connect.message",
     "Non è stato possibile inviare il modulo perché il server di posta non è raggiungibile. Non è stato inviato "
     "nulla. Riprovi tra qualche minuto."},
    {"tls.title", "Il modulo non è stato inviato"},
    {"tls.message",
     "Non è stato possibile inviare il modulo perché non si è riusciti a stabilire una connessione sicura con il "
     "server di posta. Non è stato inviato nulla. Riprovi più tardi."},
    {"refused_helo.title", "Il modulo non è stato inviato"},
    {"refused_helo.message",
     "Non è stato possibile inviare il modulo perché il server di posta lo ha rifiutato. Non è stato inviato nulla. "
     "Riprovi più tardi."},
    {"refused_ehlo.title", "Il modulo non è stato inviato"},
    {"refused_ehlo.message",
     "Non è stato possibile inviare il modulo perché il server di posta lo ha rifiutato. Non è stato inviato nulla. "
     "Riprovi più tardi."},
    {"refused_starttls.title", "Il modulo non è stato inviato"},
    {"refused_starttls.message",
     "Non è stato possibile inviare il modulo perché non si è riusciti a stabilire una connessione sicura con il "
     "server di posta. Non è stato inviato nulla. Riprovi più tardi."},
    {"refused_auth.title", "Il modulo non è stato inviato"},
    {"refused_auth.message",
     "Non è stato possibile inviare il modulo perché il server di posta lo ha rifiutato. Non è stato inviato nulla. "
     "Riprovi più tardi."},
    {"refused_mail_from.title", "Il modulo non è stato inviato"},
    {"refused_mail_from.message",
     "Non è stato possibile inviare il modulo perché il server di posta lo ha rifiutato. Non è stato inviato nulla. "
     "Riprovi più tardi."},
    {"refused_data.title", "Il modulo non è stato inviato"},
    {"refused_data.message",
     "Non è stato possibile inviare il modulo perché il server di posta lo ha rifiutato. Non è stato inviato nulla. "
     "Riprovi più tardi."},
    {"refused_end_of_data.title", "Il modulo non è stato inviato"},
    {"refused_end_of_data.message",
     "Non è stato possibile inviare il modulo perché il server di posta non ha accettato il messaggio. Non è stato "
     "inviato nulla. Riprovi più tardi."},
    {"setup.title", "Questo modulo non funziona"},
    {"setup.message",
     "Questo modulo non è configurato correttamente, quindi al momento non può essere inviato. Non è stato inviato "
     "nulla. Avvisi il gestore del sito."},
    {"debug.title", "Dialogo con il server di posta"},
    {"redirect.title", "Modulo inviato"},
    {"redirect.message", "Il modulo è stato inviato. <a href=\"$url$\">Avanti</a>"},
    {"success.title", "Modulo inviato"},
    {"error.title", "Controlli il modulo"},
    {"field_required", "Compili il campo $field$."},
    {"field_type", "Controlli il campo $field$: il valore non è valido."},
    {"file_too_large", "L'allegato nel campo $field$ è troppo grande. Ne scelga uno più piccolo."},
    {"file_type", "L'allegato nel campo $field$ è di un tipo che questo modulo non accetta. Scelga un altro allegato."},
    {"compute", "Non è stato possibile calcolare un valore. Controlli i numeri inseriti."},
    {"links", "Inserisca al massimo $count$ collegamenti."},
    {"spam", "Il messaggio non è stato inviato perché sembra spam."},
    {"spam_unchecked.title", "Il modulo non è stato inviato"},
    {"spam_unchecked.message",
     "Non è stato possibile controllare il messaggio in questo momento, quindi non è stato inviato. "
     "Riprovi più tardi."},
    {"robot",
     "Lasci che la pagina confermi che Lei non è un robot, poi invii di nuovo il modulo."},
    {"captcha_unreachable.title", "Il modulo non è stato inviato"},
    {"captcha_unreachable.message",
     "Non è stato possibile verificare in questo momento che Lei non è un robot, quindi il modulo non "
     "è stato inviato. Riprovi più tardi."},
};

}  // namespace postlark
