// The data file record and the success page, the last steps of a request whose mail went out.
// Both are built before the first byte goes to the mail server, so that a text over its limit
// ends the request before anything is sent. Many requests may append to one data file at
// once: each record is written whole, under a lock.
#include <string>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

void MailRequest::prepare_final_texts() {
  if (config.data_file) {
    config.raise(ConfigStage::texts, *context);
    data_record = substitute_variables(*config.data_format, TextUse::record) + "\n";
  }
  // The debug page takes the success page's place; its text is never needed then.
  if (debug != 1) success_page = substitute_variables(config.success_message, TextUse::page);
  build_redirect();
}

bool redirect_start_usable(std::string_view url) {
  // Where the visitor goes is the template's to say: it must start as an address of the
  // web, or a path of this site ("//host" and "/\host" lead to other sites), before any
  // value comes in; each value comes in percent-encoded.
  if (url.size() >= 8 && equals_nocase(url.substr(0, 8), "https://")) return url.size() > 8;
  if (url.size() >= 7 && equals_nocase(url.substr(0, 7), "http://")) return url.size() > 7;
  return !url.empty() && url[0] == '/' && (url.size() == 1 || (url[1] != '/' && url[1] != '\\'));
}

bool redirect_usable(std::string_view url) {
  if (!redirect_start_usable(url)) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return false;
  return true;
}

std::optional<std::string> MailRequest::build_redirect() {
  if (!config.redirect_text || redirect_url) return redirect_url;
  config.raise(ConfigStage::redirect, *context);
  std::string url = substitute_variables(*config.redirect_text, TextUse::url);
  if (!redirect_usable(url))
    fail_with_fault(HttpStatus::server_error, "Mail error",
                   "The &lt;redirect&gt; section of the template file is not a usable address");
  redirect_url = std::move(url);
  return redirect_url;
}

int MailRequest::append_data_file() {
  if (!data_record) prepare_final_texts();
  std::string data_file = *config.data_file;
  for (char& c : data_file)
    if (c == '/') c = '\\';
  if (render) {
    // As it will stand in the file, with the file's line ends.
    render->data_record = "--- record for " + platform::native_path(data_file) + " ---\n" +
                          platform::to_text_mode_output(*data_record);
    render->has_record = true;
    return 1;
  }
  // A file of records written under a template's name could be requested as a template
  // whose sections a visitor wrote.
  const std::string path = platform::native_path(data_file);
  if (is_forbidden_write_name(data_file)) {
    context->log.record_failed("not written to " + path + ": the name of a data file must not end in .tpl");
    return 0;
  }
  // A failure is not shown to the visitor: the mail has gone out and the success page
  // follows. The log says why the record is missing.
  platform::AppendFile file(data_file);
  if (!file.is_open()) {
    context->log.record_failed("cannot open " + path + ": " + file.error());
    return 0;
  }
  if (!file.append_locked(platform::to_text_mode_output(*data_record))) {
    context->log.record_failed("cannot write " + path + ": " + file.error());
    return 0;
  }
  context->log.record_written();
  return 1;
}

void MailRequest::answer_as_if_sent() {
  context->log.set_outcome("honeypot");
  send_success_page();
}

void MailRequest::send_success_page() {
  if (!success_page) success_page = substitute_variables(config.success_message, TextUse::page);
  write_success_answer(*context, *success_page, build_redirect());
}

}  // namespace postlark
