// The request to rspamd and the decision on its verdict. The message, the envelope and the
// visitor's address go in rspamd's request header fields and body; the answer is read by
// guard/spam_answer.cpp. Without an answer the mail goes unchecked, unless the check is required.
#include "guard/spam_check.h"

#include <vector>

#include "cgi/response_page.h"
#include "cgi/text.h"
#include "cgi/version.h"
#include "net/address.h"
#include "net/channel.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace postlark::guard {

namespace {

// Cuts at runs of blanks, so leading, trailing and doubled blanks give no empty words: " a:1
// required\n" yields "a:1" and "required". The views point into the argument, which must outlive
// them.
std::vector<std::string_view> words(std::string_view text) {
  static constexpr std::string_view BLANKS = " \t\r\n";
  std::vector<std::string_view> found;
  for (std::size_t pos = 0; (pos = text.find_first_not_of(BLANKS, pos)) != std::string_view::npos;) {
    std::size_t end = text.find_first_of(BLANKS, pos);
    if (end == std::string_view::npos) end = text.size();
    found.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return found;
}

}  // namespace

SpamCheck parse_spam_check(std::string_view section) {
  SpamCheck check;
  const std::vector<std::string_view> given = words(section);
  // The whole trimmed section goes in first, so the early returns below keep the text as written
  // while the port stays 0: "a:1 maybe" leaves address "a:1 maybe" and required false.
  check.address = std::string(trim_blanks(section));
  if (given.empty() || given.size() > 2) return check;
  if (given.size() == 2 && !equals_nocase(given[1], "required")) return check;
  check.address = std::string(given[0]);
  // Set before the address is parsed: "nohost required" keeps required true with port 0, so
  // check_content refuses the mail rather than let it go unchecked.
  check.required = given.size() == 2;
  if (std::optional<net::HostPort> server = net::parse_host_port(given[0])) {
    check.host = server->host;
    check.port = server->port;
  }
  return check;
}

std::optional<SpamAnswer> ask_rspamd(const SpamCheck& check, const OutgoingMessage& message, std::string_view remote,
                                     long timeout_ms, std::string& error) {
  // One deadline spans connecting and the exchange, so time spent on the connection is taken from
  // what is left for the answer.
  const net::Deadline deadline(timeout_ms);
  net::HttpRequest request;
  request.target = "/checkv2";
  request.host = check.host + ":" + std::to_string(check.port);
  request.headers.emplace_back("User-Agent", "Postlark/" + std::string(VERSION));
  if (net::looks_like_ip(remote)) request.headers.emplace_back("IP", std::string(remote));
  if (message.helo) request.headers.emplace_back("Helo", *message.helo);
  request.headers.emplace_back("From", message.sender);
  // The field is repeated for each recipient, not joined into one list.
  for (const std::string& recipient : message.recipients) request.headers.emplace_back("Rcpt", recipient);
  request.body = message.text;

  std::unique_ptr<net::TcpChannel> channel = net::TcpChannel::connect({check.host, check.port}, deadline, error);
  if (!channel) return std::nullopt;
  std::optional<net::HttpResponse> response = net::http_exchange(*channel, request, MAX_SPAM_ANSWER, deadline, error);
  if (!response) return std::nullopt;
  if (response->status != 200) {
    error = "status " + std::to_string(response->status);
    return std::nullopt;
  }
  return read_spam_answer(response->body, error);
}

ContentMarks check_content(MailRequest& request, const OutgoingMessage& message) {
  const SpamCheck& check = *request.config.spam_checker;
  RequestLog& log = request.context->log;
  // Stands as the reason when the port is 0 and rspamd is not asked; a failed ask_rspamd gives its
  // own.
  std::string error = "SPAMCHECK is not host:port";
  std::optional<SpamAnswer> answer;
  if (check.port != 0) {
    // Null when the variable is not set, and a string_view must not be built from null: hence the
    // empty string below.
    const char* remote = platform::get_env("REMOTE_ADDR");
    answer = ask_rspamd(check, message, remote ? remote : "", request.limits.spam_check_ms, error);
  }
  if (!answer) {
    // The mail matters more than the filter, unless the template says otherwise.
    log.set("spamcheck_error", error);
    if (check.required)
      fail_with_text(HttpStatus::bad_gateway, "spam_unchecked");
    return {};
  }
  const std::string score = score_text(answer->score);
  // Logged before the action is looked at, so a refused message leaves its score in the log too.
  log.set("score", score);
  switch (answer->action) {
    case SpamAction::reject:
      // No break ends this case: it counts on send_error_page not returning, or control would run
      // on into add_header and the refused mail would go out marked.
      request.add_form_error(request.context->texts.text("spam"));
      request.send_error_page(request.config.error_template, "spam");
    case SpamAction::add_header:
      return {{"X-Spam: Yes", "X-Spam-Score: " + score}, ""};
    case SpamAction::rewrite_subject:
      return {{"X-Spam: Yes", "X-Spam-Score: " + score}, "[SPAM] "};
    case SpamAction::other:
      break;
  }
  return {{"X-Spam-Score: " + score}, ""};
}

}  // namespace postlark::guard
