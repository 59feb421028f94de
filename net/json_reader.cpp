#include "net/json_reader.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace postlark::net {

struct JsonObject::Document {
  nlohmann::json value;
};

JsonObject::JsonObject(std::unique_ptr<Document> document) : document_(std::move(document)) {}
JsonObject::~JsonObject() = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;

std::optional<JsonObject> JsonObject::parse(std::string_view text) {
  if (text.size() > MAX_JSON_TEXT) return std::nullopt;
  // Deeply nested values are dropped as they are parsed, so the document never holds them;
  // the parser itself keeps its nesting on the heap, not on the call stack.
  auto shallow = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= MAX_JSON_DEPTH; };
  // The parse that reports a bad text as a discarded value, never by an exception.
  auto document = std::make_unique<Document>();
  document->value = nlohmann::json::parse(text.begin(), text.end(), shallow, /*allow_exceptions=*/false);
  if (document->value.is_discarded() || !document->value.is_object()) return std::nullopt;
  return JsonObject(std::move(document));
}

std::optional<JsonObject> read_json_answer(std::string_view body, std::size_t max_body, std::string& error) {
  if (body.size() > max_body) {
    error = "answer too large";
    return std::nullopt;
  }
  std::optional<JsonObject> object = JsonObject::parse(body);
  if (!object) error = "answer is not a JSON object";
  return object;
}

bool JsonObject::has_member(std::string_view name) const { return document_->value.contains(name); }

std::optional<std::string> JsonObject::string_member(std::string_view name) const {
  auto found = document_->value.find(name);
  if (found == document_->value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<double> JsonObject::number_member(std::string_view name) const {
  auto found = document_->value.find(name);
  if (found == document_->value.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> JsonObject::unsigned_member(std::string_view name) const {
  auto found = document_->value.find(name);
  if (found == document_->value.end()) return std::nullopt;
  // nlohmann-json keeps a non-negative whole number as unsigned; a negative one as integer,
  // anything with a fraction or exponent, or beyond 64 bits, as a float.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<bool> JsonObject::bool_member(std::string_view name) const {
  auto found = document_->value.find(name);
  if (found == document_->value.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<std::vector<std::string>> JsonObject::string_list_member(std::string_view name) const {
  auto found = document_->value.find(name);
  if (found == document_->value.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const nlohmann::json& item : *found) {
    if (!item.is_string()) return std::nullopt;
    strings.push_back(item.get<std::string>());
  }
  return strings;
}

}  // namespace postlark::net
