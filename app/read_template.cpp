// The template read into its record, once. Each setting section is parsed here by its
// layer's own parser and checked; what cannot work becomes a fault with the answer that a
// request gets for it, at the step of the request that reads the section.
#include "app/read_template.h"

#include <tuple>

#include "cgi/form_input.h"
#include "cgi/mail_request.h"
#include "cgi/secret_file.h"
#include "cgi/text.h"
#include "guard/captcha.h"
#include "guard/guard.h"
#include "guard/limits.h"
#include "guard/pow.h"
#include "guard/state_server.h"
#include "guard/spam_check.h"
#include "platform/platform.h"
#include "smtp/smtp_connection.h"
#include "smtp/submission.h"

namespace postlark {

namespace {

constexpr std::string_view MAIL_ERROR = "Mail error";
// The largest LAYOUT file.
constexpr std::size_t MAX_LAYOUT = 64 * 1024;

void add(TemplateConfig& config, ConfigStage stage, std::string summary, std::string message,
         std::vector<std::pair<std::string, std::string>> log = {}, std::string title = std::string(MAIL_ERROR),
         HttpStatus status = HttpStatus::server_error) {
  config.problems.push_back({stage, std::move(summary), status, std::move(title), std::move(message), std::move(log)});
}

std::string quoted(std::string_view text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '\n') s += "\\n";
    else if (c == '\t') s += "\\t";
    else if (c == '\r') s += "\\r";
    else s += c;
  }
  return s + "\"";
}

std::optional<std::string> optional_section(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  std::optional<std::string_view> section = find_section(text, open, close);
  return section ? std::optional<std::string>(std::string(*section)) : std::nullopt;
}

// A required section; a missing one is a fault that names the tag missing: the opening
// one, else the closing one.
std::string required_section(TemplateConfig& config, std::string_view text, std::string_view name) {
  if (std::optional<std::string> section = optional_section(text, name)) return std::move(*section);
  const bool open_missing = find_nocase(text, "<" + std::string(name) + ">") == std::string_view::npos;
  const std::string tag = (open_missing ? "" : "/") + std::string(name);
  add(config, ConfigStage::sections, "the " + tag + " tag is missing",
      fill_in("&lt;%s&gt; is missing, please recheck your template file", tag), {}, "Tag missing");
  return {};
}

std::optional<TemplateText> split(const std::optional<std::string>& section) {
  return section ? std::optional<TemplateText>(split_references(*section)) : std::nullopt;
}

// True when the scheme and host of a REDIRECT (all before the first '/', '?' or '#' behind
// "//") are the template's own text: "https://www.example.com$name$/thanks" with the value
// ".evil.test" would lead to www.example.com.evil.test. A path of this site has no host.
bool host_is_literal(const std::vector<std::string>& pieces) {
  // (The text begins as redirect_start_usable wants: "https://", "http://" or one '/'.)
  const std::string& literal = pieces[0];
  if (pieces.size() < 2 || literal.rfind('/', 0) == 0) return true;
  const std::size_t slashes = literal.find("//");
  return slashes != std::string::npos && literal.find_first_of("/?#", slashes + 2) != std::string::npos;
}

void read_origins(TemplateConfig& config) {
  // The separators of the Origin lists that browsers never put inside an origin.
  static constexpr std::string_view SEPARATORS = ", \t\r\n";
  std::string_view list(*config.origins);
  for (std::size_t pos = 0; (pos = list.find_first_not_of(SEPARATORS, pos)) != std::string_view::npos;) {
    std::size_t end = list.find_first_of(SEPARATORS, pos);
    if (end == std::string_view::npos) end = list.size();
    config.origin_list.emplace_back(list.substr(pos, end - pos));
    pos = end;
  }
}

// STATESERVER and STATEAUTH: the Redis server that keeps the counts instead of a state file,
// and the file of its password (under the rules of SMTPAUTH's credentials file).
void read_state_server(TemplateConfig& config) {
  const std::string unusable = "The state server named in the &lt;stateserver&gt; section cannot be used";
  if (config.state_auth && !config.state_server)
    add(config, ConfigStage::defences, "STATEAUTH without STATESERVER",
        "The &lt;stateauth&gt; section needs a &lt;stateserver&gt; section");
  if (!config.state_server) return;
  if (config.state_file)
    // One count in two places would be no count: the template must say which one it means.
    add(config, ConfigStage::defences, "STATEFILE and STATESERVER: the counts are kept in one place, name one of them",
        "The template names both a &lt;statefile&gt; and a &lt;stateserver&gt;", {{"state_error", "both STATEFILE and STATESERVER"}});
  std::string why;
  config.state_server_address = guard::parse_state_server(*config.state_server, why);
  if (!config.state_server_address)
    add(config, ConfigStage::defences,
        "STATESERVER " + quoted(std::string(trim_blanks(*config.state_server))) +
            " must be redis://HOST[:PORT][/DB] (" + why + ")",
        unusable, {{"state_error", "STATESERVER: " + why}});
  if (config.state_auth) {
    std::string refused;
    if (std::optional<std::vector<std::string>> lines =
            read_secret_lines(trim_blanks(*config.state_auth), {"the password"}, refused))
      config.state_password = std::move((*lines)[0]);
    else
      add(config, ConfigStage::defences, "the state server's password file cannot be used (" + refused + ")",
          "The password file named in the &lt;stateauth&gt; section cannot be used", {{"state_error", refused}});
  }
}

// POW: the proof of work of the altcha widget. Its challenges are signed with the store's
// key and each is remembered as used there: no store, no proof of work.
void read_pow(TemplateConfig& config) {
  if (!config.pow) return;
  config.proof_of_work = guard::parse_pow(*config.pow);
  if (!config.proof_of_work)
    add(config, ConfigStage::defences,
        "POW must be a number of hashes (1 to 10000000) and a field name, either left out (\"50000 altcha\")",
        "The &lt;pow&gt; section of the template file must be a number of hashes and a field name");
  if (!config.has_state())
    add(config, ConfigStage::defences, "POW without STATEFILE or STATESERVER",
        "The &lt;pow&gt; section needs a &lt;statefile&gt; or &lt;stateserver&gt; section");
}

// CAPTCHA, CAPTCHAURL and CAPTCHACA: the service, its secret (under the rules of SMTPAUTH's
// credentials file) and the address that verifies the form's token, with the certificates
// trusted for it. A fault fails every request before the field checks' page: a form whose
// check cannot work must not send what it was meant to hold back.
void read_captcha(TemplateConfig& config) {
  const std::string unusable = "The &lt;captcha&gt; section of the template file cannot be used";
  const std::tuple<const char*, const char*, bool> companions[] = {
      {"CAPTCHAURL", "captchaurl", config.captcha_url.has_value()}, {"CAPTCHACA", "captchaca", config.captcha_ca.has_value()}};
  for (const auto& [name, tag, given] : companions)
    if (given && !config.captcha)
      add(config, ConfigStage::defences, std::string(name) + " without CAPTCHA",
          "The &lt;" + std::string(tag) + "&gt; section needs a &lt;captcha&gt; section",
          {{"captcha_error", std::string(name) + " without CAPTCHA"}});
  if (!config.captcha) return;
  std::string why;
  std::optional<CaptchaCheck> check = guard::parse_captcha(*config.captcha, config.captcha_url, config.captcha_ca, why);
  if (!check) {
    add(config, ConfigStage::defences,
        "CAPTCHA " + quoted(std::string(trim_blanks(*config.captcha)).substr(0, 80)) +
            " must be \"turnstile|hcaptcha|recaptcha SECRETFILE\" (" + why + ")",
        unusable, {{"captcha_error", why}});
    return;
  }
  if (check->ca_file && !path_stays_below(*check->ca_file)) {
    add(config, ConfigStage::defences, "CAPTCHACA names a path outside the program's folder",
        "The file named in the &lt;captchaca&gt; section of the template file cannot be used",
        {{"captcha_error", "CAPTCHACA leaves the program's folder"}});
    return;
  }
  std::string refused;
  if (std::optional<std::vector<std::string>> lines = read_secret_lines(check->secret_path, {"the secret"}, refused)) {
    check->secret = std::move((*lines)[0]);
    config.captcha_check = std::move(check);
  } else {
    add(config, ConfigStage::defences, "the CAPTCHA secret file cannot be used (" + refused + ")",
        "The secret file named in the &lt;captcha&gt; section cannot be used", {{"captcha_error", refused}});
  }
}

void read_defences(TemplateConfig& config) {
  if (config.max_links) {
    config.link_limit = guard::parse_max_links(*config.max_links);
    if (!config.link_limit)
      add(config, ConfigStage::defences, "MAXLINKS must be a whole number",
          "The &lt;maxlinks&gt; section of the template file must be a whole number");
  }
  if (config.limit) {
    config.submission_limit = guard::parse_limit(*config.limit);
    if (!config.submission_limit)
      add(config, ConfigStage::defences,
          "LIMIT must be a number of submissions (at most 200) per minute, hour or day (\"5 per hour\")",
          "The &lt;limit&gt; section of the template file must be a number of submissions (at most 200) per "
          "minute, hour or day");
    if (!config.has_state())
      // The page keeps the words it always had; --check names both ways to count.
      add(config, ConfigStage::defences, "LIMIT without STATEFILE or STATESERVER",
          "The &lt;limit&gt; section needs a &lt;statefile&gt; section");
  }
  read_state_server(config);
  read_pow(config);
  if (!config.state_file) return;
  config.state_path = std::string(trim_blanks(*config.state_file));
  // The state file is rewritten whole when it is damaged: it must never be a file of records
  // or a template.
  std::string why, logged;
  if (config.state_path.empty()) {
    why = "it names no file";
    logged = "the section is empty";
  } else if (is_forbidden_write_name(config.state_path)) {
    why = "it ends in .tpl, and Postlark never writes a file named like a template";
    logged = platform::native_path(config.state_path) + ": the name must not end in .tpl";
  } else if (config.data_file && (platform::same_file(config.state_path, *config.data_file) ||
                                  platform::native_path(config.state_path) == platform::native_path(*config.data_file))) {
    // The same name is the same file before either exists, too: the first request would
    // append its record to the state file.
    why = "it is the data file";
    logged = platform::native_path(config.state_path) + " is the data file";
  }
  if (!why.empty())
    add(config, ConfigStage::defences, "STATEFILE " + quoted(config.state_path) + " cannot be used (" + why + ")",
        "The state file named in the &lt;statefile&gt; section cannot be used", {{"state_error", logged}});
}

void read_connection(TemplateConfig& config) {
  const ServerAddress server = parse_server(config.smtp_server);
  // An address is checked against the certificate only in its canonical spelling: any
  // other would reach the address while no name of the certificate could match it.
  if (!is_usable_server_host(server.host))
    add(config, ConfigStage::connection,
        "SMTPSERVER " + quoted(server.host) + " is an address not written as four decimal numbers (\"127.0.0.1\")",
        "The &lt;smtpserver&gt; section of the template file is not a usable address");
  config.security = choose_security(config.smtp_security, server.port);
  if (!config.security)
    add(config, ConfigStage::connection, "SMTPSECURITY must be none, starttls or tls",
        "The &lt;smtpsecurity&gt; section of the template file must be none, starttls or tls");
  if (config.smtp_auth) {
    // The page never says why (the visitor sees it); the log line does, without the secret.
    std::string why = "AUTH needs the security starttls or tls";
    if (config.security != SmtpSecurity::none) config.credentials = read_credentials(trim_blanks(*config.smtp_auth), why);
    if (!config.credentials)
      add(config, ConfigStage::connection, "the credentials file cannot be used (" + why + ")",
          "The credentials file named in the &lt;smtpauth&gt; section cannot be used", {{"auth_error", why}});
  }
  if (config.smtp_ca) {
    config.ca_file = std::string(trim_blanks(*config.smtp_ca));
    if (!path_stays_below(*config.ca_file))
      add(config, ConfigStage::connection, "SMTPCA names a path outside the program's folder",
          "The file named in the &lt;smtpca&gt; section of the template file cannot be used");
  }
  if (config.spam_check) {
    config.spam_checker = guard::parse_spam_check(*config.spam_check);
    // Unchecked mail is the template's choice only when the check is not required: a
    // required check that cannot be asked fails every request.
    if (config.spam_checker->required && config.spam_checker->port == 0)
      add(config, ConfigStage::connection,
          "SPAMCHECK " + quoted(config.spam_checker->address) + " is not host:port (\"127.0.0.1:11333\")",
          "The &lt;spamcheck&gt; section of the template file is not a usable address",
          {{"spamcheck_error", "SPAMCHECK is not host:port"}});
  }
  if (config.helo_name) {
    config.helo = parse_helo_name(*config.helo_name);
    if (!config.helo)
      add(config, ConfigStage::connection,
          "HELONAME must be a domain name (letters, digits and '-' in labels of at most 63, dots between them, at "
          "most 253 in all)",
          "The &lt;heloname&gt; section of the template file must be a domain name");
  }
}

// LAYOUT, LANGUAGE and TEXTS: read here once; their faults are the pages' own (see
// TemplateConfig), never the request's.
void read_looks(TemplateConfig& config, std::string_view text) {
  config.layout = optional_section(text, "LAYOUT");
  config.language = optional_section(text, "LANGUAGE");
  config.texts = optional_section(text, "TEXTS");
  if (config.layout) {
    std::string path(trim_blanks(*config.layout));
    config.layout_path = path;
    for (char& c : path)
      if (c == '/') c = '\\';
    std::optional<std::string> html;
    if (path.empty()) config.layout_error = "the section names no file";
    else if (!ends_with_nocase(path, ".html")) config.layout_error = "the name does not end in .html";
    else if (!path_stays_below(path)) config.layout_error = "the path leaves the forms folder";
    else if (!(html = platform::read_text_file(path))) config.layout_error = "the file cannot be read";
    else if (html->size() > MAX_LAYOUT) config.layout_error = "the file is larger than 64 KiB";
    else if (PageLayout cut = cut_layout(*html, config.layout_error); !cut.literals.empty()) config.page_layout = std::move(cut);
  }
  if (config.language) {
    if (std::optional<Language> language = language_named(*config.language)) config.page_texts.language = *language;
    else
      config.language_error = "\"" + std::string(trim_blanks(*config.language)).substr(0, 40) +
                              "\" is not one of en, de, fr, es, it, nl, pt, pl";
  }
  if (config.texts) config.page_texts.replaced = parse_texts(*config.texts, config.texts_faults);
}

}  // namespace

TemplateConfig read_template(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  // The query string chooses which file is opened: nothing outside the program's folder.
  // Only a file named as a template is ever loaded: a data file, whose records hold what
  // visitors typed, must never be read as a template of a visitor's writing.
  std::optional<std::string> text;
  std::string why;
  if (!is_template_name(path)) why = "the name does not end in .tpl";
  else if (!path_stays_below(path)) why = "the path leaves the program's folder";
  else if (!(text = read_template_file(path))) why = "it cannot be read";
  if (!text) {
    TemplateConfig config;
    config.path = std::move(path);
    add(config, ConfigStage::load, "the template cannot be loaded: " + why,
        "Error occured loading the template file.  Please contact your system administrator", {},
        "Error loading template file", HttpStatus::not_found);
    return config;
  }
  return read_template_text(std::move(*text), std::move(path));
}

TemplateConfig read_template_text(std::string text, std::string path) {
  TemplateConfig config;
  config.loaded = true;
  config.path = std::move(path);
  // The template is a NUL-terminated text: a zero byte in the file ends it there.
  if (std::size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  config.file_size = text.size();

  // MAXUPLOAD is met first, before the body is read: its limit is the body's.
  config.max_upload = optional_section(text, "MAXUPLOAD");
  config.upload_limit = MAX_BODY;
  if (config.max_upload) {
    if (std::optional<std::size_t> size = parse_size(*config.max_upload)) config.upload_limit = *size;
    else
      add(config, ConfigStage::head, "MAXUPLOAD must be a size of at most 25M (\"10M\")",
          "The &lt;maxupload&gt; section of the template file must be a size of at most 25M");
  }
  config.origins = optional_section(text, "ORIGINS");
  if (config.origins) read_origins(config);

  config.sender = required_section(config, text, "SENDER");
  config.smtp_server = required_section(config, text, "SMTPSERVER");
  config.error_template = required_section(config, text, "ERRTEMPLATE");
  config.subject = split_references(required_section(config, text, "SUBJECT"));
  config.reply_subject = split(optional_section(text, "RSUBJECT"));
  config.success_message = split_references(required_section(config, text, "SUCCEEDMSG"));
  config.message_body = split_references(required_section(config, text, "MSGBODY"));
  config.reply_body = split(optional_section(text, "RMSGBODY"));
  config.data_file = optional_section(text, "DFILE");
  if (config.data_file) config.data_format = split(optional_section(text, "DFILEFORMAT"));
  config.recipients = optional_section(text, "RECIPIENTS");
  config.charset = optional_section(text, "CHARSET");
  config.debug = optional_section(text, "DEBUG");
  config.smtp_security = optional_section(text, "SMTPSECURITY");
  config.smtp_auth = optional_section(text, "SMTPAUTH");
  config.smtp_ca = optional_section(text, "SMTPCA");
  config.max_links = optional_section(text, "MAXLINKS");
  config.limit = optional_section(text, "LIMIT");
  config.state_file = optional_section(text, "STATEFILE");
  config.state_server = optional_section(text, "STATESERVER");
  config.state_auth = optional_section(text, "STATEAUTH");
  config.redirect = optional_section(text, "REDIRECT");
  config.aliases = optional_section(text, "ALIASES");
  config.reply_to = split(optional_section(text, "REPLYTO"));
  config.helo_name = optional_section(text, "HELONAME");
  config.spam_check = optional_section(text, "SPAMCHECK");
  config.pow = optional_section(text, "POW");
  config.captcha = optional_section(text, "CAPTCHA");
  config.captcha_url = optional_section(text, "CAPTCHAURL");
  config.captcha_ca = optional_section(text, "CAPTCHACA");

  // The lists are read here, once: every SENDTO value is looked up in them.
  if (config.aliases) config.alias_list = parse_aliases(*config.aliases);
  if (config.alias_list.size() > MAX_ALIASES)
    add(config, ConfigStage::sections, "ALIASES holds more than 100 aliases",
        "The &lt;aliases&gt; section of the template file holds more than 100 aliases");
  if (config.recipients)
    for (std::string_view address : recipient_addresses(*config.recipients)) config.allowed_recipients.emplace_back(address);
  config.form_data = required_section(config, text, "FORMDATA");
  config.debug_allowed = config.debug && equals_nocase(trim_blanks(*config.debug), "on");

  read_defences(config);
  read_captcha(config);
  if (config.data_file && !config.data_format)
    add(config, ConfigStage::texts, "DFILE without DFILEFORMAT", "A &lt;dfileformat&gt; was not specified.", {},
        "Error writing to file");
  if (config.redirect) {
    // Where the visitor goes is the template's to say: its own text, around the references
    // (whose values come in percent-encoded), must already be a usable address.
    config.redirect_text = split_references(trim_blanks(*config.redirect));
    bool usable = redirect_start_usable(config.redirect_text->text);
    for (std::size_t i = 0; i < config.redirect_text->pieces.size(); i += 2)
      for (char c : config.redirect_text->pieces[i])
        usable = usable && static_cast<unsigned char>(c) >= 33 && static_cast<unsigned char>(c) <= 126;
    if (!usable)
      add(config, ConfigStage::redirect,
          "REDIRECT must begin with https://, http:// or a single / and hold no blank or control character",
          "The &lt;redirect&gt; section of the template file is not a usable address");
    else if (!host_is_literal(config.redirect_text->pieces))
      add(config, ConfigStage::redirect,
          "REDIRECT has a $name$ reference in its scheme or host: a value could send the visitor to another site",
          "The &lt;redirect&gt; section of the template file is not a usable address");
  }
  read_connection(config);
  read_looks(config, text);
  config.text = std::move(text);
  return config;
}

}  // namespace postlark
