// The CAPTCHA section and the request's verification of the form's token at the service.
// The exchange is one HTTPS POST (net/channel.h's TlsChannel); the answer is read by
// guard/captcha_answer.cpp. Without an answer nothing is sent: the template asked for the check.
#include "guard/captcha.h"

#include <algorithm>

#include "cgi/response_page.h"
#include "cgi/text.h"
#include "cgi/version.h"
#include "guard/spam_check.h"
#include "net/address.h"
#include "net/channel.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace postlark::guard {

namespace {

// One row per service, the single place where the enum value, the name in the template, the form
// field and the default address meet. The views point at string literals, so they can be handed
// out without any lifetime concern.
struct ProviderInfo {
  CaptchaProvider provider;
  std::string_view name;
  std::string_view token_field;
  std::string_view verify_url;  // the service's documented siteverify address
};

// A further service needs its own row here and an enum value; the refusal text in parse_captcha
// spells the names out by hand and must be kept in step.
constexpr ProviderInfo PROVIDERS[] = {
    {CaptchaProvider::turnstile, "turnstile", "cf-turnstile-response",
     "https://challenges.cloudflare.com/turnstile/v0/siteverify"},
    {CaptchaProvider::hcaptcha, "hcaptcha", "h-captcha-response", "https://api.hcaptcha.com/siteverify"},
    {CaptchaProvider::recaptcha, "recaptcha", "g-recaptcha-response", "https://www.google.com/recaptcha/api/siteverify"},
};

// The form's error page with the not-a-robot text; the log says why before.
[[noreturn]] void refuse_robot(MailRequest& request) {
  request.add_form_error(request.context->texts.text("robot"));
  request.send_error_page(request.config.error_template);
}

const ProviderInfo& info(CaptchaProvider provider) {
  for (const ProviderInfo& p : PROVIDERS)
    if (p.provider == provider) return p;
  // Reached only for an enum value that has no row above; it then gets the turnstile row.
  return PROVIDERS[0];
}

}  // namespace

std::string_view captcha_token_field(CaptchaProvider provider) { return info(provider).token_field; }
std::string_view captcha_provider_name(CaptchaProvider provider) { return info(provider).name; }

std::optional<CaptchaCheck> parse_captcha(std::string_view section, const std::optional<std::string>& url,
                                          const std::optional<std::string>& ca_file, std::string& why) {
  static constexpr std::string_view BLANKS = " \t\r\n";
  const std::string_view text = trim_blanks(section);
  // Without a blank in the text, find_first_of gives npos and min turns it into the size, so the
  // later substr(end) yields an empty path instead of throwing. "turnstile /etc/key" gives end 9,
  // the name "turnstile" and the path "/etc/key". An empty section gives an empty name, which
  // matches no row.
  const std::size_t end = std::min(text.find_first_of(BLANKS), text.size());
  const std::string_view name = text.substr(0, end);
  const ProviderInfo* found = nullptr;
  for (const ProviderInfo& p : PROVIDERS)
    if (equals_nocase(name, p.name)) found = &p;
  if (!found) {
    why = "the service must be turnstile, hcaptcha or recaptcha";
    return std::nullopt;
  }
  CaptchaCheck check;
  check.provider = found->provider;
  // Everything behind the name is the path, so a path may itself contain blanks.
  check.secret_path = std::string(trim_blanks(text.substr(end)));
  if (check.secret_path.empty()) {
    why = "no secret file after the service's name";
    return std::nullopt;
  }
  // The default applies only when CAPTCHAURL is absent: one that is present but blank does not
  // fall back to it. Both go through the same parser below, so host, port and target are always
  // derived from check.url.
  check.url = url ? std::string(trim_blanks(*url)) : std::string(found->verify_url);
  std::optional<net::HttpsUrl> address = net::parse_https_url(check.url);
  if (!address) {
    why = "CAPTCHAURL must be an https address (\"https://verify.example.net/siteverify\")";
    return std::nullopt;
  }
  check.host = address->server.host;
  check.port = address->server.port;
  check.target = address->target;
  if (ca_file) check.ca_file = std::string(trim_blanks(*ca_file));
  return check;
}

std::optional<CaptchaAnswer> ask_captcha_service(const CaptchaCheck& check, std::string_view token,
                                                 std::string_view remote, long timeout_ms, std::string& error) {
  // One deadline, started here, is shared by connecting, the exchange and the close: a slow
  // handshake leaves less time for the answer.
  const net::Deadline deadline(timeout_ms);
  std::vector<std::pair<std::string_view, std::string_view>> fields = {{"secret", check.secret}, {"response", token}};
  if (net::looks_like_ip(remote)) fields.emplace_back("remoteip", remote);
  const std::string body = net::form_urlencoded(fields);
  net::HttpRequest request;
  request.target = check.target;
  const net::HostPort server{check.host, check.port};
  request.host = net::https_host_field(server);
  request.headers.emplace_back("User-Agent", "Postlark/" + std::string(VERSION));
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  request.body = body;

  std::unique_ptr<net::TlsChannel> channel =
      net::TlsChannel::connect(server, tls::Trust{check.ca_file, "CAPTCHACA"}, deadline, error);
  if (!channel) return std::nullopt;
  std::optional<net::HttpResponse> response = net::http_exchange(*channel, request, MAX_CAPTCHA_ANSWER, deadline, error);
  // Closed before the status is judged, so an answer that is about to be rejected also ends its
  // channel in order.
  if (response) channel->close(deadline);
  if (!response) return std::nullopt;
  // A redirect or an empty success is no answer either: 302 gives the error "status 302".
  if (response->status != 200) {
    error = "status " + std::to_string(response->status);
    return std::nullopt;
  }
  return read_captcha_answer(response->body, error);
}

// The caller must make sure that captcha_check is set, as it is dereferenced untested, and that
// its secret has been filled in, which parse_captcha does not do. Returning means the token was
// accepted; each other outcome ends in an error page.
void check_captcha(MailRequest& request) {
  const CaptchaCheck& check = *request.config.captcha_check;
  RequestLog& log = request.context->log;
  const std::string_view field_name = captcha_token_field(check.provider);
  std::string_view token;
  FormField field;
  for (std::size_t pos = 0; request.form.next_field(pos, field);)
    if (field.name == field_name) {
      // The first field of that name decides, even when it is empty; later duplicates are not
      // looked at. The field variable lives outside the loop and is left alone after the break, so
      // the token stays valid.
      token = field.value;
      break;
    }
  // A form without the widget's token never reaches the service: there is nothing to ask.
  if (token.empty() || token.size() > MAX_CAPTCHA_TOKEN) {
    log.set("captcha", "invalid");
    // A token of 8192 bytes is still sent on, one of 8193 is refused here.
    log.set("captcha_error", token.empty() ? "no " + std::string(field_name) + " in the form"
                                           : "the token is longer than " + std::to_string(MAX_CAPTCHA_TOKEN));
    refuse_robot(request);
  }
  const char* remote = platform::get_env("REMOTE_ADDR");
  std::string error;
  std::optional<CaptchaAnswer> answer =
      ask_captcha_service(check, token, remote ? remote : "", request.limits.captcha_ms, error);
  if (!answer) {
    log.set("captcha", "unreachable");
    log.set("captcha_error", error);
    // This call must not return, since the answer is dereferenced right after it; the log entries
    // therefore have to be set first.
    fail_with_text(HttpStatus::bad_gateway, "captcha_unreachable");
  }
  // reCAPTCHA v3's score is the site's to weigh against its own threshold, which a template
  // does not give: the service's success decides, and the score is logged.
  if (answer->score) log.set("captcha_score", score_text(*answer->score));
  if (!answer->success) {
    log.set("captcha", "invalid");
    if (!answer->error_codes.empty()) log.set("captcha_codes", logged_codes(answer->error_codes));
    refuse_robot(request);
  }
  log.set("captcha", "ok");
}

}  // namespace postlark::guard
