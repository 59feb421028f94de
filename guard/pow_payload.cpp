/*
 * Turns the text of a proof-of-work field into a checked `PowPayload`, or a short reason for
 * refusing it. The path runs from a length bound through base64 and JSON to the shape of each
 * member, and stops at the first failure. Only form is judged here: signature, solution and expiry
 * against the clock are left to `judge_pow`, which relies on the shapes established here. The
 * base64 decoder is strict, so each payload has a single accepted encoding.
 */
#include "guard/pow_payload.h"

#include <algorithm>

#include "net/json_reader.h"

namespace postlark::guard {

namespace {

constexpr std::string_view BASE64_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view EXPIRES = "?expires=";
// Twelve digits reach the year 33658: no challenge lives that long, and no sum overflows.
constexpr std::size_t MAX_EXPIRES_DIGITS = 12;

int base64_value(char c) {
  const std::size_t at = BASE64_DIGITS.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Capital letters are refused, since `judge_pow` compares digests as text in small letters.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Postlark's salt: random hexadecimal digits, then "?expires=" and the time, which the widget reads
// to know when to fetch a new challenge.
std::optional<std::int64_t> salt_expires(std::string_view salt) {
  const std::size_t mark = salt.find(EXPIRES);
  // At least one and at most 64 digits must stand before the mark.
  if (mark == std::string_view::npos || mark == 0 || mark > 64) return std::nullopt;
  for (char c : salt.substr(0, mark))
    if (!is_hex_digit(c)) return std::nullopt;
  // Everything behind the mark must be digits: "ab12?expires=1700" gives 1700, while a further
  // parameter after the time refuses the salt.
  const std::string_view digits = salt.substr(mark + EXPIRES.size());
  if (digits.empty() || digits.size() > MAX_EXPIRES_DIGITS) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

bool is_small_hex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    std::uint32_t group = 0;
    // Missing bytes of a short last group enter as zeros, so the group is 24 bits wide whatever
    // `n` is.
    for (std::size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    // `n` bytes need `n + 1` digits, the rest is padding: "M" gives the group 0x4D0000 and so
    // "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? BASE64_DIGITS[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // Padding is recognised only in the last group and at most two deep. An '=' anywhere else
    // reaches `base64_value`, which has no digit for it, and the text is refused. "TQ==" has pad 2
    // and yields one byte; "TR==" leaves 0x1000 in the low bits and is refused.
    if (last) pad = text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = k < 4 - pad ? base64_value(text[i + k]) : 0;
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // The bits that padding leaves over must be zero: one text for one payload.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) return std::nullopt;
    for (std::size_t k = 0; k < 3 - pad; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xff);
  }
  return out;
}

std::optional<PowPayload> read_pow_payload(std::string_view field, std::uint64_t max_number, std::string& error) {
  // The field is bounded before anything is decoded or parsed.
  if (field.size() > MAX_POW_FIELD) {
    error = "too long";
    return std::nullopt;
  }
  std::optional<std::string> json = base64_decode(field);
  if (!json) {
    error = "not base64";
    return std::nullopt;
  }
  std::optional<net::JsonObject> object = net::JsonObject::parse(*json);
  if (!object) {
    error = "not a JSON object";
    return std::nullopt;
  }
  std::optional<std::string> algorithm = object->string_member("algorithm");
  std::optional<std::string> challenge = object->string_member("challenge");
  std::optional<std::string> salt = object->string_member("salt");
  std::optional<std::string> signature = object->string_member("signature");
  std::optional<std::uint64_t> number = object->unsigned_member("number");
  if (!algorithm || !challenge || !salt || !signature || !number) {
    error = "a member is missing or of another type";
    return std::nullopt;
  }
  if (*algorithm != "SHA-256") {
    error = "another algorithm";
    return std::nullopt;
  }
  if (!is_small_hex(*challenge, 64) || !is_small_hex(*signature, 64)) {
    error = "a challenge or signature of another shape";
    return std::nullopt;
  }
  // The size is tested before the salt is searched; both failures give the same reason.
  std::optional<std::int64_t> expires = salt->size() <= MAX_POW_SALT ? salt_expires(*salt) : std::nullopt;
  if (!expires) {
    error = "a salt of another shape";
    return std::nullopt;
  }
  // The maximum itself is allowed, because `answer_challenge` draws its secret from 0 up to and
  // including it.
  if (*number > max_number) {
    error = "a number over the maximum";
    return std::nullopt;
  }
  // `expires` is kept beside the salt it was read from, so later checks need not parse it again.
  return PowPayload{std::move(*challenge), std::move(*salt), std::move(*signature), *number, *expires};
}

}  // namespace postlark::guard
