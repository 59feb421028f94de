// The administrator's tool, for a person at a command prompt: --check reports what a template
// holds and what in it is almost certainly a mistake; --render runs a whole request on a given
// form but sends nothing and writes no file. Both load the template with the request's own code.
#include "app/tool.h"
#include "app/request.h"
#include "app/read_template.h"

#include <algorithm>
#include <memory>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cgi/json.h"
#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "cgi/version.h"
#include "guard/captcha.h"
#include "guard/guard.h"
#include "guard/limits.h"
#include "guard/state_server.h"
#include "guard/state_store.h"
#include "platform/platform.h"
#include "smtp/smtp_connection.h"
#include "smtp/submission.h"

namespace postlark {

namespace {

constexpr std::string_view USAGE =
    "Usage: postlark --check TEMPLATE\n"
    "       postlark --render TEMPLATE [--form 'a=1&b=2'] [--file FIELD=PATH]... [--env NAME=VALUE]... [--debug]\n"
    "       postlark --version | --help\n"
    "\n"
    "Without arguments and without REQUEST_METHOD, postlark says that it must run as a CGI program.\n"
    "  --check   loads TEMPLATE as a request would and lists its sections, fields and recipients,\n"
    "            then warnings. Exit status 0: no warnings; 1: warnings; 2: every request would fail.\n"
    "  --render  runs a whole request with the form (URL-encoded, as a browser posts it) and the\n"
    "            environment given, and prints the SMTP commands and message texts as they would go\n"
    "            on the wire, the data file record it would append, and the page the visitor would\n"
    "            get. Nothing is sent and no file is written. --file uploads PATH in the file field\n"
    "            FIELD, as a multipart form would; an attachment is shown by its header lines and size.\n";

// Variables that web servers set for a CGI program (RFC 3875 and the common additions).
constexpr std::string_view SERVER_VARIABLES[] = {
    "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE",    "DOCUMENT_ROOT",   "GATEWAY_INTERFACE",
    "HTTPS",           "PATH_INFO",       "PATH_TRANSLATED", "QUERY_STRING",    "REMOTE_ADDR",
    "REMOTE_HOST",     "REMOTE_IDENT",    "REMOTE_PORT",     "REMOTE_USER",     "REQUEST_METHOD",
    "REQUEST_SCHEME",  "REQUEST_URI",     "SCRIPT_FILENAME", "SCRIPT_NAME",     "SERVER_ADDR",
    "SERVER_ADMIN",    "SERVER_NAME",     "SERVER_PORT",     "SERVER_PROTOCOL", "SERVER_SIGNATURE",
    "SERVER_SOFTWARE", "CONTEXT_PREFIX",  "CONTEXT_DOCUMENT_ROOT", "UNIQUE_ID",
};

void out(std::string_view text) { platform::write_stdout_raw(text); }

int finish(int status) {
  platform::flush_stdout();
  return status;
}

std::string shown(std::string_view text);

std::string section_line(std::string_view name, const std::optional<std::string>& text) {
  std::string line = "  " + std::string(name);
  line.resize(16, ' ');
  line += text ? std::to_string(text->size()) + " bytes" : std::string("absent");
  return line + "\n";
}

std::string type_name(std::int32_t type) {
  return type == FIELD_INT ? "INT" : type == FIELD_EMAIL ? "EMAIL" : "TEXT";
}

// The names of the $name$ references of `text`.
std::vector<std::string> reference_names(const TemplateText& text) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i < text.pieces.size(); i += 2) names.push_back(text.pieces[i]);
  return names;
}

bool is_server_variable(std::string_view name) {
  if (name.size() > 5 && equals_nocase(name.substr(0, 5), "HTTP_")) return true;
  for (std::string_view v : SERVER_VARIABLES)
    if (equals_nocase(v, name)) return true;
  return false;
}

bool has_blank_around(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return !text.empty() && (blank(text.front()) || blank(text.back()));
}

std::string shown(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '\n') s += "\\n";
    else if (c == '\t') s += "\\t";
    else if (c == '\r') s += "\\r";
    else s += c;
  }
  return s;
}

// A keyword written where the declaration parser cannot see it: as the first word, or behind
// a tab (REQUIRED, SENDTO, RESPONDTO); TYPE and COMPUTE without a blank in front or with
// blanks around their '='.
void keyword_warnings(std::string_view declaration, const std::string& key, std::vector<std::string>& warnings) {
  for (std::string_view keyword : {"REQUIRED", "SENDTO", "RESPONDTO"}) {
    std::size_t at = find_nocase(declaration, keyword);
    if (at == std::string_view::npos || has_keyword(declaration, keyword)) continue;
    // REQUIREDERR behind a blank would have made the field required; only a hidden keyword counts.
    warnings.push_back("field " + key + ": " + std::string(keyword) +
                       " is not seen by the parser (it stands first or behind a tab); put a blank in front of it");
  }
  for (std::string_view attribute : {"TYPE", "COMPUTE"}) {
    std::string marker = " " + std::string(attribute) + "=\"";
    if (find_nocase(declaration, marker) != std::string_view::npos) continue;
    for (std::size_t at = find_nocase(declaration, attribute); at != std::string_view::npos;) {
      std::size_t after = at + attribute.size();
      std::size_t eq = declaration.find_first_not_of(" \t\n", after);
      bool word_start = at == 0 || !std::isalnum(static_cast<unsigned char>(declaration[at - 1]));
      if (word_start && eq != std::string_view::npos && declaration[eq] == '=') {
        warnings.push_back("field " + key + ": " + std::string(attribute) +
                           " is not seen by the parser; write it as ' " + std::string(attribute) +
                           "=\"...\"' with a blank in front and none around '='");
        break;
      }
      std::size_t next = find_nocase(declaration.substr(after), attribute);
      at = next == std::string_view::npos ? next : after + next;
    }
  }
}

// scheme://host[:port], as a browser writes a page's origin in its Origin header.
bool is_origin(std::string_view origin) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : origin.substr(0, sep))
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  std::string_view rest = origin.substr(sep + 3);
  std::size_t colon = rest.rfind(':');
  std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '[' && c != ']' && c != ':')
      return false;
  if (colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Where the tool runs a template from, as a request would: its folder, and its name there.
// A path below the current folder is a query string's; any other runs from its own folder.
struct TemplateSite {
  std::string folder;  ///< "" for the current folder
  std::string name;
};

TemplateSite site_of(const std::string& path) {
  if (path_stays_below(path)) return {"", path};
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return {"", path};
  return {path.substr(0, sep + 1), path.substr(sep + 1)};
}

// Why a request would not load the template at `path` (run from `site_of(path)`), or nothing.
std::string unloadable(const std::string& path) {
  if (!is_template_name(site_of(path).name)) return "the name does not end in .tpl";
  return platform::file_read_error(path);
}

// Reports the loading page of a template that a request would not load, and why; false then.
bool loadable(const std::string& path) {
  const std::string why = unloadable(path);
  if (why.empty()) return true;
  out("Error loading template file\nError occured loading the template file.  Please contact your system "
      "administrator\n");
  out("postlark: cannot read " + shown(path) + ": " + why + "\n");
  return false;
}

// Reads the template at `path` with the request's own loader, from where a request would.
std::optional<TemplateConfig> load(const std::string& path) {
  if (!loadable(path)) return std::nullopt;
  const TemplateSite site = site_of(path);
  if (!site.folder.empty() && !platform::set_current_directory(site.folder)) {
    out("postlark: cannot change to " + shown(site.folder) + "\n");
    return std::nullopt;
  }
  TemplateConfig config = read_template(site.name);
  if (config.loaded) return config;
  // Read a moment ago, gone now.
  out("postlark: cannot read " + shown(path) + "\n");
  return std::nullopt;
}

// The text of an optional section for the listing; the required ones are always there.
std::optional<std::string> text_of(const std::optional<TemplateText>& text) {
  return text ? std::optional<std::string>(text->text) : std::nullopt;
}

// The line of the template's text at `offset`, counted from 1.
std::size_t line_at(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + std::min(offset, text.size()), '\n'));
}

// A section of the template as --check lists it.
struct Listed {
  std::string_view name;
  std::optional<std::string> text;  ///< nothing: absent
  bool required;
};

// A section tag that stands more than once: the first is the one a request reads, also when
// it stands in a note above the sections ("Please fill in the <SUBJECT> ...").
void tag_warnings(std::string_view text, const std::vector<Listed>& sections, std::vector<std::string>& warnings) {
  for (const Listed& section : sections) {
    const std::string_view name = section.name;
    for (const std::string& tag : {"<" + std::string(name) + ">", "</" + std::string(name) + ">"}) {
      std::vector<std::size_t> lines;
      for (std::size_t at = find_nocase(text, tag); at != std::string_view::npos;) {
        lines.push_back(line_at(text, at));
        const std::size_t next = find_nocase(text.substr(at + tag.size()), tag);
        at = next == std::string_view::npos ? next : at + tag.size() + next;
      }
      if (lines.size() < 2) continue;
      std::string where;
      for (std::size_t i = 0; i < lines.size() && i < 4; ++i)
        where += (i == 0 ? "" : i + 1 == lines.size() || i == 3 ? " and " : ", ") + std::to_string(lines[i]);
      if (lines.size() > 4) where += " (and more)";
      warnings.push_back(tag + " stands on lines " + where + ": a request reads the first, on line " +
                         std::to_string(lines[0]) + " (a tag in a note is a tag too)");
    }
  }
}

int check(const std::string& path) {
  std::optional<TemplateConfig> loaded = load(path);
  if (!loaded) return finish(2);
  const TemplateConfig config = std::move(*loaded);
  std::vector<std::string> warnings;
  // Faults that make every request end with a failure page; the listing goes on past them.
  std::vector<std::string> faults;
  auto every_request_fails = [&](const std::string& fault, std::string_view title, std::string_view detail = {}) {
    faults.push_back(fault + ": every request fails with \"" + std::string(title) + "\"" +
                     (detail.empty() ? std::string() : " (" + std::string(detail) + ")"));
  };
  // The template's own faults first, as the request meets them, then those of its fields.
  for (const ConfigProblem& problem : config.problems) every_request_fails(problem.summary, problem.title);
  // A layout or language that cannot be used fails no request, but no page looks or speaks
  // as the administrator meant.
  if (!config.layout_error.empty())
    faults.push_back("LAYOUT \"" + shown(config.layout_path) + "\" cannot be used (" + config.layout_error +
                     "): every page is in the built-in layout");
  if (!config.language_error.empty())
    faults.push_back("LANGUAGE " + config.language_error + ": every page has the standard texts");

  // The declarations one by one, as the request's parser reads each: one that does not parse
  // is named by its line; the others are listed.
  const std::vector<std::string_view> all_declarations = split_declarations(config.form_data);
  const std::size_t form_data_at = [&] {
    const std::size_t open = find_nocase(config.text, "<FORMDATA>");
    return open == std::string_view::npos ? std::size_t{0} : open + 10;
  }();
  std::vector<std::unique_ptr<MailRequest>> parsed;  // each holds one declared field
  std::vector<const FieldSpec*> fields;
  std::vector<std::string_view> declarations;  // beside `fields`
  for (std::string_view declaration : all_declarations) {
    auto one = std::make_unique<MailRequest>(FormInput());
    one->context->texts = config.page_texts;  // the fields' messages as visitors read them
    std::string section = "<" + std::string(declaration) + ">";
    try {
      one->parse_form_fields(section);
    } catch (const RequestEnded& ended) {
      const std::size_t line = line_at(config.text, form_data_at + static_cast<std::size_t>(declaration.data() - config.form_data.data()));
      std::string shown_declaration = shown(declaration);
      if (shown_declaration.size() > 60) shown_declaration = shown_declaration.substr(0, 57) + "...";
      every_request_fails("FORMDATA line " + std::to_string(line) + ", <" + shown_declaration + ">: " + plain_text(ended.message),
                          ended.title ? *ended.title : std::string());
      continue;
    }
    fields.push_back(one->fields);
    declarations.push_back(declaration);
    parsed.push_back(std::move(one));
  }
  if (all_declarations.empty() && find_section(config.text, "<FORMDATA>", "</FORMDATA>"))
    every_request_fails("FORMDATA holds no declaration", "Bad command in template file");

  out("Template: " + path + " (" + std::to_string(config.file_size) + " bytes)\n");
  out("Sections:\n");
  // Every section, as the request reads it; a required one that is missing is listed so.
  const std::vector<Listed> sections = {
      {"SENDER", config.sender, true},
      {"SMTPSERVER", config.smtp_server, true},
      {"ERRTEMPLATE", config.error_template, true},
      {"SUBJECT", config.subject.text, true},
      {"RSUBJECT", text_of(config.reply_subject), false},
      {"SUCCEEDMSG", config.success_message.text, true},
      {"MSGBODY", config.message_body.text, true},
      {"RMSGBODY", text_of(config.reply_body), false},
      {"DFILE", config.data_file, false},
      {"DFILEFORMAT", text_of(config.data_format), false},
      {"RECIPIENTS", config.recipients, false},
      {"CHARSET", config.charset, false},
      {"DEBUG", config.debug, false},
      {"SMTPSECURITY", config.smtp_security, false},
      {"SMTPAUTH", config.smtp_auth, false},
      {"SMTPCA", config.smtp_ca, false},
      {"MAXUPLOAD", config.max_upload, false},
      {"MAXLINKS", config.max_links, false},
      {"LIMIT", config.limit, false},
      {"STATEFILE", config.state_file, false},
      {"STATESERVER", config.state_server, false},
      {"STATEAUTH", config.state_auth, false},
      {"REDIRECT", config.redirect, false},
      {"ORIGINS", config.origins, false},
      {"ALIASES", config.aliases, false},
      {"REPLYTO", text_of(config.reply_to), false},
      {"HELONAME", config.helo_name, false},
      {"LAYOUT", config.layout, false},
      {"LANGUAGE", config.language, false},
      {"TEXTS", config.texts, false},
      {"SPAMCHECK", config.spam_check, false},
      {"POW", config.pow, false},
      {"CAPTCHA", config.captcha, false},
      {"CAPTCHAURL", config.captcha_url, false},
      {"CAPTCHACA", config.captcha_ca, false},
      {"FORMDATA", config.form_data, true},
  };
  for (const Listed& section : sections) {
    // The record gives a missing required section an empty text: the template says whether it is there.
    const bool there =
        section.required
            ? find_section(config.text, "<" + std::string(section.name) + ">", "</" + std::string(section.name) + ">")
                  .has_value()
            : section.text.has_value();
    std::string line = section_line(section.name, there ? section.text : std::nullopt);
    if (!there && section.required) line.replace(line.find("absent"), 6, "missing");
    out(line);
  }
  tag_warnings(config.text, sections, warnings);

  out("Fields:\n");
  std::size_t index = 0;
  std::string send_to_keys;  // "email, copy": the SENDTO fields by name
  for (const FieldSpec* f : fields) {
    std::string line = "  " + f->key + "  type " + type_name(f->type);
    if (f->required) line += " REQUIRED";
    if (f->role == FieldRole::send_to) line += " SENDTO";
    if (f->role == FieldRole::respond_to) line += " RESPONDTO";
    if (f->role == FieldRole::honeypot) line += " HONEYPOT";
    if (f->role == FieldRole::file) {
      line += " FILE";
      if (f->max_size) line += " at most " + std::to_string(*f->max_size) + " bytes";
      if (!f->types.empty()) {
        line += " of type";
        for (const std::string& type : f->types) line += " " + shown(type);
      }
      if (f->max_size && *f->max_size > config.upload_limit)
        warnings.push_back("field " + f->key + ": MAXSIZE is more than the body may hold (" +
                           std::to_string(config.upload_limit) +
                           " bytes; MAXUPLOAD raises it): a file that large is refused as too much form data");
    }
    if (f->compute_expr) line += " COMPUTE \"" + shown(*f->compute_expr) + "\" (has no effect)";
    out(line + "\n");
    if (f->required_message) out("      required message: " + shown(*f->required_message) + "\n");
    if (f->type_message) out("      type message: " + shown(*f->type_message) + "\n");
    if (f->compute_message) out("      compute message: " + shown(*f->compute_message) + "\n");
    if (f->role == FieldRole::file && f->max_size_message) out("      size message: " + shown(*f->max_size_message) + "\n");
    if (f->role == FieldRole::file && f->types_message) out("      types message: " + shown(*f->types_message) + "\n");

    std::string_view declaration = declarations[index++];
    keyword_warnings(declaration, f->key, warnings);
    if (f->role == FieldRole::honeypot) {
      for (std::string_view keyword : {"REQUIRED", "SENDTO", "RESPONDTO"})
        if (has_keyword(declaration, keyword))
          warnings.push_back("field " + f->key + ": HONEYPOT with " + std::string(keyword) +
                             ": a honeypot field is nothing else, the " + std::string(keyword) + " is ignored");
      if (find_nocase(declaration, " TYPE=\"") != std::string_view::npos)
        warnings.push_back("field " + f->key + ": HONEYPOT with TYPE: a honeypot field is nothing else, the TYPE is ignored");
    }
    if (f->role == FieldRole::send_to) send_to_keys += (send_to_keys.empty() ? "" : ", ") + f->key.substr(0, f->key.size() - 1);
    if (f->role == FieldRole::respond_to && f->type != FIELD_EMAIL)
      warnings.push_back("field " + f->key + " gets the automatic reply but is not of TYPE=\"EMAIL\"");
    std::size_t type_at = find_nocase(declaration, " TYPE=\"");
    if (type_at != std::string_view::npos) {
      std::size_t start = type_at + 7;
      std::size_t end = declaration.find('"', start);
      std::string_view value = declaration.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!equals_nocase(value, "INT") && !equals_nocase(value, "TEXT") && !equals_nocase(value, "EMAIL"))
        warnings.push_back("field " + f->key + ": TYPE \"" + std::string(value) +
                           "\" is not INT, TEXT or EMAIL; the field is checked as " + type_name(f->type));
    }
  }

  out("Recipients:");
  if (!config.recipients) out(" (no RECIPIENTS section)");
  for (const std::string& a : config.allowed_recipients) out(" " + a);
  out("\n");
  // The aliases' addresses are for the administrator's eyes: no visitor ever sees them.
  if (config.aliases) out(config.alias_list.empty() ? "Aliases: none\n" : "Aliases:\n");
  for (const Alias& alias : config.alias_list) {
    std::string line = "  " + shown(alias.name) + " =";
    for (const std::string& address : alias.addresses) line += " " + shown(address);
    out(line + "\n");
    for (const std::string& address : alias.addresses)
      if (!is_plain_address(address))
        warnings.push_back("ALIASES: " + shown(alias.name) + " has \"" + shown(address) +
                           "\", which is not a plain address: no mail goes to it");
    if (alias.addresses.empty()) warnings.push_back("ALIASES: " + shown(alias.name) + " has no address");
  }
  if (config.origins) {
    out("Origins:");
    for (const std::string& origin : config.origin_list) {
      out(" " + shown(origin));
      if (!is_origin(origin))
        warnings.push_back("ORIGINS: \"" + shown(origin) +
                           "\" is not of the form scheme://host[:port] (no path, no '/' at the end): no browser sends it");
    }
    out("\n");
  }
  if (config.redirect_text) out("Redirect: " + shown(config.redirect_text->text) + "\n");

  // How the mail server is reached; of the credentials only whether they can be used.
  out("Mail server: " + shown(config.smtp_server) + ", security ");
  if (!config.security) out("\"" + shown(std::string(trim_blanks(*config.smtp_security))) + "\" (not usable)\n");
  else out(std::string(security_name(*config.security)) + (config.smtp_security ? "\n" : " (from the port)\n"));
  if (config.helo_name) {
    const std::string given = "\"" + shown(std::string(trim_blanks(*config.helo_name))) + "\" (not usable)";
    out("HELO name: " + (config.helo ? *config.helo : given) + "\n");
  }
  if (config.smtp_auth)
    out("Credentials: " + shown(std::string(trim_blanks(*config.smtp_auth))) +
        (config.credentials ? " (passes the checks)\n" : " (refused)\n"));
  else out("Credentials: none (no AUTH)\n");
  if (config.ca_file) out("Trusted certificates: " + shown(*config.ca_file) + "\n");

  // How the pages look and which words they use.
  if (config.layout)
    out("Layout: " + shown(config.layout_path) + (config.page_layout ? "\n" : " (not usable: " + config.layout_error + ")\n"));
  else out("Layout: built-in\n");
  if (config.language && config.language_error.empty())
    out("Language: " + std::string(language_code(config.page_texts.language)) + "\n");
  else out("Language: the standard texts" + std::string(config.language ? " (LANGUAGE not usable)\n" : "\n"));
  for (const auto& [key, text] : config.page_texts.replaced) out("  text " + key + " = " + shown(text) + "\n");
  // A TEXTS line is named by its line in the template.
  const std::size_t texts_line = line_at(config.text, find_nocase(config.text, "<TEXTS>"));
  for (const TextsFault& fault : config.texts_faults)
    warnings.push_back("TEXTS, line " + std::to_string(texts_line + fault.line - 1) + ": " + shown(fault.what) +
                       "; the line is ignored");

  // The defences against abuse that this template puts in force.
  bool replies = false;  // the template sends automatic replies
  std::vector<std::string> defences;
  for (const FieldSpec* f : fields) {
    if (f->role == FieldRole::honeypot) defences.push_back("honeypot field " + f->key.substr(0, f->key.size() - 1));
    if (f->role == FieldRole::respond_to && config.reply_body) replies = true;
  }
  if (config.link_limit) defences.push_back("at most " + std::to_string(*config.link_limit) + " links in the form");
  if (config.submission_limit && config.has_state())
    defences.push_back("at most " + std::to_string(config.submission_limit->count) + " submissions per " +
                       std::string(config.submission_limit->unit) + " from one remote address (IPv6: one /64)");
  if (config.has_state() && replies) defences.push_back("one automatic reply per address in 24 hours");
  if (config.state_server_address) {
    // A connection, the password, the database and PING: nothing in Redis changes. The
    // password itself is never shown, only whether the server took it.
    std::string report;
    const bool works = guard::probe_state_server(*config.state_server_address, config.state_password,
                                                 guard::STATE_SERVER_TIMEOUT_MS, report);
    defences.push_back("state server " + guard::state_server_url(*config.state_server_address) +
                       (config.state_auth ? " with the password of " + shown(std::string(trim_blanks(*config.state_auth)))
                                          : std::string()) +
                       (works ? " (" : " (does not work: ") + shown(report) + ")");
    if (!works)
      warnings.push_back("the state server does not work now: until it does, every submission ends with \"Mail error\"");
  }
  if (config.state_file) {
    const std::string reason = platform::file_read_error(config.state_path);
    defences.push_back("state file " + shown(config.state_path) +
                       (reason.empty() ? std::string(" (exists)")
                        : reason == "No such file or directory" ? std::string(" (the first submission creates it)")
                                                                : " (" + reason + ")"));
  }
  if (const std::optional<SpamCheck>& spam = config.spam_checker) {
    if (spam->port != 0)
      defences.push_back("content scored by rspamd at " + spam->host + ":" + std::to_string(spam->port) +
                         (spam->required ? " (required: no mail goes out unchecked)"
                                         : " (when it does not answer, the mail goes out unchecked)"));
    else if (!spam->required)
      warnings.push_back("SPAMCHECK \"" + shown(spam->address) +
                         "\" is not host:port [required] (\"127.0.0.1:11333\"): every message goes out unchecked");
  }
  if (const std::optional<ProofOfWork>& pow = config.proof_of_work; pow && config.has_state())
    defences.push_back("proof of work by the altcha widget: at most " + std::to_string(pow->max_number) +
                       " hashes, the payload in field " + pow->field + ", challenges from the template's address with &challenge (each good for one submission within 20 minutes)");
  if (const std::optional<CaptchaCheck>& captcha = config.captcha_check) {
    // Of the secret only where it is and that it passes the file's checks.
    defences.push_back("CAPTCHA " + std::string(guard::captcha_provider_name(captcha->provider)) + ": the field " +
                       std::string(guard::captcha_token_field(captcha->provider)) + " verified at " + shown(captcha->url) +
                       (captcha->ca_file ? ", trusting only the certificates of " + shown(*captcha->ca_file)
                                         : std::string(", trusting the system's certificates")) +
                       ", with the secret of " + shown(captcha->secret_path) + " (passes the checks)");
    const std::string unreadable = captcha->ca_file ? platform::file_read_error(*captcha->ca_file) : std::string();
    if (!unreadable.empty())
      warnings.push_back("CAPTCHACA " + shown(*captcha->ca_file) + " cannot be read (" + unreadable +
                         "): until it can, every submission ends with \"Mail error\"");
  }
  out(defences.empty() ? "Defences: none\n" : "Defences:\n");
  for (const std::string& d : defences) out("  " + d + "\n");

  // Warnings: legal, but almost certainly not what the administrator meant.
  std::string error_template = config.error_template;
  if (std::size_t marker = find_nocase(error_template, "$err$"); marker != std::string::npos)
    error_template.erase(marker, 5);
  const std::pair<const char*, std::optional<TemplateText>> texts[] = {
      {"SUBJECT", config.subject},         {"RSUBJECT", config.reply_subject},
      {"SUCCEEDMSG", config.success_message}, {"MSGBODY", config.message_body},
      {"RMSGBODY", config.reply_body},     {"DFILEFORMAT", config.data_format},
      {"ERRTEMPLATE", split_references(error_template)}};
  for (const auto& [section, text] : texts) {
    if (!text) continue;
    for (const std::string& name : reference_names(*text)) {
      if (name == "systemdate" || name == "systemtime" || is_server_variable(name)) continue;
      bool declared = false;
      for (const FieldSpec* f : fields) declared = declared || equals_nocase(name + "=", f->key);
      if (!declared)
        warnings.push_back(std::string(section) + ": $" + shown(name) +
                           "$ matches no declared field, no special name and no web server variable");
    }
  }
  if (has_blank_around(config.sender))
    warnings.push_back("SENDER has blanks or line breaks around it: \"" + shown(config.sender) + "\"");
  if (has_blank_around(config.smtp_server))
    warnings.push_back("SMTPSERVER has blanks or line breaks around it: \"" + shown(config.smtp_server) +
                       "\" does not resolve");
  bool fatal = false;
  if (!send_to_keys.empty() && config.allowed_recipients.empty())
    every_request_fails("SENDTO field" + std::string(send_to_keys.find(',') == std::string::npos ? " " : "s ") +
                            send_to_keys + " but no address in a RECIPIENTS section",
                        "Mail error", "the address is not allowed");
  // (A declaration that does not parse may have been the SENDTO one.)
  if (send_to_keys.empty() && !all_declarations.empty() && fields.size() == all_declarations.size())
    every_request_fails("no SENDTO field", "Mail error", "No recepients");
  if (config.reply_subject && !config.reply_body)
    warnings.push_back("RSUBJECT without RMSGBODY: no automatic reply is sent");
  if (find_nocase(config.error_template, "$err$") == std::string::npos)
    warnings.push_back("ERRTEMPLATE without $err$: the error page is empty");
  if (config.helo && config.helo->find('.') == std::string::npos)
    warnings.push_back("HELONAME \"" + *config.helo +
                       "\" has no dot: mail servers that want a fully qualified name refuse it");
  // An automatic reply goes to an address that the visitor typed: without a limit anyone
  // can have it sent to anyone, as often as they post.
  if (replies && !config.limit)
    warnings.push_back("automatic replies without a LIMIT: anyone can have the reply mailed to any address, as "
                       "often as they post");
  for (const auto& [section, text] : {std::pair{"RSUBJECT", config.reply_subject}, std::pair{"RMSGBODY", config.reply_body}}) {
    if (!text || !replies) continue;
    for (const std::string& name : reference_names(*text)) {
      for (const FieldSpec* f : fields) {
        if (f->role == FieldRole::respond_to || !equals_nocase(name + "=", f->key)) continue;
        warnings.push_back(std::string(section) + ": $" + shown(name) +
                           "$ puts what a visitor typed into the automatic reply, which goes to an address the "
                           "visitor typed: a stranger's text mailed to a third party");
        break;
      }
    }
  }
  if (config.debug_allowed)
    warnings.push_back("DEBUG is on: any visitor can see the SMTP dialogue with the query string's debug switch; "
                       "remove it when the form goes live");
  // A data file under a template's name could be requested as a template of a visitor's
  // writing: Postlark never writes one, so every record would be lost.
  if (config.data_file && is_forbidden_write_name(*config.data_file)) {
    warnings.push_back("DFILE \"" + shown(*config.data_file) +
                       "\" ends in .tpl: Postlark never writes a file named like a template, so no record is written");
    fatal = true;
  }

  fatal = fatal || !faults.empty();
  warnings.insert(warnings.begin(), faults.begin(), faults.end());
  out(warnings.empty() ? "No warnings.\n" : "Warnings:\n");
  for (const std::string& w : warnings) out("  warning: " + w + "\n");
  return finish(fatal ? 2 : warnings.empty() ? 0 : 1);
}

// A multipart/form-data body of the form's fields and the files, as a browser writes it, with
// a boundary that none of them holds.
std::string multipart_body(const std::vector<FormField>& fields, const std::vector<UploadedFile>& files,
                           std::string& boundary) {
  auto quoted = [](std::string_view text) {
    // Browsers send '"' and line breaks in a name as escapes (HTML's form submission rules).
    std::string out;
    for (char c : text) out += c == '"' ? "%22" : c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
    return out;
  };
  for (int n = 0;; ++n) {
    boundary = "----postlark-render-" + std::to_string(n);
    bool clash = false;
    for (const FormField& f : fields) clash = clash || f.value.find(boundary) != std::string_view::npos;
    for (const UploadedFile& f : files) clash = clash || f.bytes.find(boundary) != std::string_view::npos;
    if (!clash) break;
  }
  std::string body;
  for (const FormField& f : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(f.name) + "\"\r\n\r\n" +
            std::string(f.value) + "\r\n";
  for (const UploadedFile& f : files)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(f.field) + "\"; filename=\"" +
            quoted(f.filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(f.bytes) + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

int render(const char* path, const std::string& form, const std::vector<std::string>& env,
           const std::vector<std::string>& uploads, bool debug) {
  // The files to upload: their bytes live here for the whole run.
  std::deque<std::string> file_bytes;
  std::vector<UploadedFile> files;
  for (const std::string& upload : uploads) {
    std::size_t eq = upload.find('=');
    std::ifstream in(eq == std::string::npos ? std::string() : upload.substr(eq + 1), std::ios::binary);
    if (eq == std::string::npos || eq == 0 || !in) {
      platform::write_stderr("postlark: --file needs FIELD=PATH of a readable file, not " + upload + "\n");
      return 2;
    }
    file_bytes.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files.push_back({upload.substr(0, eq), upload.substr(eq + 1), file_bytes.back()});
  }
  for (const std::string& assignment : env) {
    std::size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) {
      platform::write_stderr("postlark: --env needs NAME=VALUE, not " + assignment + "\n");
      return 2;
    }
    platform::set_env(assignment.substr(0, eq), assignment.substr(eq + 1));
  }
  // The request's own steps, from the query string on, with the template where the program
  // would be: a path below this folder as the query string names it, any other from its own
  // folder.
  const TemplateSite site = site_of(path);
  const std::string start_path = site.folder + "postlark", query = site.name;
  if (!loadable(path)) return finish(2);
  // The template's own folder is the forms folder of the run, whatever the shell's
  // POSTLARK_FORMS says: the paths it names are found beside it.
  platform::set_env("POSTLARK_FORMS", site.folder.empty() ? "." : site.folder);
  std::string body = form;
  if (!files.empty()) {
    // The --form fields become the text parts: they must read as a URL-encoded form.
    FormInput fields;
    try {
      fields.set_raw_body(form);
    } catch (const RequestEnded& ended) {
      platform::write_stderr("postlark: --form is not a URL-encoded form: " + ended.message + "\n");
      return 2;
    }
    std::string boundary;
    body = multipart_body(fields.fields(), files, boundary);
    if (!platform::get_env("CONTENT_TYPE")) platform::set_env("CONTENT_TYPE", "multipart/form-data; boundary=" + boundary);
  }
  if (!platform::get_env("REQUEST_METHOD")) platform::set_env("REQUEST_METHOD", "POST");
  if (!platform::get_env("CONTENT_LENGTH")) platform::set_env("CONTENT_LENGTH", std::to_string(body.size()));
  platform::set_env("QUERY_STRING", query + (debug ? "&debug" : ""));

  RenderLog log;
  HttpStatus answered = HttpStatus::ok;
  run_request(start_path.c_str(), RequestIo{&body, &log, &answered});
  // The debug page is what a successful request with the debug switch gives.
  const int status = answered == HttpStatus::ok || answered == HttpStatus::no_content ? 0 : 1;
  const std::string page = platform::take_stdout();
  out("--- SMTP (nothing was sent) ---\n");
  out(log.smtp.empty() ? "(no connection)\n" : log.smtp);
  out("--- data file ---\n");
  out(log.has_record ? log.data_record : "(no record)\n");
  out("--- page ---\n");
  out(page);
  return finish(status);
}

}  // namespace

int run_tool(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    out(std::string("postlark ") + VERSION + "\n");
    return finish(0);
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out(USAGE);
    return finish(0);
  }
  auto usage_error = [](const std::string& line) {
    platform::write_stderr("postlark: " + line + "\n" + std::string(USAGE));
    return 2;
  };
  if (args[0] == "--check") {
    if (args.size() == 2) return check(args[1]);
    return usage_error(args.size() < 2 ? "--check needs a TEMPLATE" : "unknown argument " + args[2]);
  }
  if (args[0] == "--render") {
    if (args.size() < 2) return usage_error("--render needs a TEMPLATE");
    std::string form;
    std::vector<std::string> env;
    std::vector<std::string> uploads;
    bool debug = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--form" && i + 1 < args.size()) form = args[++i];
      else if (args[i] == "--env" && i + 1 < args.size()) env.push_back(args[++i]);
      else if (args[i] == "--file" && i + 1 < args.size()) uploads.push_back(args[++i]);
      else if (args[i] == "--debug") debug = true;
      else if (args[i] == "--form" || args[i] == "--env" || args[i] == "--file") return usage_error(args[i] + " needs a value");
      else return usage_error("unknown argument " + args[i]);
    }
    return render(args[1].c_str(), form, env, uploads, debug);
  }
  return usage_error("unknown option " + args[0]);
}

}  // namespace postlark
