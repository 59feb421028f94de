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
  if (data_file) {
    if (!data_format) fail_with_page("Error writing to file", "A &lt;dfileformat&gt; was not specified.");
    for (char& c : *data_file)
      if (c == '/') c = '\\';
    data_record = substitute_variables(*data_format, TextUse::record) + "\n";
  }
  // The debug page takes the success page's place; its text is never needed then.
  if (debug != 1) success_page = substitute_variables(success_message, TextUse::page);
}

int MailRequest::append_data_file() {
  if (!data_record) prepare_final_texts();
  if (render) {
    render->data_record = "--- record for " + *data_file + " ---\n" + *data_record;
    render->has_record = true;
    return 1;
  }
  // A file of records written under a template's name could be requested as a template
  // whose sections a visitor wrote.
  if (is_forbidden_write_name(*data_file)) return 0;
  platform::AppendFile file(*data_file);
  if (!file.is_open()) return 0;
  // Errors while writing are not reported: the mail has gone out and the visitor gets the page.
  file.append_locked(platform::to_text_mode_output(*data_record));
  return 1;
}

void MailRequest::send_success_page() {
  if (!success_page) success_page = substitute_variables(success_message, TextUse::page);
  write_page_head(std::nullopt);
  platform::write_stdout(*success_page);
}

}  // namespace postlark
