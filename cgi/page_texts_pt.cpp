// The fixed texts in Portuguese.
#include "cgi/page_texts_tables.h"

namespace postlark {

// Pairs each text key with its Portuguese wording, as plain data without logic. A failure that
// carries a key, such as "limit", makes write_failure_answer look up "limit.title" and
// "limit.message", so a misspelt key or a missing half of a pair is not noticed when compiling.
// The marks $url$, $field$ and $count$ are filled with values later and must keep their spelling,
// though the words around them may move. The wording is HTML, as the link in "redirect.message"
// shows, so a literal "<" or "&" has to be escaped. Several refused_ keys share one wording but
// stay separate entries, because each is looked up by its own name.
const std::vector<TextEntry> TEXTS_PT = {
    {"escape.title", "Não foi possível ler o formulário"},
    {"escape.message",
     "O navegador enviou o formulário de uma forma que não foi possível ler. Volte e envie o formulário novamente."},
    {"unreadable.title", "Não foi possível ler o formulário"},
    {"unreadable.message", "Não foi possível ler o formulário. Volte e envie o formulário novamente."},
    {"method.title", "Envie o formulário"},
    {"method.message",
     "Este endereço só aceita formulários enviados a partir de uma página da internet. Volte ao formulário e envie-o."},
    {"no_length.title", "O formulário chegou vazio"},
    {"no_length.message", "O navegador não enviou o conteúdo do formulário. Volte e envie o formulário novamente."},
    {"negative_length.title", "O formulário chegou vazio"},
    {"negative_length.message",
     "O navegador não enviou o conteúdo do formulário. Volte e envie o formulário novamente."},
    {"too_large.title", "O formulário é grande demais"},
    {"too_large.message",
     "O formulário, com os anexos, é maior do que o permitido. Envie menos texto ou anexos menores."},
    {"slow_body.title", "O formulário não chegou"},
    {"slow_body.message",
     "O conteúdo do formulário não chegou a tempo. Verifique a conexão à internet e envie o formulário novamente."},
    {"origin.title", "O formulário foi recusado"},
    {"origin.message",
     "Este formulário só pode ser enviado a partir da página onde foi publicado. Abra essa página e envie o "
     "formulário de lá."},
    {"limit.title", "Excesso de envios"},
    {"limit.message",
     "Este formulário foi enviado muitas vezes a partir do mesmo endereço. Aguarde um pouco e tente novamente."},
    {"recipient.title", "O formulário não foi enviado"},
    {"recipient.message",
     "O formulário indica um destinatário que não é permitido. Nada foi enviado. Volte e escolha outro destinatário."},
    {"too_many_recipients.title", "O formulário não foi enviado"},
    {"too_many_recipients.message",
     "O formulário indica destinatários demais para um único envio. Nada foi enviado. Volte e escolha menos "
     "destinatários."},
    {"no_recipients.title", "O formulário não foi enviado"},
    {"no_recipients.message",
     "O formulário não indica nenhum destinatário, por isso nada foi enviado. Volte e escolha um destinatário."},
    {"text_size.title", "A mensagem é longa demais"},
    {"text_size.message",
     "A mensagem é longa demais para ser enviada. Nada foi enviado. Encurte a mensagem e envie o formulário "
     "novamente."},
    {"error_page_size.title", "O formulário não foi enviado"},
    {"error_page_size.message",
     "O formulário tem mais problemas do que esta página consegue mostrar. Verifique todos os campos, encurte os "
     "textos longos e envie o formulário novamente."},
    {"connect.title", "O servidor de e-mail não respondeu"},
    {"connect.message",
     "Não foi possível enviar o formulário porque o servidor de e-mail não respondeu. Nada foi enviado. Tente "
     "novamente daqui a alguns minutos."},
    {"tls.title", "O formulário não foi enviado"},
    {"tls.message",
     "Não foi possível enviar o formulário porque não se conseguiu estabelecer uma conexão segura com o servidor de "
     "e-mail. Nada foi enviado. Tente novamente mais tarde."},
    {"refused_helo.title", "O formulário não foi enviado"},
    {"refused_helo.message",
     "Não foi possível enviar o formulário porque o servidor de e-mail recusou o envio. Nada foi enviado. Tente "
     "novamente mais tarde."},
    {"refused_ehlo.title", "O formulário não foi enviado"},
    {"refused_ehlo.message",
     "Não foi possível enviar o formulário porque o servidor de e-mail recusou o envio. Nada foi enviado. Tente "
     "novamente mais tarde."},
    {"refused_starttls.title", "O formulário não foi enviado"},
    {"refused_starttls.message",
     "Não foi possível enviar o formulário porque não se conseguiu estabelecer uma conexão segura com o servidor de "
     "e-mail. Nada foi enviado. Tente novamente mais tarde."},
    {"refused_auth.title", "O formulário não foi enviado"},
    {"refused_auth.message",
     "Não foi possível enviar o formulário porque o servidor de e-mail recusou o envio. Nada foi enviado. Tente "
     "novamente mais tarde."},
    {"refused_mail_from.title", "O formulário não foi enviado"},
    {"refused_mail_from.message",
     "Não foi possível enviar o formulário porque o servidor de e-mail recusou o envio. Nada foi enviado. Tente "
     "novamente mais tarde."},
    {"refused_data.title", "O formulário não foi enviado"},
    {"refused_data.message",
     "Não foi possível enviar o formulário porque o servidor de e-mail recusou o envio. Nada foi enviado. Tente "
     "novamente mais tarde."},
    {"refused_end_of_data.title", "O formulário não foi enviado"},
    {"refused_end_of_data.message",
     "Não foi possível enviar o formulário porque o servidor de e-mail não aceitou a mensagem. Nada foi enviado. "
     "Tente novamente mais tarde."},
    {"setup.title", "Este formulário está indisponível"},
    {"setup.message",
     "Este formulário não está configurado corretamente e, por isso, não pode ser enviado neste momento. Nada foi "
     "enviado. Informe o responsável por esta página."},
    {"debug.title", "Diálogo com o servidor de e-mail"},
    {"redirect.title", "Formulário enviado"},
    {"redirect.message", "O formulário foi enviado. <a href=\"$url$\">Continuar</a>"},
    {"success.title", "Formulário enviado"},
    {"error.title", "Verifique o formulário"},
    {"field_required", "Preencha o campo $field$."},
    {"field_type", "Verifique o campo $field$: o valor não é válido."},
    {"file_too_large", "O anexo do campo $field$ é grande demais. Escolha um anexo menor."},
    {"file_type", "O anexo do campo $field$ é de um tipo que este formulário não aceita. Escolha outro anexo."},
    {"compute", "Não foi possível calcular um valor. Verifique os números inseridos."},
    {"links", "Envie no máximo $count$ endereços da internet."},
    {"spam", "A mensagem não foi enviada porque parece spam."},
    {"spam_unchecked.title", "O formulário não foi enviado"},
    {"spam_unchecked.message",
     "Não foi possível verificar a mensagem neste momento, por isso não foi enviada. Tente novamente mais "
     "tarde."},
    {"robot",
     "Deixe a página confirmar que não é um robô e envie o formulário novamente."},
    {"captcha_unreachable.title", "O formulário não foi enviado"},
    {"captcha_unreachable.message",
     "Não foi possível verificar neste momento que não é um robô, por isso o formulário não foi "
     "enviado. Tente novamente mais tarde."},
};

}  // namespace postlark
