// How long a request waits for what comes from outside: the body, and the mail server at
// every step and in all. The program's limits are the defaults; a test passes short ones.
#pragma once

namespace postlark {

/// The body must have arrived within this many seconds: a client (or a web server) that
/// keeps the pipe open with the body short gets the "did not arrive in time" page.
constexpr int BODY_TIMEOUT_SECONDS = 60;
/// Connecting, every send and every receive give up after this many seconds.
constexpr int SMTP_TIMEOUT_SECONDS = 30;
/// The whole dialogue, from the connect to QUIT, ends within this many seconds whatever the
/// server does: a server that drips one byte at a time cannot hold the process.
constexpr int SMTP_TRANSACTION_SECONDS = 120;
/// After a refused step, the reply to QUIT is awaited at most this many seconds (within the
/// dialogue's own limits): the visitor is waiting for the failure page, and nothing depends
/// on the reply.
constexpr int QUIT_REPLY_SECONDS = 5;

/// The content check (SPAMCHECK) is over within this many seconds, connecting included: a
/// filter that is slow must not hold the visitor, whose mail then goes unchecked.
constexpr int SPAM_CHECK_SECONDS = 5;

/// The CAPTCHA service's verification is over within this many seconds, connecting and the
/// TLS handshake included; without its answer the form is not sent.
constexpr int CAPTCHA_SECONDS = 10;

/// The limits of one request, in milliseconds.
struct TimeLimits {
  long body_ms = BODY_TIMEOUT_SECONDS * 1000L;
  long smtp_step_ms = SMTP_TIMEOUT_SECONDS * 1000L;
  long smtp_dialogue_ms = SMTP_TRANSACTION_SECONDS * 1000L;
  long quit_reply_ms = QUIT_REPLY_SECONDS * 1000L;
  long spam_check_ms = SPAM_CHECK_SECONDS * 1000L;
  long captcha_ms = CAPTCHA_SECONDS * 1000L;
};

}  // namespace postlark
