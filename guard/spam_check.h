// The content check of SPAMCHECK: the main message as it would go out is put to rspamd's
// HTTP API (/checkv2) before the connection, and rspamd's action decides whether it goes and
// with which marks. rspamd's answer is outside input: read within a size limit, as JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cgi/mail_request.h"
#include "cgi/template_config.h"

namespace postlark::guard {

/// The most bytes of rspamd's answer body read; rspamd's answer to one message is a few KiB.
constexpr std::size_t MAX_SPAM_ANSWER = 64 * 1024;
/// The SPAMCHECK section read: "host:port" (a canonical IPv4 address or a domain name, a port
/// from 1 to 65535), then optionally the word "required" (any case), blanks and line breaks
/// around and between. An address that is not host:port leaves `host` empty and `port` 0; a
/// second word other than "required", or more words, leave them so too and `required` false.
SpamCheck parse_spam_check(std::string_view section);

/// What rspamd's action says: refuse it, mark it, mark it and its subject, or let it go.
enum class SpamAction { reject, add_header, rewrite_subject, other };

/// rspamd's verdict on one message.
struct SpamAnswer {
  SpamAction action = SpamAction::other;
  double score = 0;  ///< finite
};

/// Reads the body of rspamd's /checkv2 answer: a JSON object with the string "action" and the
/// number "score". Nothing, with a short reason in `error`, for a body over MAX_SPAM_ANSWER,
/// one that is not JSON, or one without those two members of their types.
std::optional<SpamAnswer> read_spam_answer(std::string_view body, std::string& error);

/// `score` as the header line and the log show it: two decimals ("3.40", "-0.10"); a score
/// beyond a million either way is shown as a million.
std::string score_text(double score);

/// Puts `message` to rspamd at `check`'s address: the visitor's address (`remote`, when it is
/// an IP address), the HELO name, the sender and each recipient in rspamd's request header
/// fields, the whole exchange within `timeout_ms`. The verdict, or nothing with a short reason
/// in `error` (not reached, timed out, a status other than 200, an unreadable answer).
std::optional<SpamAnswer> ask_rspamd(const SpamCheck& check, const OutgoingMessage& message, std::string_view remote,
                                     long timeout_ms, std::string& error);

/// The request's content check (`MailRequest::check_content`, wired by the request's order):
/// asks rspamd about `message` and decides. reject: the form's error page (400) with "Your
/// message was not sent: it looks like spam.", outcome=spam and score=N in the log. add header
/// and rewrite subject: "X-Spam: Yes" and "X-Spam-Score: N" (and the subject prefix "[SPAM] "
/// for rewrite subject); any other action: "X-Spam-Score: N". No answer: spamcheck_error=...
/// in the log and no marks, or, when the check is required, the "Mail error" page (502).
ContentMarks check_content(MailRequest& request, const OutgoingMessage& message);

}  // namespace postlark::guard
