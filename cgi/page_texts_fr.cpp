// The fixed texts in French.
#include "cgi/page_texts_tables.h"

namespace postlark {

// Pairs text keys with the French wording shown when a submitted form is turned away, cannot be
// mailed or has gone through. A key ending in .title goes with the .message key of the same stem
// to give a heading and its explanation; debug, success and error have a title alone, and keys
// without a suffix, such as field_required, links, spam and robot, are single self-contained
// sentences. The table is plain data: the first string identifies a text and must stay as it is,
// while the second may be reworded.
const std::vector<TextEntry> TEXTS_FR = {
    {"escape.title", "Le formulaire n'a pas pu être lu"},
    {"escape.message",
     "Votre navigateur a envoyé le formulaire sous une forme qui n'a pas pu être lue. Veuillez revenir en arrière et "
     "l'envoyer à nouveau."},
    {"unreadable.title", "Le formulaire n'a pas pu être lu"},
    {"unreadable.message", "Le formulaire n'a pas pu être lu. Veuillez revenir en arrière et l'envoyer à nouveau."},
    {"method.title", "Veuillez envoyer le formulaire"},
    {"method.message",
     "Cette adresse n'accepte que les formulaires envoyés depuis une page web. Veuillez revenir au formulaire et "
     "l'envoyer."},
    {"no_length.title", "Le formulaire est arrivé vide"},
    {"no_length.message",
     "Votre navigateur n'a pas envoyé le contenu du formulaire. Veuillez revenir en arrière et envoyer à nouveau le "
     "formulaire."},
    {"negative_length.title", "Le formulaire est arrivé vide"},
    {"negative_length.message",
     "Votre navigateur n'a pas envoyé le contenu du formulaire. Veuillez revenir en arrière et envoyer à nouveau le "
     "formulaire."},
    {"too_large.title", "Le formulaire est trop volumineux"},
    {"too_large.message",
     "Le formulaire, avec ses fichiers, dépasse la taille acceptée par ce site. Veuillez envoyer moins de texte ou "
     "des fichiers plus petits."},
    {"slow_body.title", "Le formulaire n'est pas arrivé"},
    {"slow_body.message",
     "Le contenu du formulaire n'est pas arrivé à temps. Veuillez vérifier votre connexion et envoyer à nouveau le "
     "formulaire."},
    {"origin.title", "Formulaire non accepté"},
    {"origin.message",
     "Ce formulaire n'accepte que les envois provenant de son propre site. Veuillez l'envoyer depuis la page de ce "
     "site."},
    {"limit.title", "Trop d'envois"},
    {"limit.message",
     "Ce formulaire a été envoyé trop souvent depuis votre adresse. Veuillez patienter un moment, puis réessayer."},
    {"recipient.title", "Le formulaire n'a pas été envoyé"},
    {"recipient.message",
     "Le formulaire indique un destinataire que ce site n'autorise pas. Rien n'a été envoyé. Veuillez revenir en "
     "arrière et choisir un autre destinataire."},
    {"too_many_recipients.title", "Le formulaire n'a pas été envoyé"},
    {"too_many_recipients.message",
     "Le formulaire indique trop de destinataires pour un seul envoi. Rien n'a été envoyé. Veuillez revenir en "
     "arrière et choisir moins de destinataires."},
    {"no_recipients.title", "Le formulaire n'a pas été envoyé"},
    {"no_recipients.message",
     "Le formulaire n'indique aucun destinataire, donc rien n'a été envoyé. Veuillez revenir en arrière et choisir un "
     "destinataire."},
    {"text_size.title", "Le message est trop long"},
    {"text_size.message",
     "Votre message est trop long pour être envoyé. Rien n'a été envoyé. Veuillez le raccourcir et envoyer à nouveau "
     "le formulaire."},
    {"error_page_size.title", "Le formulaire n'a pas été envoyé"},
    {"error_page_size.message",
     "Le formulaire comporte plus d'erreurs que cette page ne peut en afficher. Veuillez vérifier chaque champ, "
     "raccourcir les saisies trop longues et envoyer à nouveau le formulaire."},
    {"connect.title", "Le serveur de messagerie n'a pas pu être joint"},
    {"connect.message",
     "Votre formulaire n'a pas pu être envoyé, car le serveur de messagerie n'a pas pu être joint. Rien n'a été "
     "envoyé. Veuillez réessayer dans quelques minutes."},
    {"tls.title", "Le formulaire n'a pas été envoyé"},
    {"tls.message",
     "Votre formulaire n'a pas pu être envoyé, car aucune connexion sécurisée n'a pu être établie avec le serveur de "
     "messagerie. Rien n'a été envoyé. Veuillez réessayer plus tard."},
    {"refused_helo.title", "Le formulaire n'a pas été envoyé"},
    {"refused_helo.message",
     "Votre formulaire n'a pas pu être envoyé, car le serveur de messagerie l'a refusé. Rien n'a été envoyé. Veuillez "
     "réessayer plus tard."},
    {"refused_ehlo.title", "Le formulaire n'a pas été envoyé"},
    {"refused_ehlo.message",
     "Votre formulaire n'a pas pu être envoyé, car le serveur de messagerie l'a refusé. Rien n'a été envoyé. Veuillez "
     "réessayer plus tard."},
    {"refused_starttls.title", "Le formulaire n'a pas été envoyé"},
    {"refused_starttls.message",
     "Votre formulaire n'a pas pu être envoyé, car aucune connexion sécurisée n'a pu être établie avec le serveur de "
     "messagerie. Rien n'a été envoyé. Veuillez réessayer plus tard."},
    {"refused_auth.title", "Le formulaire n'a pas été envoyé"},
    {"refused_auth.message",
     "Votre formulaire n'a pas pu être envoyé, car le serveur de messagerie l'a refusé. Rien n'a été envoyé. Veuillez "
     "réessayer plus tard."},
    {"refused_mail_from.title", "Le formulaire n'a pas été envoyé"},
    {"refused_mail_from.message",
     "Votre formulaire n'a pas pu être envoyé, car le serveur de messagerie l'a refusé. Rien n'a été envoyé. Veuillez "
     "réessayer plus tard."},
    {"refused_data.title", "Le formulaire n'a pas été envoyé"},
    {"refused_data.message",
     "Votre formulaire n'a pas pu être envoyé, car le serveur de messagerie l'a refusé. Rien n'a été envoyé. Veuillez "
     "réessayer plus tard."},
    {"refused_end_of_data.title", "Le formulaire n'a pas été envoyé"},
    {"refused_end_of_data.message",
     "Votre formulaire n'a pas pu être envoyé, car le serveur de messagerie n'a pas accepté le message. Rien n'a été "
     "envoyé. Veuillez réessayer plus tard."},
    {"setup.title", "Ce formulaire ne fonctionne pas"},
    {"setup.message",
     "Ce formulaire n'est pas configuré correctement et ne peut donc pas être envoyé pour le moment. Rien n'a été "
     "envoyé. Veuillez en informer le responsable du site."},
    {"debug.title", "Dialogue avec le serveur de messagerie"},
    {"redirect.title", "Formulaire envoyé"},
    {"redirect.message", "Votre formulaire a été envoyé. <a href=\"$url$\">Continuer</a>"},
    {"success.title", "Formulaire envoyé"},
    {"error.title", "Veuillez vérifier le formulaire"},
    {"field_required", "Veuillez remplir le champ $field$."},
    {"field_type", "La valeur du champ $field$ n'est pas valide. Veuillez la vérifier."},
    {"file_too_large", "Le fichier du champ $field$ est trop volumineux. Veuillez en choisir un plus petit."},
    {"file_type",
     "Le fichier du champ $field$ n'est pas d'un type accepté par ce formulaire. Veuillez choisir un autre fichier."},
    {"compute", "Une valeur n'a pas pu être calculée. Veuillez vérifier les nombres que vous avez saisis."},
    {"links", "Veuillez envoyer au maximum $count$ liens."},
    {"spam", "Votre message n'a pas été envoyé, car il ressemble à du spam."},
    {"spam_unchecked.title", "Le formulaire n'a pas été envoyé"},
    {"spam_unchecked.message",
     "Votre message n'a pas pu être vérifié pour le moment, il n'a donc pas été envoyé. Veuillez "
     "réessayer plus tard."},
    {"robot",
     "Veuillez laisser votre navigateur confirmer que vous n'êtes pas un robot, puis renvoyez le "
     "formulaire."},
    {"captcha_unreachable.title", "Le formulaire n'a pas été envoyé"},
    {"captcha_unreachable.message",
     "La confirmation que vous n'êtes pas un robot n'a pas pu être vérifiée pour le moment, le "
     "formulaire n'a donc pas été envoyé. Veuillez réessayer plus tard."},
};

}  // namespace postlark
