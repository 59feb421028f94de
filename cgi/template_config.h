// The template as one typed record, read once: every section's text as the template writes
// it, the value each setting section gives (checked once, where it is read), each `$name$`
// text cut once into its pieces, and the faults found on the way. A request, --render,
// --check and the fuzz targets all read the same record; none of them parses a section again.
// It is built by app/template_config.cpp, which alone sees every layer's parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/page_layout.h"
#include "cgi/page_texts.h"
#include "cgi/request_context.h"
#include "cgi/response_page.h"

namespace postlark {

/// A text of the template with its `$name$` references cut out once: literal text at the
/// even places (the first piece is always literal), names at the odd ones. A text that
/// begins with a reference gets one blank in front, as stored templates show it.
struct TemplateText {
  std::string text;                 ///< as the template writes it
  std::vector<std::string> pieces;  ///< literal, name, literal, name, ...
};

/// Cuts `text` into its pieces: the texts between runs of '$'.
TemplateText split_references(std::string_view text);

/// How the connection to the mail server is secured (SMTPSECURITY, or the port's default).
enum class SmtpSecurity { none, starttls, tls };

/// A user name and password for AUTH, from the credentials file (never from the template).
struct Credentials {
  std::string user;
  std::string password;
};

/// The limit of a LIMIT section: submissions per remote address and window.
struct Limit {
  std::uint32_t count = 0;  ///< accepted submissions allowed in any one window
  std::int64_t window = 0;  ///< the window in seconds: 60, 3600 or 86400
  std::string_view unit;    ///< "minute", "hour" or "day"
};

/// The Redis server of a STATESERVER section, where several web servers keep one count.
struct StateServer {
  std::string host;             ///< a domain name or a canonical IPv4 address
  std::uint16_t port = 6379;    ///< Redis's own port when the section names none
  std::uint32_t database = 0;   ///< the number of the database (SELECT)
};

/// One alias of an ALIASES section: the name a SENDTO field may hold, and its addresses.
struct Alias {
  std::string name;
  std::vector<std::string> addresses;
};

/// A SPAMCHECK section: where rspamd's normal worker listens, and whether a message may go
/// out unchecked when it cannot be asked.
struct SpamCheck {
  std::string address;     ///< the address as the section writes it, blanks around it ignored
  std::string host;        ///< empty when the section is not "host:port [required]"
  std::uint16_t port = 0;  ///< 0 when the section is not "host:port [required]"
  bool required = false;   ///< "required": no answer, no mail
};

/// A POW section: the proof of work that the altcha widget does for the form.
struct ProofOfWork {
  std::uint64_t max_number = 50000;  ///< the challenge's maximum number: at most this many hashes
  std::string field = "altcha";      ///< the form field that carries the widget's payload
};

/// The CAPTCHA services whose verification API Postlark speaks (CAPTCHA).
enum class CaptchaProvider { turnstile, hcaptcha, recaptcha };

/// A CAPTCHA section, with CAPTCHAURL and CAPTCHACA: which service's token the form carries,
/// the secret that has it verified, and the HTTPS address that verifies it.
struct CaptchaCheck {
  CaptchaProvider provider = CaptchaProvider::turnstile;
  std::string secret_path;             ///< the secret file, as the section names it
  std::string secret;                  ///< the file's first line: never logged, shown or sent elsewhere
  std::string url;                     ///< the verification address (CAPTCHAURL, or the service's own)
  std::string host;                    ///< its host: a domain name or a canonical IPv4 address
  std::uint16_t port = 443;            ///< its port
  std::string target;                  ///< its path and query
  std::optional<std::string> ca_file;  ///< CAPTCHACA: the only certificates trusted for it
};

/// Where in a request's order a section's fault is met: the request meets each fault at the
/// step that reads the section, so a template with several faults answers as it always has.
enum class ConfigStage {
  load,        ///< the template cannot be loaded (after the body is read)
  head,        ///< before the body is read: MAXUPLOAD
  sections,    ///< a required section is missing, too many aliases
  defences,    ///< after the honeypot (and before a challenge is given): MAXLINKS, LIMIT, STATEFILE,
               ///< STATESERVER, STATEAUTH, POW, CAPTCHA
  texts,       ///< when the record is built: DFILE without DFILEFORMAT
  redirect,    ///< when the redirect is built: REDIRECT that is no address
  connection,  ///< before the connection: SMTPSECURITY, SMTPAUTH, SMTPCA, HELONAME, SPAMCHECK
};

/// A fault of the template: what cannot work, in the administrator's words (for --check),
/// and the answer that every request meeting it gets.
struct ConfigProblem {
  ConfigStage stage;
  std::string summary;  ///< "SMTPSECURITY must be none, starttls or tls"
  HttpStatus status = HttpStatus::server_error;
  std::string title;    ///< the page's title, "Mail error"
  std::string message;  ///< the page's message, HTML
  std::vector<std::pair<std::string, std::string>> log;  ///< fields for the log line (never a secret)
};

/// The template, read once.
struct TemplateConfig {
  bool loaded = false;        ///< the file was found, allowed and read
  std::string path;           ///< as the query string names it, '/' written as '\\'
  std::size_t file_size = 0;  ///< the text's length, up to a zero byte
  std::string text;           ///< the text, up to a zero byte (the tool's lines come from it)

  // The sections as the template writes them; nothing for an absent optional section, an
  // empty text for a missing required one (whose fault is in `problems`).
  std::string sender;
  std::string smtp_server;
  std::string error_template;
  std::string form_data;
  TemplateText subject;
  TemplateText success_message;
  TemplateText message_body;
  std::optional<TemplateText> reply_subject;
  std::optional<TemplateText> reply_body;
  std::optional<TemplateText> reply_to;
  std::optional<TemplateText> data_format;  ///< read only with DFILE
  std::optional<std::string> data_file;
  std::optional<std::string> recipients;
  std::optional<std::string> charset;
  std::optional<std::string> debug;
  std::optional<std::string> smtp_security;
  std::optional<std::string> smtp_auth;
  std::optional<std::string> smtp_ca;
  std::optional<std::string> max_upload;
  std::optional<std::string> max_links;
  std::optional<std::string> limit;
  std::optional<std::string> state_file;
  std::optional<std::string> state_server;
  std::optional<std::string> state_auth;
  std::optional<std::string> redirect;
  std::optional<std::string> origins;
  std::optional<std::string> aliases;
  std::optional<std::string> helo_name;
  std::optional<std::string> layout;
  std::optional<std::string> language;
  std::optional<std::string> texts;
  std::optional<std::string> spam_check;
  std::optional<std::string> pow;
  std::optional<std::string> captcha;
  std::optional<std::string> captcha_url;
  std::optional<std::string> captcha_ca;

  // What the setting sections say, each read once; a section that cannot be used leaves its
  // value unset and puts its fault in `problems`.
  std::size_t upload_limit = 0;                     ///< MAXUPLOAD, else the limit of every body
  std::optional<std::size_t> link_limit;            ///< MAXLINKS
  std::optional<Limit> submission_limit;            ///< LIMIT
  std::string state_path;                           ///< STATEFILE, blanks around it ignored
  std::optional<StateServer> state_server_address;  ///< STATESERVER
  std::optional<std::string> state_password;        ///< STATEAUTH's file, read and checked (a secret)
  std::optional<SmtpSecurity> security;             ///< SMTPSECURITY, or the port's default
  std::optional<Credentials> credentials;           ///< SMTPAUTH's file, read and checked
  std::optional<std::string> ca_file;               ///< SMTPCA, blanks around it ignored
  std::optional<std::string> helo;                  ///< HELONAME, a domain name
  std::vector<Alias> alias_list;                    ///< ALIASES
  std::vector<std::string> allowed_recipients;      ///< RECIPIENTS' addresses
  std::vector<std::string> origin_list;             ///< ORIGINS' origins
  std::optional<TemplateText> redirect_text;        ///< REDIRECT, blanks around it ignored
  bool debug_allowed = false;                       ///< DEBUG says "on"
  std::optional<SpamCheck> spam_checker;            ///< SPAMCHECK
  std::optional<ProofOfWork> proof_of_work;         ///< POW
  std::optional<CaptchaCheck> captcha_check;        ///< CAPTCHA, CAPTCHAURL and CAPTCHACA, the secret read

  // How the pages look and speak. A LAYOUT or LANGUAGE that cannot be used fails no request
  // (a visitor always gets an answer): the pages are then in the built-in layout or the
  // standard texts, and each request's log line says why.
  std::string layout_path;                          ///< LAYOUT, blanks around it ignored
  std::optional<PageLayout> page_layout;            ///< the layout file, read and cut
  std::string layout_error;                         ///< why LAYOUT cannot be used; empty when it can
  std::string language_error;                       ///< why LANGUAGE cannot be used; empty when it can
  PageTexts page_texts;                             ///< LANGUAGE and TEXTS
  std::vector<TextsFault> texts_faults;             ///< TEXTS lines left out

  /// The faults, in the order a request meets them.
  std::vector<ConfigProblem> problems;

  /// True when the template keeps counts (STATEFILE or STATESERVER).
  bool has_state() const { return state_file.has_value() || state_server.has_value(); }

  /// The first fault met at `stage`, if any.
  const ConfigProblem* problem_at(ConfigStage stage) const;
  /// Ends the request with the answer of the first fault met at `stage` (its log fields
  /// set in `context`'s log line); returns when there is none.
  void raise(ConfigStage stage, RequestContext& context) const;
};

}  // namespace postlark
