#include "app/request.h"

#include <algorithm>

#include "app/read_template.h"
#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "guard/captcha.h"
#include "guard/guard.h"
#include "guard/limits.h"
#include "guard/pow.h"
#include "guard/spam_check.h"
#include "platform/platform.h"

namespace postlark {

namespace {
// A template path longer than this is cut in the log line.
constexpr std::size_t MAX_LOGGED_PATH = 256;
}  // namespace

std::optional<std::string> program_directory(std::string_view start_path) {
  std::size_t at = find_nocase(start_path, "postlark.exe");
  std::string dir;
  if (at != std::string_view::npos) {
    dir = std::string(start_path.substr(0, at));
  } else {
    std::size_t sep = start_path.find_last_of("/\\");
    if (sep == std::string_view::npos) return std::nullopt;
    dir = std::string(start_path.substr(0, sep + 1));
  }
  if (dir.size() > MAX_DIRECTORY) return std::nullopt;
  return dir;
}

bool read_and_guard(MailRequest& request) {
  request.check_sections();
  request.read_form_data();
  // A bot that filled the hidden field learns nothing: it gets what a person would get.
  if (guard::honeypot_tripped(request.fields)) {
    request.answer_as_if_sent();
    return false;
  }
  // MAXLINKS, LIMIT and STATEFILE must work before the field checks' error page is shown.
  request.config.raise(ConfigStage::defences, *request.context);
  if (const std::optional<std::size_t>& most = request.config.link_limit) {
    std::size_t links = 0;
    FormField field;
    for (std::size_t pos = 0; request.form.next_field(pos, field);)
      links += guard::count_links(field.name) + guard::count_links(field.value);
    if (links > *most) {
      request.add_form_error(request.context->texts.text("links", {{"count", std::to_string(*most)}}));
      request.context->log.set("links", std::to_string(links));
    }
  }
  // POW: the altcha widget's payload, judged with the field checks' failures known.
  guard::check_proof_of_work(request);
  request.finish_validation();
  return true;
}

std::vector<std::string> query_pieces(std::string_view query) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    if (end > start) pieces.emplace_back(query.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool challenge_asked(const std::vector<std::string>& pieces) {
  return std::find(pieces.begin() + std::min<std::size_t>(pieces.size(), 1), pieces.end(), "challenge") != pieces.end();
}

bool debug_switch(const std::vector<std::string>& pieces) {
  return pieces.size() >= 2 && find_nocase(pieces[1], "debug") != std::string_view::npos;
}

namespace {

// The origin of the site that the web server serves this request for: its scheme and the
// Host the browser asked for; empty without HTTP_HOST.
std::string own_origin() {
  const char* host = platform::get_env("HTTP_HOST");
  if (!host || !*host) return {};
  const char* https = platform::get_env("HTTPS");
  const char* scheme = platform::get_env("REQUEST_SCHEME");
  const bool secure = (https && *https && !equals_nocase(https, "off")) || (scheme && equals_nocase(scheme, "https"));
  return (secure ? "https://" : "http://") + std::string(host);
}

// ORIGINS: the sites whose scripts may post this form and read the answer. The template is
// read before the form, so that every answer (a failure of the form too) carries the
// permission, and a preflight gets its answer. MAXUPLOAD must work then too: the body's
// limit must be known before the body is read.
void template_head(RequestContext& context, const TemplateConfig& config, std::string_view method) {
  config.raise(ConfigStage::head, context);
  if (!config.origins) return;
  const char* origin = platform::get_env("HTTP_ORIGIN");
  const bool listed = origin && origin_listed(config.origin_list, origin);
  if (listed) allow_origin(context, origin);
  auto refuse = [] {
    fail_with_text(HttpStatus::forbidden, "origin");
  };
  if (method == "OPTIONS") {
    if (listed) answer_preflight();
    refuse();
  }
  // A page of the site itself posts with its own origin (browsers send Origin with every
  // POST): that one is never another site's.
  if (method == "POST" && origin && !listed && !equals_nocase(origin, own_origin())) refuse();
}

}  // namespace

namespace {

// The request's order, up to its success page; a step that ends it throws its answer.
void serve(RequestContext& context, const char* start_path, const RequestIo& io) {
  const char* query = platform::get_env("QUERY_STRING");
  const bool query_usable = query && std::string_view(query).size() <= MAX_QUERY;
  std::vector<std::string> pieces = query_usable ? query_pieces(query) : std::vector<std::string>{};
  // Every request that a web server starts ends with one log line, whichever page it gets.
  const char* method = platform::get_env("REQUEST_METHOD");
  if (method && !io.render) {
    const char* remote = platform::get_env("REMOTE_ADDR");
    std::string_view shown = pieces.empty() ? std::string_view() : std::string_view(pieces[0]);
    context.log.begin(shown.substr(0, MAX_LOGGED_PATH), remote ? remote : "");
  }
  if (method) {
    // A script that posts with fetch() may ask for answers it can read: JSON.
    const char* accept = platform::get_env("HTTP_ACCEPT");
    if (accept && accepts_json(accept)) context.format = AnswerFormat::json;
  }

  // The forms folder: POSTLARK_FORMS, a variable of the web server's own configuration (a
  // visitor's headers only ever become HTTP_* variables), else the program's folder. Every
  // template, and every path a template names, is found there. A forms folder that cannot be
  // entered loads no template; a program folder that cannot be is not an error: the request
  // runs where it was started.
  bool in_forms = true;
  if (const char* forms = platform::get_env("POSTLARK_FORMS"); forms && *forms) {
    in_forms = std::string_view(forms).size() <= MAX_DIRECTORY && platform::set_current_directory(forms);
    if (!in_forms) context.log.set("forms_error", "cannot change to the forms folder " + std::string(forms).substr(0, MAX_DIRECTORY));
  } else if (auto dir = program_directory(start_path ? start_path : ""); dir && !dir->empty()) {
    platform::set_current_directory(*dir);
  }
  MailRequest request{FormInput()};
  request.context = &context;
  request.render = io.render;
  request.limits = io.limits;
  // The template is read once, here; a request that is not a proper POST is still answered
  // as such first, and one whose template cannot be loaded gets its page after the form.
  // (No name is no template's name: nothing is opened then.)
  request.config =
      read_template(in_forms && method && query_usable && !pieces.empty() ? pieces[0] : std::string());
  // The whole text is the tool's, for its line numbers: a request keeps only the sections.
  request.config.text = std::string();
  const bool loaded = request.config.loaded;
  if (loaded) {
    // Every page from here on is in the template's language and layout; one that cannot be
    // used leaves the built-in one, and the log line says why.
    context.texts = request.config.page_texts;
    context.layout = request.config.page_layout;
    if (!request.config.layout_error.empty()) context.log.set("layout_error", request.config.layout_error);
    if (!request.config.language_error.empty()) context.log.set("language_error", request.config.language_error);
    template_head(context, request.config, method);
    // The altcha widget fetches its challenge with a GET of the form's own address and
    // "&challenge", before any body. A template without POW has no challenge to give: to it
    // this is a GET like any other (the wrong-method page). A POST is a submission, whatever
    // its query string says.
    if (request.config.pow && std::string_view(method) == "GET" && challenge_asked(pieces))
      guard::answer_challenge(request.config, context);
  }
  request.form.read_form("POST", loaded ? request.config.upload_limit : MAX_BODY, io.body, io.limits.body_ms);
  request.config.raise(ConfigStage::load, context);
  // From here on the pages are the template's: they name its CHARSET (the request's own
  // pages above, the intake's and the loading failure, are UTF-8).
  context.use_page_charset(request.config.charset);

  if (!read_and_guard(request)) return;
  // The transcript shows the mail server and every address: only a template that says so
  // lets a visitor's query string ask for it.
  request.apply_debug_switch(debug_switch(pieces));
  // The limit and the reply throttle count a submission only once nothing can end it
  // before its mail goes out.
  request.before_connect = [&request] { guard::enforce_limits(request); };
  // CAPTCHA asks the service about the form's token after every other defence, the last step
  // before the connection (a count the limit took is taken back when it refuses); a dry run
  // asks no one.
  if (request.config.captcha_check && !io.render)
    request.before_connect = [&request] {
      guard::enforce_limits(request);
      guard::check_captcha(request);
    };
  // SPAMCHECK asks rspamd about the message once it is built; a dry run asks no one.
  if (request.config.spam_checker && !io.render)
    request.check_content = [&request](const OutgoingMessage& message) { return guard::check_content(request, message); };
  try {
    request.send_mail();
  } catch (const RequestEnded& ended) {
    // The step to undo reads the request, which ends with this function: it runs here. The
    // debug page is a success: the mail went out, nothing is to be undone.
    if (!ended.transcript) context.run_failure_hook();
    throw;
  }
}

}  // namespace

int run_request(const char* start_path, const RequestIo& io) {
  // Everything this request has decided about its answer, and its log line.
  RequestContext context;
  HttpStatus status = HttpStatus::ok;
  try {
    serve(context, start_path, io);
  } catch (const RequestEnded& ended) {
    // Nothing half-written goes out in front of the answer.
    platform::take_stdout();
    if (ended.prompt) {
      platform::write_stdout(ended.message);
      return 0;
    }
    write_answer(context, ended);
    if (ended.preflight) context.log.set_outcome("preflight", static_cast<int>(HttpStatus::no_content));
    else if (context.log.outcome().empty())
      context.log.set_outcome("failed", static_cast<int>(ended.status), ended.title ? *ended.title : std::string());
    status = ended.status;
  }
  context.log.finish();
  if (io.answered) *io.answered = status;
  return 0;
}

}  // namespace postlark
