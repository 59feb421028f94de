// The CAPTCHA section, the https addresses it takes, the form body sent to the service, and
// the service's answer: tables of texts as administrators write them and answers as the
// services (or something else) give them.
#include <gtest/gtest.h>

#include <string>

#include "guard/captcha.h"
#include "net/address.h"
#include "net/http_client.h"

namespace postlark::guard {
namespace {

// Each row passes a section text, an optional CAPTCHAURL text and one fixed CA file text to
// parse_captcha. Accepted rows are compared field by field, refused ones by the exact reason, so
// rewording a message in the parser means rewording it here.
TEST(Captcha, ReadsTheSection) {
  struct Case {
    const char* name;
    const char* section;
    // No value leaves the service's own address in force, as in the turnstile row. A value
    // replaces host, port and target together, while the provider stays the one the section names.
    std::optional<std::string> url;
    bool ok;
    CaptchaProvider provider;
    const char* secret_path;
    const char* host;
    int port;
    const char* target;
    const char* why;
  };
  // Service names match in any letter case. What follows the name, up to the outer white space, is
  // the path, so "secret/my key.txt" keeps its inner blank. An own address without a path gets the
  // target "/", and one with a query keeps it in the target.
  const Case cases[] = {
      {"turnstile", "turnstile secret/turnstile.txt", std::nullopt, true, CaptchaProvider::turnstile,
       "secret/turnstile.txt", "challenges.cloudflare.com", 443, "/turnstile/v0/siteverify", ""},
      {"hcaptcha", "\n  HCaptcha\tsecret/h.txt \n", std::nullopt, true, CaptchaProvider::hcaptcha, "secret/h.txt",
       "api.hcaptcha.com", 443, "/siteverify", ""},
      {"recaptcha", "reCAPTCHA secret/my key.txt", std::nullopt, true, CaptchaProvider::recaptcha, "secret/my key.txt",
       "www.google.com", 443, "/recaptcha/api/siteverify", ""},
      {"own_url", "turnstile s.txt", "  https://127.0.0.1:8443/verify?x=1\n", true, CaptchaProvider::turnstile, "s.txt",
       "127.0.0.1", 8443, "/verify?x=1", ""},
      {"own_url_no_path", "hcaptcha s.txt", "HTTPS://verify.example.net", true, CaptchaProvider::hcaptcha, "s.txt",
       "verify.example.net", 443, "/", ""},
      {"unknown_service", "friendly s.txt", std::nullopt, false, {}, "", "", 0, "",
       "the service must be turnstile, hcaptcha or recaptcha"},
      {"empty", " \n", std::nullopt, false, {}, "", "", 0, "", "the service must be turnstile, hcaptcha or recaptcha"},
      {"no_file", "turnstile", std::nullopt, false, {}, "", "", 0, "", "no secret file after the service's name"},
      {"http_url", "turnstile s.txt", "http://127.0.0.1/verify", false, {}, "", "", 0, "",
       "CAPTCHAURL must be an https address (\"https://verify.example.net/siteverify\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    // The CA text has white space on both sides, so the ca_file comparison below also proves the
    // trimming in every accepted row.
    std::optional<CaptchaCheck> check = parse_captcha(c.section, c.url, std::optional<std::string>(" ca.pem\n"), why);
    ASSERT_EQ(check.has_value(), c.ok) << why;
    if (!c.ok) {
      EXPECT_EQ(why, c.why);
      continue;
    }
    EXPECT_EQ(check->provider, c.provider);
    EXPECT_EQ(check->secret_path, c.secret_path);
    EXPECT_EQ(check->host, c.host);
    EXPECT_EQ(check->port, c.port);
    EXPECT_EQ(check->target, c.target);
    EXPECT_EQ(check->ca_file, std::optional<std::string>("ca.pem"));
    // Parsing records where the secret is but does not read it, which is why the files named in
    // the rows need not exist.
    EXPECT_TRUE(check->secret.empty());
  }
}

TEST(Captcha, NamesEachServicesTokenField) {
  // The names are set by each service's browser widget, which posts its token under them, so they
  // cannot be renamed to taste.
  EXPECT_EQ(captcha_token_field(CaptchaProvider::turnstile), "cf-turnstile-response");
  EXPECT_EQ(captcha_token_field(CaptchaProvider::hcaptcha), "h-captcha-response");
  EXPECT_EQ(captcha_token_field(CaptchaProvider::recaptcha), "g-recaptcha-response");
}

TEST(Captcha, ReadsTheServicesAnswer) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    bool success;
    std::vector<std::string> codes;
    // Empty when the answer has no score, which keeps that apart from a real score of 0.
    std::optional<double> score;
    const char* error;
  };
  // Types are strict: the text "true" or the number 1 is no success, and one number among the
  // error codes refuses the answer even though success is true. A bad byte in an unrelated member
  // such as hostname refuses it too, yet 3000 nested arrays in an unknown member must not.
  const Case cases[] = {
      {"success", R"({"success":true,"challenge_ts":"2024-01-01T00:00:00Z","hostname":"example.com","error-codes":[]})",
       true, true, {}, std::nullopt, ""},
      {"failure", R"({"success":false,"error-codes":["invalid-input-response","timeout-or-duplicate"]})", true, false,
       {"invalid-input-response", "timeout-or-duplicate"}, std::nullopt, ""},
      {"failure_without_codes", R"({"success":false})", true, false, {}, std::nullopt, ""},
      {"v3_score", R"({"success":true,"score":0.9,"action":"submit"})", true, true, {}, 0.9, ""},
      {"not_json", "<html>busy</html>", false, false, {}, std::nullopt, "answer is not a JSON object"},
      {"array", R"([{"success":true}])", false, false, {}, std::nullopt, "answer is not a JSON object"},
      {"success_as_text", R"({"success":"true"})", false, false, {}, std::nullopt, "answer without success"},
      {"success_as_number", R"({"success":1})", false, false, {}, std::nullopt, "answer without success"},
      {"no_success", R"({"error-codes":[]})", false, false, {}, std::nullopt, "answer without success"},
      {"codes_as_text", R"({"success":false,"error-codes":"bad-request"})", false, false, {}, std::nullopt,
       "answer with error-codes that are not strings"},
      {"codes_with_number", R"({"success":true,"error-codes":["x",1]})", false, false, {}, std::nullopt,
       "answer with error-codes that are not strings"},
      {"score_as_text", R"({"success":true,"score":"0.9"})", false, false, {}, std::nullopt,
       "answer with a score that is not a number"},
      {"bad_utf8", "{\"success\":true,\"hostname\":\"\xff\"}", false, false, {}, std::nullopt,
       "answer is not a JSON object"},
      {"too_large", "{\"success\":true,\"x\":\"" + std::string(20000, 'a') + "\"}", false, false, {}, std::nullopt,
       "answer too large"},
      {"deep_member", "{\"success\":false,\"d\":" + std::string(3000, '[') + std::string(3000, ']') + "}", true, false,
       {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::optional<CaptchaAnswer> answer = read_captcha_answer(c.body, error);
    ASSERT_EQ(answer.has_value(), c.ok) << error;
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(answer->success, c.success);
    EXPECT_EQ(answer->error_codes, c.codes);
    EXPECT_EQ(answer->score, c.score);
  }
}

// The codes come from outside and go into a log line, so characters that could end the line or
// pass for another field are replaced. A blank, a quote, a line feed and an equals sign become one
// '?' each, giving a?b?c?d?e. An overlong code is cut, and of six codes the first four are kept.
TEST(Captcha, LogsOnlyPlainCharactersOfTheCodes) {
  struct Case {
    std::vector<std::string> codes;
    const char* logged;
  };
  const Case cases[] = {
      {{"invalid-input-response"}, "invalid-input-response"},
      {{"missing-input-secret", "bad_request"}, "missing-input-secret,bad_request"},
      {{"a b\"c\nd=e"}, "a?b?c?d?e"},
      {{std::string(60, 'x')}, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {{"1", "2", "3", "4", "5", "6"}, "1,2,3,4"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(logged_codes(c.codes), c.logged);
  }
}

}  // namespace
}  // namespace postlark::guard

namespace postlark::net {
namespace {

TEST(HttpsUrl, ReadsTheAddressOrRefusesIt) {
  struct Case {
    const char* text;
    const char* host;  // "" when refused
    int port;
    const char* target;
  };
  // Port 1 is accepted, while 65536, one past the largest 16-bit value, and a colon without digits
  // are refused. A query directly behind the host gets a "/" in front. Line breaks are refused
  // because the target goes into a request line, where "\r\nX: y" would begin a header of its own.
  const Case cases[] = {
      {"https://api.hcaptcha.com/siteverify", "api.hcaptcha.com", 443, "/siteverify"},
      {"https://127.0.0.1:8443/v0/siteverify", "127.0.0.1", 8443, "/v0/siteverify"},
      {"Https://verify.example.net", "verify.example.net", 443, "/"},
      {"https://verify.example.net?site=1", "verify.example.net", 443, "/?site=1"},
      {"https://localhost:1/", "localhost", 1, "/"},
      {"http://api.hcaptcha.com/siteverify", "", 0, ""},
      {"https://", "", 0, ""},
      {"https://user@api.hcaptcha.com/siteverify", "", 0, ""},
      {"https://api.hcaptcha.com:/siteverify", "", 0, ""},
      {"https://api.hcaptcha.com:65536/siteverify", "", 0, ""},
      {"https://127.1/siteverify", "", 0, ""},
      {"https://[::1]/siteverify", "", 0, ""},
      {"https://api.hcaptcha.com/site verify", "", 0, ""},
      {"https://api.hcaptcha.com/siteverify#top", "", 0, ""},
      {"https://api.hcaptcha.com/site\r\nX: y", "", 0, ""},
      {"https://api.hcaptcha.com\\@evil.test/", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<HttpsUrl> url = parse_https_url(c.text);
    // The first character of host tells the expected outcome: an empty string begins with its
    // terminating NUL, so such a row expects no value.
    ASSERT_EQ(url.has_value(), *c.host != '\0');
    if (!url) continue;
    EXPECT_EQ(url->server.host, c.host);
    EXPECT_EQ(url->server.port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
  EXPECT_EQ(https_host_field({"api.hcaptcha.com", 443}), "api.hcaptcha.com");
  EXPECT_EQ(https_host_field({"127.0.0.1", 8443}), "127.0.0.1:8443");
}

// Bytes are encoded one at a time, so the two UTF-8 bytes of one letter give %C3%A4. A blank
// becomes %20 and a real plus %2B, which keeps the two apart for a form decoder. If & and = stayed
// as they are, a token could add a field of its own to the body.
TEST(FormUrlencoded, EncodesEveryByteThatCouldSplitAField) {
  EXPECT_EQ(form_urlencoded({{"secret", "0x4AAA-_.~"}, {"response", "a+b c&d=e%f\r\n\xc3\xa4"}, {"remoteip", "::1"}}),
            "secret=0x4AAA-_.~&response=a%2Bb%20c%26d%3De%25f%0D%0A%C3%A4&remoteip=%3A%3A1");
  EXPECT_EQ(form_urlencoded({}), "");
  EXPECT_EQ(form_urlencoded({{"response", ""}}), "response=");
}

}  // namespace
}  // namespace postlark::net
