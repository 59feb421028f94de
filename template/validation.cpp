// Checking every declared field against the submitted form, and the error page that lists
// what failed. The page shows form values only through the substitution, escaped.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"

namespace postlark {

void MailRequest::add_form_error(std::string message) {
  form_errors.push_back(std::move(message));
  has_errors = 1;
}

void MailRequest::check_fields() {
  std::vector<std::string_view> names;
  for (FieldSpec* record = fields; record; record = record->next)
    names.push_back(std::string_view(record->key).substr(0, record->key.size() - 1));
  const std::vector<FieldMatch> matches = form.match(names);
  // Each field of the form belongs to one name, but the end of a longer name may serve
  // several declared names at once (name, lastname, ...): a form built to have one large
  // value copied for each of them is refused before anything is copied.
  std::size_t copied = 0;
  for (const FieldMatch& match : matches)
    for (std::string_view value : match.values) copied += value.size() + 2;
  if (copied > 2 * form.size() + 65536) fail_with_text(HttpStatus::bad_request, "unreadable");
  // A declared name taken from the end of a longer field name works as it always did, and
  // the log names that field so that the administrator can give it its own name.
  std::string suffixed;
  std::size_t i = 0;
  for (FieldSpec* record = fields; record; record = record->next, ++i) {
    const FieldMatch& match = matches[i];
    record->values = match.values;
    record->value.reset();
    if (match.found) {
      std::string joined;
      for (std::size_t k = 0; k < match.values.size(); ++k) joined.append(k ? ", " : "").append(match.values[k]);
      record->value = std::move(joined);
    }
    record->missing = false;
    record->type_invalid = false;
    if (record->role == FieldRole::file) {
      record->values.clear();
      check_file(*record);
      continue;
    }
    if (match.suffix && ("," + suffixed + ",").find("," + std::string(match.name) + ",") == std::string::npos)
      suffixed += (suffixed.empty() ? "" : ",") + std::string(match.name);
    check_required(*record);
    check_type(*record);
  }
  if (!suffixed.empty()) context->log.set("suffix_match", suffixed);
}

void MailRequest::check_file(FieldSpec& record) {
  record.uploads.clear();
  record.too_large = false;
  record.wrong_type = false;
  std::string names;
  for (const UploadedFile& upload : form.files) {
    // An empty file input sends a part without a name and without bytes: no file.
    if (!equals_nocase(upload.field + "=", record.key) || (upload.filename.empty() && upload.bytes.empty())) continue;
    record.uploads.push_back(&upload);
    const std::string name = file_base_name(upload.filename);
    names += (names.empty() ? "" : ", ") + name;
    if (record.max_size && upload.bytes.size() > *record.max_size) record.too_large = true;
    if (!record.types.empty()) {
      std::size_t dot = name.rfind('.');
      std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
      for (char& c : extension) c = ascii_lower(c);
      bool listed = false;
      for (const std::string& type : record.types) listed = listed || type == extension;
      if (!listed) record.wrong_type = true;
    }
  }
  if (!record.uploads.empty()) record.value = names;
  else record.value.reset();
  bool chosen = false;
  for (const UploadedFile* upload : record.uploads) chosen = chosen || (!upload->filename.empty() && !upload->bytes.empty());
  if (record.required && !chosen) record.missing = true;
  if (record.missing || record.too_large || record.wrong_type) has_errors = 1;
}

void MailRequest::check_required(FieldSpec& record) {
  if (!record.required) return;
  // A field given several times is filled in when one of its values is.
  const bool filled = record.value && (record.values.empty() ? !record.value->empty()
                                                             : std::any_of(record.values.begin(), record.values.end(),
                                                                           [](std::string_view v) { return !v.empty(); }));
  if (!filled) {
    record.missing = true;
    has_errors = 1;
  }
}

namespace {

bool type_holds(const FieldSpec& record, std::string_view value) {
  const std::int32_t type = record.type;
  if (type == FIELD_INT) {
    // The accepted range starts at '(' so that ( ) * + , - . / may stand between the digits.
    for (char c : value)
      if (static_cast<unsigned char>(c) < 40 || static_cast<unsigned char>(c) > 57) return false;
  } else if (type == FIELD_EMAIL) {
    // An address that the automatic reply would refuse must not pass: the success page would
    // promise a reply that is never sent. Nor may a reply address that hands its mail to
    // another host: the reply would reach a mailbox that the address does not show, under as
    // many spellings as there are relays, which the throttle could not count as one.
    return value.find('@') != std::string_view::npos && value.find('.') != std::string_view::npos &&
           is_plain_address(value) && !(record.role == FieldRole::respond_to && is_routed_address(value));
  }
  return true;
}

}  // namespace

void MailRequest::check_type(FieldSpec& record) {
  if (record.missing || !record.value) return;
  // Every value that is not empty is checked; a field whose values are all empty is checked
  // as one empty value (which an EMAIL field fails).
  bool checked = false, invalid = false;
  for (std::string_view value : record.values) {
    if (value.empty()) continue;
    checked = true;
    invalid = invalid || !type_holds(record, value);
  }
  if (!checked) invalid = !type_holds(record, record.values.empty() ? std::string_view(*record.value) : "");
  if (invalid) {
    record.type_invalid = true;
    has_errors = 1;
  }
}

void MailRequest::send_error_page(std::string_view error_template, std::string_view outcome) {
  std::string page;
  auto append = [&](std::string_view piece) {
    if (page.size() + piece.size() > MAX_TEXT - 1)
      fail_with_text(HttpStatus::server_error, "error_page_size");
    page += piece;
  };
  std::size_t marker = find_nocase(error_template, "$err$");
  if (marker != std::string_view::npos) {
    append(error_template.substr(0, marker));
    for (FieldSpec* record = fields; record; record = record->next) {
      if (record->missing) {
        append("<li>");
        append(*record->required_message);
      }
      if (record->type_invalid) {
        append("<li>");
        append(*record->type_message);
      }
      if (record->too_large) {
        append("<li>");
        append(*record->max_size_message);
      }
      if (record->wrong_type) {
        append("<li>");
        append(*record->types_message);
      }
    }
    for (const std::string& message : form_errors) {
      append("<li>");
      append(message);
    }
    append(error_template.substr(marker + 5));
  }
  std::string text = substitute_variables(page, TextUse::page);
  // The log names the fields that failed by their keys, which the template chose.
  std::string failed;
  for (FieldSpec* record = fields; record; record = record->next) {
    if (!record->missing && !record->type_invalid && !record->too_large && !record->wrong_type) continue;
    if (!failed.empty()) failed += ',';
    failed += std::string_view(record->key).substr(0, record->key.size() - 1);
  }
  context->log.set_outcome(outcome, static_cast<int>(HttpStatus::bad_request));
  if (!failed.empty()) context->log.set("fields", failed);
  // For a JSON answer: each failed check with its field, as the page lists them.
  std::vector<FieldError> errors;
  for (FieldSpec* record = fields; record; record = record->next) {
    std::string name = record->key.substr(0, record->key.size() - 1);
    if (record->missing) errors.push_back({name, *record->required_message});
    if (record->type_invalid) errors.push_back({name, *record->type_message});
    if (record->too_large) errors.push_back({name, *record->max_size_message});
    if (record->wrong_type) errors.push_back({name, *record->types_message});
  }
  for (const std::string& message : form_errors) errors.push_back({std::nullopt, message});
  fail_with_errors(text, std::move(errors));
}

}  // namespace postlark
