// The field declarations of the FORMDATA section. This is no grammar: every attribute is
// found by its own case-insensitive search over the whole declaration, quotes not skipped,
// and stored templates rely on exactly that.
#include <string>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"

namespace postlark {

namespace {

constexpr std::size_t npos = std::string_view::npos;

[[noreturn]] void fail_missing_name() {
  fail_with_fault(HttpStatus::server_error, "Bad command in template file", "Missing &lt;name&gt; tag.  Please check template file");
}

[[noreturn]] void fail_syntax(const FieldSpec& record) {
  fail_with_fault(HttpStatus::server_error, "Syntax error", fill_in("There was a syntax error with %s within &lt;formdata&gt;.  Please "
                                         "review your template file.",
                                         record.key));
}

}  // namespace

// A match needs a space or a newline in front of the keyword but checks nothing behind it. "
// REQUIREDERR=" therefore also satisfies a search for REQUIRED, and a keyword right after a tab is
// not found.
bool has_keyword(std::string_view declaration, std::string_view keyword) {
  return find_nocase(declaration, std::string(" ") + std::string(keyword)) != npos ||
         find_nocase(declaration, std::string("\n") + std::string(keyword)) != npos;
}

namespace {

// The quoted message of a REQUIREDERR, TYPEERR or COMPUTEERR attribute.
std::string extract_message(std::string_view declaration, std::string_view keyword, const FieldSpec& record) {
  std::size_t at = find_nocase(declaration, keyword);
  std::size_t eq = declaration.find('=', at);
  if (eq == npos) fail_syntax(record);
  std::size_t open = declaration.find('"', eq);
  if (open == npos) fail_syntax(record);
  std::size_t close = declaration.find('"', open + 1);
  if (close == npos) fail_syntax(record);
  if (declaration.find('<') != npos)
    fail_with_fault(HttpStatus::server_error, "Error in template file",
                   fill_in("Error on %s.  HTML tags are not allowed.  Use &lt;errTemplate&gt; tag below to "
                           "customize your errors.",
                           record.key));
  return std::string(declaration.substr(open + 1, close - open - 1));
}

}  // namespace

// The views returned point into the section, whose text must stay alive and unchanged while they
// are used. None of them is empty.
std::vector<std::string_view> split_declarations(std::string_view section) {
  std::vector<std::string_view> declarations;
  std::size_t pos = 0;
  for (;;) {
    std::size_t lt = section.find('<', pos);
    if (lt == npos) break;
    // Any '>' directly behind the '<' is skipped, so "<>" yields no empty declaration. A '<' that
    // ends the section yields nothing either.
    pos = lt + 1;
    while (pos < section.size() && section[pos] == '>') ++pos;
    if (pos >= section.size()) break;
    std::size_t gt = section.find('>', pos);
    // Without a closing '>' the declaration runs to the end of the section. A '>' inside quotes
    // closes it like any other.
    std::size_t end = gt == npos ? section.size() : gt;
    declarations.push_back(section.substr(pos, end - pos));
    pos = gt == npos ? section.size() : gt + 1;
  }
  return declarations;
}

void MailRequest::parse_form_fields(std::string_view section) {
  // The keys change here: the index of them is made anew at its next use.
  nodes_by_key_.clear();
  indexed_ = false;
  std::vector<std::string_view> declarations = split_declarations(section);
  // A section without any declaration would leave the list head without a name.
  if (declarations.empty()) fail_missing_name();
  FieldSpec* previous = nullptr;
  for (std::string_view declaration : declarations) {
    FieldSpec& record = previous ? new_field() : *fields;
    if (previous) previous->next = &record;
    record = FieldSpec{};
    parse_field_name(declaration, record);
    parse_required(declaration, record);
    parse_type(declaration, record);
    parse_sendto(declaration, record);
    parse_respondto(declaration, record);
    parse_compute(declaration, record);
    parse_honeypot(declaration, record);
    parse_file(declaration, record);
    previous = &record;
  }
}

void MailRequest::parse_field_name(std::string_view declaration, FieldSpec& record) {
  static constexpr std::string_view marker = "NAME=\"";
  std::size_t at = find_nocase(declaration, marker);
  if (at == npos) fail_missing_name();
  std::size_t start = at + marker.size();
  std::size_t close = declaration.find('"', start);
  if (close == npos) fail_missing_name();
  // Sized once: a template of long names must not hold twice their bytes.
  record.key.clear();
  record.key.reserve(close - start + 1);
  record.key.append(declaration.substr(start, close - start)).append(1, '=');
}

std::string MailRequest::field_text(std::string_view key, const FieldSpec& record) const {
  return context->texts.text(key, {{"key", record.key}, {"field", record.key.substr(0, record.key.size() - 1)}});
}

void MailRequest::parse_required(std::string_view declaration, FieldSpec& record) {
  if (!has_keyword(declaration, "REQUIRED")) {
    record.required = false;
    record.required_message.reset();
    return;
  }
  record.required = true;
  if (find_nocase(declaration, "REQUIREDERR") != npos)
    record.required_message = extract_message(declaration, "REQUIREDERR", record);
  else
    record.required_message = field_text("field_required", record);
}

void MailRequest::parse_type(std::string_view declaration, FieldSpec& record) {
  record.type = FIELD_TEXT;
  std::size_t at = find_nocase(declaration, " TYPE=\"");
  if (at == npos) return;
  std::string_view rest = declaration.substr(at + 5);  // from the '=' to the end
  if (find_nocase(rest, "INT") != npos) record.type = FIELD_INT;
  if (find_nocase(rest, "EMAIL") != npos) record.type = FIELD_EMAIL;
  if (find_nocase(declaration, "TYPEERR") != npos)
    record.type_message = extract_message(declaration, "TYPEERR", record);
  else
    record.type_message = field_text("field_type", record);
}

void MailRequest::parse_sendto(std::string_view declaration, FieldSpec& record) {
  if (has_keyword(declaration, "SENDTO")) record.role = FieldRole::send_to;
}

void MailRequest::parse_respondto(std::string_view declaration, FieldSpec& record) {
  if (!has_keyword(declaration, "RESPONDTO")) return;
  if (record.role == FieldRole::send_to)
    fail_with_fault(HttpStatus::server_error, "Bad command in template file",
                   "If there is a &lt;sendto&gt; tag, then there cannot be a &lt;respondto&gt; tag");
  record.role = FieldRole::respond_to;
}

void MailRequest::parse_honeypot(std::string_view declaration, FieldSpec& record) {
  if (!has_keyword(declaration, "HONEYPOT")) return;
  // A field that people never see is nothing else: not checked, not an address.
  record.role = FieldRole::honeypot;
  record.required = false;
  record.required_message.reset();
  record.type = FIELD_TEXT;
  record.type_message.reset();
}

void MailRequest::parse_file(std::string_view declaration, FieldSpec& record) {
  if (!has_keyword(declaration, "FILE") || record.role == FieldRole::honeypot) return;
  // A file is no address and has no type of text; REQUIRED means a file was chosen.
  record.role = FieldRole::file;
  record.type = FIELD_TEXT;
  record.type_message.reset();
  auto quoted = [&](std::string_view marker) -> std::optional<std::string_view> {
    std::size_t at = find_nocase(declaration, marker);
    if (at == npos) return std::nullopt;
    std::size_t start = at + marker.size();
    std::size_t close = declaration.find('"', start);
    if (close == npos) fail_syntax(record);
    return declaration.substr(start, close - start);
  };
  if (std::optional<std::string_view> size = quoted(" MAXSIZE=\"")) {
    record.max_size = parse_size(*size);
    if (!record.max_size) fail_syntax(record);
    record.max_size_message = find_nocase(declaration, "MAXSIZEERR") != npos
                                  ? extract_message(declaration, "MAXSIZEERR", record)
                                  : field_text("file_too_large", record);
  }
  if (std::optional<std::string_view> types = quoted(" TYPES=\"")) {
    for (std::string_view type : recipient_addresses(*types)) {
      while (!type.empty() && type.front() == '.') type.remove_prefix(1);
      std::string lowered(type);
      for (char& c : lowered) c = ascii_lower(c);
      if (!lowered.empty()) record.types.push_back(std::move(lowered));
    }
    record.types_message = find_nocase(declaration, "TYPESERR") != npos
                               ? extract_message(declaration, "TYPESERR", record)
                               : field_text("file_type", record);
  }
}

void MailRequest::parse_compute(std::string_view declaration, FieldSpec& record) {
  static constexpr std::string_view marker = " COMPUTE=\"";
  std::size_t at = find_nocase(declaration, marker);
  if (at == npos) return;
  std::size_t start = at + marker.size();
  std::size_t close = declaration.find('"', start);
  if (close == npos) fail_syntax(record);
  record.compute_expr = std::string(declaration.substr(start, close - start));
  if (find_nocase(declaration, "COMPUTEERR") != npos)
    record.compute_message = extract_message(declaration, "COMPUTEERR", record);
  else
    record.compute_message = field_text("compute", record);
}

}  // namespace postlark
