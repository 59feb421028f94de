// Loading the template named by the query string and cutting it into its sections. The
// path is outside input: it must stay below the program's directory.
#include <string>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

namespace {

[[noreturn]] void fail_loading() {
  fail_with_page(HttpStatus::not_found, "Error loading template file",
                 "Error occured loading the template file.  Please contact your system administrator");
}

}  // namespace

MailRequest::MailRequest(FormInput input) : form(std::move(input)) { fields = &new_field(); }

FieldSpec& MailRequest::new_field() { return field_storage_.emplace_back(); }

void MailRequest::load_template(std::string path) {
  if (!try_load_template(std::move(path))) fail_loading();
}

bool MailRequest::try_load_template(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  template_path = std::move(path);
  // The query string chooses which file is opened: nothing outside the program's folder.
  // Only a file named as a template is ever loaded: a data file, whose records hold what
  // visitors typed, must never be read as a template of a visitor's writing.
  return is_template_name(template_path) && path_stays_below(template_path) && read_template_file() == 1;
}

int MailRequest::read_template_file() {
  std::optional<std::string> text = platform::read_text_file(template_path);
  if (!text) return 0;
  // The template is a NUL-terminated text: a zero byte in the file ends it there.
  std::size_t zero = text->find('\0');
  if (zero != std::string::npos) text->resize(zero);
  template_text = std::move(text);
  return 1;
}

std::optional<std::string_view> find_section(std::string_view text, std::string_view open_tag,
                                             std::string_view close_tag) {
  std::size_t open = find_nocase(text, open_tag);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = find_nocase(text, close_tag);
  std::size_t start = open + open_tag.size();
  // A closing tag in front of the end of the opening tag encloses nothing.
  if (close == std::string_view::npos || close < start) return std::nullopt;
  return text.substr(start, close - start);
}

std::optional<std::string> MailRequest::extract_section(std::string_view open_tag, std::string_view close_tag,
                                                        bool required) {
  std::string_view text = template_text ? std::string_view(*template_text) : std::string_view();
  if (std::optional<std::string_view> section = find_section(text, open_tag, close_tag)) return std::string(*section);
  if (!required) return std::nullopt;
  // The page names the tag that is missing: the opening one, else the closing one.
  std::string_view tag = find_nocase(text, open_tag) == std::string_view::npos ? open_tag : close_tag;
  std::string name(tag.substr(1, tag.size() - 2));
  fail_with_page(HttpStatus::server_error, "Tag missing", fill_in("&lt;%s&gt; is missing, please recheck your template file", name));
}

void MailRequest::extract_sections() {
  sender = *extract_section("<SENDER>", "</SENDER>", true);
  smtp_server = *extract_section("<SMTPSERVER>", "</SMTPSERVER>", true);
  error_template = *extract_section("<ERRTEMPLATE>", "</ERRTEMPLATE>", true);
  subject = *extract_section("<SUBJECT>", "</SUBJECT>", true);
  reply_subject = extract_section("<RSUBJECT>", "</RSUBJECT>", false);
  success_message = *extract_section("<SUCCEEDMSG>", "</SUCCEEDMSG>", true);
  message_body = *extract_section("<MSGBODY>", "</MSGBODY>", true);
  reply_body = extract_section("<RMSGBODY>", "</RMSGBODY>", false);
  data_file = extract_section("<DFILE>", "</DFILE>", false);
  if (data_file) data_format = extract_section("<DFILEFORMAT>", "</DFILEFORMAT>", false);
  recipients = extract_section("<RECIPIENTS>", "</RECIPIENTS>", false);
  charset = extract_section("<CHARSET>", "</CHARSET>", false);
  debug_section = extract_section("<DEBUG>", "</DEBUG>", false);
  smtp_security = extract_section("<SMTPSECURITY>", "</SMTPSECURITY>", false);
  smtp_auth = extract_section("<SMTPAUTH>", "</SMTPAUTH>", false);
  smtp_ca = extract_section("<SMTPCA>", "</SMTPCA>", false);
  max_upload = extract_section("<MAXUPLOAD>", "</MAXUPLOAD>", false);
  max_links = extract_section("<MAXLINKS>", "</MAXLINKS>", false);
  limit = extract_section("<LIMIT>", "</LIMIT>", false);
  state_file = extract_section("<STATEFILE>", "</STATEFILE>", false);
  redirect = extract_section("<REDIRECT>", "</REDIRECT>", false);
  origins = extract_section("<ORIGINS>", "</ORIGINS>", false);
  aliases = extract_section("<ALIASES>", "</ALIASES>", false);
  reply_to = extract_section("<REPLYTO>", "</REPLYTO>", false);
  helo_name = extract_section("<HELONAME>", "</HELONAME>", false);
  // The lists are read here, once: every SENDTO value is looked up in them.
  alias_list = aliases ? parse_aliases(*aliases) : std::vector<Alias>();
  allowed_recipients = recipients ? recipient_addresses(*recipients) : std::vector<std::string_view>();
  if (alias_list.size() > MAX_ALIASES)
    fail_with_page(HttpStatus::server_error, "Mail error",
                   "The &lt;aliases&gt; section of the template file holds more than 100 aliases");
}

std::vector<std::string_view> recipient_addresses(std::string_view list) {
  static constexpr std::string_view SEPARATORS = ",; \t\r\n";
  std::vector<std::string_view> addresses;
  std::size_t pos = 0;
  while ((pos = list.find_first_not_of(SEPARATORS, pos)) != std::string_view::npos) {
    std::size_t end = list.find_first_of(SEPARATORS, pos);
    if (end == std::string_view::npos) end = list.size();
    addresses.push_back(list.substr(pos, end - pos));
    pos = end;
  }
  return addresses;
}

std::vector<Alias> parse_aliases(std::string_view section) {
  std::vector<Alias> aliases;
  std::size_t start = 0;
  while (start < section.size()) {
    std::size_t end = section.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = section.size();
    std::string_view line = section.substr(start, end - start);
    start = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_blanks(line.substr(0, eq));
    if (name.empty()) continue;
    Alias alias{std::string(name), {}};
    for (std::string_view address : recipient_addresses(line.substr(eq + 1))) alias.addresses.emplace_back(address);
    aliases.push_back(std::move(alias));
  }
  return aliases;
}

bool MailRequest::debug_allowed() const {
  return debug_section && equals_nocase(trim_blanks(*debug_section), "on");
}

void MailRequest::apply_debug_switch(bool requested) { debug = requested && debug_allowed() ? 1 : 0; }

void MailRequest::parse_template() {
  extract_sections();
  process_form_data();
}

void MailRequest::process_form_data() {
  read_form_data();
  finish_validation();
}

void MailRequest::read_form_data() {
  form_data_section = *extract_section("<FORMDATA>", "</FORMDATA>", true);
  parse_form_fields(form_data_section);
  check_fields();
}

void MailRequest::finish_validation() {
  if (has_errors == 1) send_error_page(error_template);
  template_text.reset();
}

}  // namespace postlark
