// Cutting the template into its sections, and the lists its sections hold.
#include <string>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

MailRequest::MailRequest(FormInput input) : form(std::move(input)) { fields = &new_field(); }

FieldSpec& MailRequest::new_field() { return field_storage_.emplace_back(); }

std::optional<std::string> read_template_file(const std::string& path) {
  std::optional<std::string> text = platform::read_text_file(path);
  if (!text) return std::nullopt;
  // The template is a NUL-terminated text: a zero byte in the file ends it there.
  std::size_t zero = text->find('\0');
  if (zero != std::string::npos) text->resize(zero);
  return text;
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

void MailRequest::check_sections() { config.raise(ConfigStage::sections, *context); }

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

void MailRequest::apply_debug_switch(bool requested) { debug = requested && config.debug_allowed ? 1 : 0; }

void MailRequest::read_form_data() {
  parse_form_fields(config.form_data);
  check_fields();
}

void MailRequest::finish_validation() {
  if (has_errors == 1) send_error_page(config.error_template);
}

}  // namespace postlark
