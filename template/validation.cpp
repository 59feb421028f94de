// Checking every declared field against the submitted form, and the error page that lists
// what failed. The page shows form values only through the substitution, escaped.
#include <string>
#include <string_view>
#include <vector>

#include "cgi/mail_request.h"
#include "cgi/request_log.h"
#include "cgi/response_page.h"
#include "cgi/text.h"

namespace postlark {

namespace {
// Values are copies of pieces of the body. Pieces of different fields overlap only where a
// key stands inside another field's value, so a form that holds more than this in all is
// built to multiply the body in memory.
std::size_t value_budget(std::size_t body_size) { return 2 * body_size + 65536; }
}  // namespace

void MailRequest::validate_fields() {
  check_fields();
  if (has_errors == 1) send_error_page(error_template);
}

void MailRequest::add_form_error(std::string message) {
  form_errors.push_back(std::move(message));
  has_errors = 1;
}

void MailRequest::check_fields() {
  std::vector<std::string_view> keys;
  for (FieldSpec* record = fields; record; record = record->next) keys.push_back(record->key);
  form.index_keys(keys);
  std::size_t taken = 0;
  for (FieldSpec* record = fields; record; record = record->next) {
    record->value = form.get_field_value(record->key);
    if (record->value && (taken += record->value->size()) > value_budget(form.body.size()))
      fail_with_page(HttpStatus::bad_request, "No data", "The form data could not be read.");
    record->missing = 0;
    record->type_invalid = 0;
    if (record->file == 1) {
      check_file(*record);
      continue;
    }
    check_required(*record);
    check_type(*record);
  }
}

void MailRequest::check_file(FieldSpec& record) {
  record.uploads.clear();
  record.too_large = 0;
  record.wrong_type = 0;
  std::string names;
  for (const UploadedFile& upload : form.files) {
    // An empty file input sends a part without a name and without bytes: no file.
    if (!equals_nocase(upload.field + "=", record.key) || (upload.filename.empty() && upload.bytes.empty())) continue;
    record.uploads.push_back(&upload);
    const std::string name = file_base_name(upload.filename);
    names += (names.empty() ? "" : ", ") + name;
    if (record.max_size && upload.bytes.size() > *record.max_size) record.too_large = 1;
    if (!record.types.empty()) {
      std::size_t dot = name.rfind('.');
      std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
      for (char& c : extension) c = ascii_lower(c);
      bool listed = false;
      for (const std::string& type : record.types) listed = listed || type == extension;
      if (!listed) record.wrong_type = 1;
    }
  }
  if (!record.uploads.empty()) record.value = names;
  else record.value.reset();
  bool chosen = false;
  for (const UploadedFile* upload : record.uploads) chosen = chosen || (!upload->filename.empty() && !upload->bytes.empty());
  if (record.required == 1 && !chosen) record.missing = 1;
  if (record.missing || record.too_large || record.wrong_type) has_errors = 1;
}

void MailRequest::check_required(FieldSpec& record) {
  if (record.required == 0) return;
  if (!record.value || record.value->empty()) {
    record.missing = 1;
    has_errors = 1;
  }
}

void MailRequest::check_type(FieldSpec& record) {
  if (record.missing == 1 || !record.value) return;
  const std::string& value = *record.value;
  bool invalid = false;
  if (record.type == FIELD_INT) {
    // The accepted range starts at '(' so that ( ) * + , - . / may stand between the digits.
    for (char c : value)
      if (static_cast<unsigned char>(c) < 40 || static_cast<unsigned char>(c) > 57) invalid = true;
  } else if (record.type == FIELD_EMAIL) {
    // An address that the automatic reply would refuse must not pass: the success page would
    // promise a reply that is never sent.
    invalid = value.find('@') == std::string::npos || value.find('.') == std::string::npos ||
              !is_plain_address(value);
  }
  if (invalid) {
    record.type_invalid = 1;
    has_errors = 1;
  }
}

void MailRequest::send_error_page(std::string_view error_template) {
  std::string page;
  auto append = [&](std::string_view piece) {
    if (page.size() + piece.size() > MAX_TEXT - 1)
      fail_with_page(HttpStatus::server_error, "Mail send error", "Maximum size reached on &lt;errTemplate&gt;.  Please trim it down");
    page += piece;
  };
  std::size_t marker = find_nocase(error_template, "$err$");
  if (marker != std::string_view::npos) {
    append(error_template.substr(0, marker));
    for (FieldSpec* record = fields; record; record = record->next) {
      if (record->missing == 1) {
        append("<li>");
        append(*record->required_message);
      }
      if (record->type_invalid == 1) {
        append("<li>");
        append(*record->type_message);
      }
      if (record->too_large == 1) {
        append("<li>");
        append(*record->max_size_message);
      }
      if (record->wrong_type == 1) {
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
    if (record->missing != 1 && record->type_invalid != 1 && record->too_large != 1 && record->wrong_type != 1) continue;
    if (!failed.empty()) failed += ',';
    failed += std::string_view(record->key).substr(0, record->key.size() - 1);
  }
  request_log::set_outcome("invalid", static_cast<int>(HttpStatus::bad_request));
  if (!failed.empty()) request_log::set("fields", failed);
  // For a JSON answer: each failed check with its field, as the page lists them.
  std::vector<FieldError> errors;
  for (FieldSpec* record = fields; record; record = record->next) {
    std::string name = record->key.substr(0, record->key.size() - 1);
    if (record->missing == 1) errors.push_back({name, *record->required_message});
    if (record->type_invalid == 1) errors.push_back({name, *record->type_message});
    if (record->too_large == 1) errors.push_back({name, *record->max_size_message});
    if (record->wrong_type == 1) errors.push_back({name, *record->types_message});
  }
  for (const std::string& message : form_errors) errors.push_back({std::nullopt, message});
  fail_with_errors(text, std::move(errors));
}

}  // namespace postlark
