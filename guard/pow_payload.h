// The proof-of-work payload that the altcha widget posts in the POW field: base64 of a JSON object
// with the challenge it solved, the number it found, the salt and the signature it was given. The
// whole field is outside input: read strictly, every size bounded, before any of it is checked
// against the key (guard/pow.h does that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postlark::guard {

/// The longest POW field read: the widget's payload is about 300 characters.
constexpr std::size_t MAX_POW_FIELD = 4096;
/// The longest salt read: Postlark's own are 24 hexadecimal digits and "?expires=" with the time.
constexpr std::size_t MAX_POW_SALT = 128;

/// A payload read: every member of the type and shape that Postlark's challenges have.
struct PowPayload {
  std::string challenge;     ///< 64 small hexadecimal digits: SHA-256 of salt and number
  std::string salt;          ///< as the challenge gave it, "?expires=" and the time included
  std::string signature;     ///< 64 small hexadecimal digits: HMAC-SHA256 of the challenge
  std::uint64_t number = 0;  ///< at most the maximum given to the reader
  std::int64_t expires = 0;  ///< the salt's expires: seconds since 1970-01-01 UTC
};

/// Reads the POW field `field`: at most MAX_POW_FIELD characters of base64 (RFC 4648's alphabet,
/// padded, nothing else) holding a JSON object whose "algorithm" is "SHA-256", "challenge" and
/// "signature" 64 small hexadecimal digits, "salt" 1 to 64 of them followed by "?expires=" and 1 to
/// 12 decimal digits (at most MAX_POW_SALT in all), and "number" a whole number from 0 to
/// `max_number`; other members (the widget's "took") are passed over. Nothing, with a short reason
/// in `error` that shows none of the field, otherwise.
std::optional<PowPayload> read_pow_payload(std::string_view field, std::uint64_t max_number, std::string& error);

/// `data` in base64 (RFC 4648, padded).
std::string base64_encode(std::string_view data);

/// `text` decoded from base64 (RFC 4648's alphabet, padded to a multiple of four, padding bits
/// zero); nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

/// True when `text` is `size` small hexadecimal digits.
bool is_small_hex(std::string_view text, std::size_t size);

}  // namespace postlark::guard
