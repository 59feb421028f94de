// The fixed texts in Spanish.
#include "cgi/page_texts_tables.h"

namespace postlark {

// Each key should stand here once: the lookup takes the first match, so a second entry would never
// be seen. A key missing here does not fall back to the standard text; `PageTexts::text` gives the
// caller's own text or an empty string. A key added here alone cannot be replaced through TEXTS,
// since `is_text_key` asks the standard table. Some keys share their wording, such as
// `tls.message` with `refused_starttls.message` and `no_length.message` with
// `negative_length.message`, but they are separate entries, so a change to one does not reach the
// other.
const std::vector<TextEntry> TEXTS_ES = {
    {"escape.title", "No se ha podido leer el formulario"},
    {"escape.message",
     "Su navegador ha enviado el formulario de una forma que no se ha podido leer. Vuelva atrás y envíelo de nuevo."},
    {"unreadable.title", "No se ha podido leer el formulario"},
    {"unreadable.message", "No se ha podido leer el formulario. Vuelva atrás y envíelo de nuevo."},
    {"method.title", "Envíe el formulario"},
    {"method.message",
     "Esta dirección solo acepta formularios enviados desde una página web. Vuelva al formulario y envíelo."},
    {"no_length.title", "El formulario ha llegado vacío"},
    {"no_length.message",
     "Su navegador no ha enviado el contenido del formulario. Vuelva atrás y envíe el formulario de nuevo."},
    {"negative_length.title", "El formulario ha llegado vacío"},
    {"negative_length.message",
     "Su navegador no ha enviado el contenido del formulario. Vuelva atrás y envíe el formulario de nuevo."},
    {"too_large.title", "El formulario es demasiado grande"},
    {"too_large.message",
     "El formulario, con sus archivos, supera el tamaño que acepta este sitio web. Envíe menos texto o archivos más "
     "pequeños."},
    {"slow_body.title", "El formulario no ha llegado"},
    {"slow_body.message",
     "El contenido del formulario no ha llegado a tiempo. Compruebe su conexión y envíe el formulario de nuevo."},
    {"origin.title", "Formulario no aceptado"},
    {"origin.message",
     "Este formulario solo acepta envíos desde su propio sitio web. Envíelo desde la página de ese sitio web."},
    {"limit.title", "Demasiados envíos"},
    {"limit.message",
     "Este formulario se ha enviado demasiadas veces desde su dirección. Espere un rato y vuelva a intentarlo."},
    {"recipient.title", "El formulario no se ha enviado"},
    {"recipient.message",
     "El formulario indica un destinatario que este sitio web no permite. No se ha enviado nada. Vuelva atrás y elija "
     "otro destinatario."},
    {"too_many_recipients.title", "El formulario no se ha enviado"},
    {"too_many_recipients.message",
     "El formulario indica demasiados destinatarios para un solo envío. No se ha enviado nada. Vuelva atrás y elija "
     "menos destinatarios."},
    {"no_recipients.title", "El formulario no se ha enviado"},
    {"no_recipients.message",
     "El formulario no indica ningún destinatario, así que no se ha enviado nada. Vuelva atrás y elija un "
     "destinatario."},
    {"text_size.title", "El mensaje es demasiado largo"},
    {"text_size.message",
     "Su mensaje es demasiado largo para enviarlo. No se ha enviado nada. Acórtelo y envíe el formulario de nuevo."},
    {"error_page_size.title", "El formulario no se ha enviado"},
    {"error_page_size.message",
     "El formulario tiene más errores de los que esta página puede mostrar. Revise todos los campos, acorte los "
     "textos largos y envíe el formulario de nuevo."},
    {"connect.title", "No se ha podido conectar con el servidor de correo"},
    {"connect.message",
     "No se ha podido enviar su formulario porque no se ha logrado conectar con el servidor de correo. No se ha "
     "enviado nada. Vuelva a intentarlo dentro de unos minutos."},
    {"tls.title", "El formulario no se ha enviado"},
    {"tls.message",
     "No se ha podido enviar su formulario porque no se ha logrado establecer una conexión segura con el servidor de "
     "correo. No se ha enviado nada. Vuelva a intentarlo más tarde."},
    {"refused_helo.title", "El formulario no se ha enviado"},
    {"refused_helo.message",
     "No se ha podido enviar su formulario porque el servidor de correo lo ha rechazado. No se ha enviado nada. "
     "Vuelva a intentarlo más tarde."},
    {"refused_ehlo.title", "El formulario no se ha enviado"},
    {"refused_ehlo.message",
     "No se ha podido enviar su formulario porque el servidor de correo lo ha rechazado. No se ha enviado nada. "
     "Vuelva a intentarlo más tarde."},
    {"refused_starttls.title", "El formulario no se ha enviado"},
    {"refused_starttls.message",
     "No se ha podido enviar su formulario porque no se ha logrado establecer una conexión segura con el servidor de "
     "correo. No se ha enviado nada. Vuelva a intentarlo más tarde."},
    {"refused_auth.title", "El formulario no se ha enviado"},
    {"refused_auth.message",
     "No se ha podido enviar su formulario porque el servidor de correo lo ha rechazado. No se ha enviado nada. "
     "Vuelva a intentarlo más tarde."},
    {"refused_mail_from.title", "El formulario no se ha enviado"},
    {"refused_mail_from.message",
     "No se ha podido enviar su formulario porque el servidor de correo lo ha rechazado. No se ha enviado nada. "
     "Vuelva a intentarlo más tarde."},
    {"refused_data.title", "El formulario no se ha enviado"},
    {"refused_data.message",
     "No se ha podido enviar su formulario porque el servidor de correo lo ha rechazado. No se ha enviado nada. "
     "Vuelva a intentarlo más tarde."},
    {"refused_end_of_data.title", "El formulario no se ha enviado"},
    {"refused_end_of_data.message",
     "No se ha podido enviar su formulario porque el servidor de correo no ha aceptado el mensaje. No se ha enviado "
     "nada. Vuelva a intentarlo más tarde."},
    {"setup.title", "Este formulario no funciona"},
    {"setup.message",
     "Este formulario no está bien configurado, así que ahora mismo no se puede enviar. No se ha enviado nada. Avise "
     "al responsable del sitio web."},
    {"debug.title", "Diálogo con el servidor de correo"},
    {"redirect.title", "Formulario enviado"},
    {"redirect.message", "Su formulario se ha enviado. <a href=\"$url$\">Continuar</a>"},
    {"success.title", "Formulario enviado"},
    {"error.title", "Revise el formulario"},
    {"field_required", "Complete el campo $field$."},
    {"field_type", "Revise el campo $field$: su valor no es válido."},
    {"file_too_large", "El archivo del campo $field$ es demasiado grande. Elija uno más pequeño."},
    {"file_type", "El archivo del campo $field$ es de un tipo que este formulario no acepta. Elija otro archivo."},
    {"compute", "No se ha podido calcular un valor. Revise los números que ha escrito."},
    {"links", "Envíe como máximo $count$ enlaces."},
    {"spam", "Su mensaje no se ha enviado porque parece spam."},
    {"spam_unchecked.title", "El formulario no se ha enviado"},
    {"spam_unchecked.message",
     "Su mensaje no se ha podido comprobar en este momento, por lo que no se ha enviado. Inténtelo de "
     "nuevo más tarde."},
    {"robot",
     "Deje que su navegador confirme que usted no es un robot y vuelva a enviar el formulario."},
    {"captcha_unreachable.title", "El formulario no se ha enviado"},
    {"captcha_unreachable.message",
     "No se ha podido comprobar en este momento que usted no es un robot, por lo que el formulario no "
     "se ha enviado. Inténtelo de nuevo más tarde."},
};

}  // namespace postlark
