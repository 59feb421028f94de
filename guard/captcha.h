// CAPTCHA: the token that a CAPTCHA service's widget puts into the form (Cloudflare Turnstile,
// hCaptcha, reCAPTCHA) verified by the service's siteverify API over HTTPS, before the mail
// goes out. The token is the visitor's and the service's answer is another program's: both
// are outside input, bounded and checked; the secret never leaves the request to the service.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/mail_request.h"
#include "cgi/template_config.h"

namespace postlark::guard {

/// The most bytes of the service's answer body read; a siteverify answer is a few hundred.
constexpr std::size_t MAX_CAPTCHA_ANSWER = 16 * 1024;
/// The longest token sent on (Turnstile documents 2048 characters; the others are of that
/// order): a longer one is no service's and is refused without asking.
constexpr std::size_t MAX_CAPTCHA_TOKEN = 8 * 1024;
/// The error codes of an answer that the log line shows, and the characters of each.
constexpr std::size_t MAX_LOGGED_CODES = 4;
constexpr std::size_t MAX_CODE_LENGTH = 40;

/// The form field that carries `provider`'s token: "cf-turnstile-response",
/// "h-captcha-response" or "g-recaptcha-response".
std::string_view captcha_token_field(CaptchaProvider provider);
/// The provider's name as the CAPTCHA section writes it: "turnstile", "hcaptcha", "recaptcha".
std::string_view captcha_provider_name(CaptchaProvider provider);

/// The CAPTCHA section read with CAPTCHAURL and CAPTCHACA (each may be absent): the
/// provider's name (any case), then the secret file's path (the rest, blanks around it
/// ignored); the verification address is CAPTCHAURL's (an https address, see
/// net::parse_https_url) or else the provider's documented one. The secret itself is left
/// empty: reading it is the secret file's rules' (cgi/secret_file.h). Nothing, with the
/// administrator's reason in `why`, for an unknown provider, no path, or an unusable URL.
std::optional<CaptchaCheck> parse_captcha(std::string_view section, const std::optional<std::string>& url,
                                          const std::optional<std::string>& ca_file, std::string& why);

/// What the service said of one token.
struct CaptchaAnswer {
  bool success = false;
  std::vector<std::string> error_codes;  ///< as the service sent them (unchecked text)
  std::optional<double> score;           ///< reCAPTCHA v3's score, when the answer has one
};

/// Reads the body of a siteverify answer: a JSON object with the boolean "success", and
/// optionally "error-codes" (an array of strings) and "score" (a number). Nothing, with a
/// short reason in `error`, for a body over MAX_CAPTCHA_ANSWER, one that is not a JSON
/// object, one without a boolean "success", or one whose "error-codes" or "score" is there
/// with another type.
std::optional<CaptchaAnswer> read_captcha_answer(std::string_view body, std::string& error);

/// `codes` as the log line shows them: at most MAX_LOGGED_CODES, joined by ',', each cut to
/// MAX_CODE_LENGTH with every character but a-z, A-Z, 0-9, '-' and '_' made '?'.
std::string logged_codes(const std::vector<std::string>& codes);

/// Asks the service at `check`'s address about `token`: an HTTPS POST of the secret, the
/// token and the visitor's address (`remote`, when it is an IP address) as form fields
/// "secret", "response" and "remoteip", the certificate verified against CAPTCHACA's file or
/// the system's trusted certificates, the whole exchange within `timeout_ms`. The answer, or
/// nothing with a short reason in `error` (not reached, the TLS handshake's reason, timed
/// out, a status other than 200, an unreadable answer).
std::optional<CaptchaAnswer> ask_captcha_service(const CaptchaCheck& check, std::string_view token,
                                                 std::string_view remote, long timeout_ms, std::string& error);

/// The request's CAPTCHA step (wired by the request's order before the connection): the
/// token field missing, empty or too long, or the service's "success" false: the form's
/// error page (400) with the "robot" text, captcha=invalid in the log (with the service's
/// codes); the service not reached or its answer unreadable: the "Mail error" page (502,
/// "captcha_unreachable"), captcha=unreachable and captcha_error=... in the log. A valid
/// token: captcha=ok, and the request goes on.
void check_captcha(MailRequest& request);

}  // namespace postlark::guard
