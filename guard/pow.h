// The proof of work of a POW section, in the altcha widget's protocol: a GET of the template with
// "&challenge" gets a challenge signed with the store's key (STATEFILE or STATESERVER), the widget
// finds the number that solves it and posts its payload in the POW field, and Postlark checks the
// signature, the expiry, the number and that the challenge is used once. The query string and the
// payload are outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/mail_request.h"
#include "cgi/template_config.h"
#include "guard/pow_payload.h"
#include "guard/state_store.h"
#include "platform/digest.h"

namespace postlark::guard {

/// The most hashes a POW may ask for: a phone does some hundred thousand a second in the widget,
/// and a visitor should not wait a minute.
constexpr std::uint64_t MAX_POW_NUMBER = 10000000;
/// A challenge may be solved within this many seconds of being given, and is remembered as used
/// that long.
constexpr std::int64_t POW_LIFETIME = 1200;

/// The POW section read: blanks and line breaks around and between at most two words, a whole
/// number from 1 to MAX_POW_NUMBER (the most hashes, 50,000 when left out) and a field name of 1 to
/// 64 letters, digits, '-' and '_' ("altcha" when left out), in either order. Nothing for any other
/// text.
std::optional<ProofOfWork> parse_pow(std::string_view section);

/// `digest` as 64 small hexadecimal digits.
std::string hex_digest(const platform::Digest& digest);

/// The widget's challenge as JSON: algorithm "SHA-256", the challenge (SHA-256 of `salt` and
/// `number` in decimal, in hexadecimal), `max_number`, `salt` and the signature (HMAC-SHA256 of the
/// challenge under `key`, in hexadecimal).
std::string challenge_json(const ChallengeKey& key, std::uint64_t max_number, std::string_view salt,
                           std::uint64_t number);

/// Why a payload is refused; `good` when it is not.
enum class PowVerdict { good, missing, malformed, forged, expired, wrong, used };

/// The word of the log line's pow field for `verdict`: "missing", "malformed", ...
std::string_view verdict_name(PowVerdict verdict);

/// Judges the POW field's value (`field`, none when the form has no such field) against `key` at
/// `now`, everything but its single use: `malformed` when `read_pow_payload` refuses it (the reason
/// in `why`), `forged` when the signature is not the key's, `wrong` when the number does not solve
/// the challenge, `expired` when its time has passed or lies more than POW_LIFETIME ahead. On
/// `good`, `payload` holds what was read.
PowVerdict judge_pow(const std::optional<std::string_view>& field, const ChallengeKey& key, std::uint64_t max_number,
                     std::int64_t now, PowPayload& payload, std::string& why);

/// Answers a GET of the template with "&challenge": a fresh challenge as JSON that expires
/// POW_LIFETIME seconds from now, with "Cache-Control: no-store" (each one is used once); a fault
/// of the defences (a POW without a store), a store that cannot be used or a system without random
/// numbers ends it with "Mail error". Never returns.
[[noreturn]] void answer_challenge(const TemplateConfig& config, RequestContext& context);

/// The request's proof of work, after the honeypot and before the field checks' error page: a
/// payload that is refused adds "Please let your browser confirm that you are not a robot, then
/// send the form again." to the error page, and pow=why to the log line; with no other failed check
/// the error page goes out at once (outcome=robot). A good payload of a form with no failed check
/// is marked used in the store (a second use is refused as `used`); one of a form with failed
/// checks is left unused, for the visitor's next try. A dry run (`render`) checks nothing. A store
/// that cannot be used ends the request with "Mail error".
void check_proof_of_work(MailRequest& request);

}  // namespace postlark::guard
