// The data file record and the success page, the last steps of a request whose mail went out.
// Many requests may append to one data file at once: each record is written whole, under a lock.
#include <string>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "platform/platform.h"

namespace postlark {

int MailRequest::append_data_file() {
  if (!data_format) fail_with_page("Error writing to file", "A &lt;dfileformat&gt; was not specified.");
  for (char& c : *data_file)
    if (c == '/') c = '\\';
  if (render) {
    std::string record = substitute_variables(*data_format) + "\n";
    render->data_record = "--- record for " + *data_file + " ---\n" + record;
    render->has_record = true;
    return 1;
  }
  platform::AppendFile file(*data_file);
  if (!file.is_open()) return 0;
  std::string record = substitute_variables(*data_format) + "\n";
  // Errors while writing are not reported: the mail has gone out and the visitor gets the page.
  file.append_locked(platform::to_text_mode_output(record));
  return 1;
}

void MailRequest::send_success_page() {
  // Substituted first, so that a text over the limit gives its failure page alone.
  std::string page = substitute_variables(success_message, TextUse::page);
  write_page_head(std::nullopt);
  platform::write_stdout(page);
}

}  // namespace postlark
