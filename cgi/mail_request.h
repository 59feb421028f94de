// The records of one request: the request itself (`MailRequest`, which carries the template's
// sections, the form and the field list through every step) and one declared field (`FieldSpec`).
// Its operations are defined beside the step they belong to, in template/ and smtp/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cgi/form_input.h"
#include "cgi/request_context.h"
#include "cgi/template_config.h"
#include "cgi/text.h"
#include "cgi/time_limits.h"

namespace postlark {

/// The capacity of every substituted text and of the error page, with its terminator:
/// at most 15359 characters.
constexpr std::size_t MAX_TEXT = 15360;

constexpr std::int32_t FIELD_INT = 1;
constexpr std::int32_t FIELD_TEXT = 2;
constexpr std::int32_t FIELD_EMAIL = 3;

/// What a declared field is for; a declaration has one role at most.
enum class FieldRole {
  text,        ///< a value that texts may show, nothing more
  send_to,     ///< SENDTO: the value is a recipient of the message
  respond_to,  ///< RESPONDTO: the value receives the automatic reply
  honeypot,    ///< HONEYPOT: people leave it empty, bots fill or drop it
  file,        ///< FILE: a file input of a multipart form
};

/// One declared field of the form; a node of the singly linked field list.
struct FieldSpec {
  std::string key;                              ///< the NAME value followed by '='
  std::optional<std::string> required_message;  ///< set exactly when the field is required
  std::optional<std::string> value;             ///< the form's values joined by ", ", set by validation
  std::vector<std::string_view> values;         ///< every value the form gave it, in order (views into the form)
  std::string address;                          ///< RESPONDTO: where its automatic reply goes
  std::optional<std::string> type_message;      ///< set exactly when the declaration has TYPE
  std::optional<std::string> compute_message;   ///< set with `compute_expr`; never read later
  std::optional<std::string> compute_expr;      ///< the COMPUTE expression; never read later
  bool required = false;
  FieldRole role = FieldRole::text;
  std::optional<std::size_t> max_size;          ///< MAXSIZE: the most bytes a file of it may have
  std::vector<std::string> types;               ///< TYPES: the file name extensions allowed, small letters
  std::optional<std::string> max_size_message;  ///< set with `max_size`
  std::optional<std::string> types_message;     ///< set with `types`
  std::vector<const UploadedFile*> uploads;     ///< the files that came in the field
  bool too_large = false;   ///< a file over MAXSIZE
  bool wrong_type = false;  ///< a file whose extension TYPES does not list
  bool missing = false;     ///< a required field that is absent or empty
  std::int32_t type = FIELD_TEXT;
  bool type_invalid = false;
  FieldSpec* next = nullptr;
};

/// Where a substituted text goes: into a page (outside values HTML-escaped), into a mail text
/// (values as they are), into a data file record (values with every CR and LF made a
/// blank, so that one submission is one record line), or into a URL (every substituted
/// value percent-encoded but for the unreserved characters of RFC 3986).
enum class TextUse { page, mail, record, url };

/// The aliases of an ALIASES section, one a line: "name = address, address" (blanks around
/// the parts ignored; addresses separated by commas, semicolons or blanks). Lines without
/// '=' or without a name are passed over.
std::vector<Alias> parse_aliases(std::string_view section);

/// The most aliases an ALIASES section may hold.
constexpr std::size_t MAX_ALIASES = 100;

/// The declarations of a FORMDATA section: the texts between each '<' (with any '>' right
/// behind it passed over) and the next '>' or the end of the section.
std::vector<std::string_view> split_declarations(std::string_view section);

/// The template's text up to its first zero byte, read from the file at `path`; nothing
/// when it cannot be read. The path is not checked: that is the loader's.
std::optional<std::string> read_template_file(const std::string& path);

/// The text of the section between the first `open_tag` and the first `close_tag` of
/// `text` (tags found in any case), or nothing when either is missing or the closing tag
/// stands in front of the end of the opening one.
std::optional<std::string_view> find_section(std::string_view text, std::string_view open_tag,
                                             std::string_view close_tag);

/// True when `keyword` stands in `declaration` directly behind a blank or a line feed, in
/// any case: the only places where the declaration parser sees REQUIRED, SENDTO, RESPONDTO.
bool has_keyword(std::string_view declaration, std::string_view keyword);

/// The addresses of a RECIPIENTS section: the texts between commas, semicolons, blanks and
/// line breaks.
std::vector<std::string_view> recipient_addresses(std::string_view list);

/// True when a REDIRECT text starts as a usable address: "https://" or "http://" and more, or
/// a path of this site ("/", but not "//" or "/\", which lead to other sites).
bool redirect_start_usable(std::string_view url);
/// `redirect_start_usable`, and no byte outside '!' to '~': an address a Location line may hold.
bool redirect_usable(std::string_view url);

/// What a dry run (the administrator's --render) collects instead of sending and writing.
struct RenderLog {
  std::string smtp;         ///< every command and message text as it would go on the wire
  std::string data_record;  ///< the record that would be appended, with its file's name
  bool has_record = false;
};

/// Of each uploaded file, at most this many bytes go into the message that is checked before
/// the connection: a check looks at the files' types and names, and a file of 25 MiB is not
/// worth its time.
constexpr std::size_t MAX_CHECKED_FILE_BYTES = 48 * 1024;

/// The main message as it would go out, for a check of its content before the connection.
struct OutgoingMessage {
  std::string text;                   ///< its header lines and body, every line end CR LF; of
                                      ///< each file its first MAX_CHECKED_FILE_BYTES bytes
  std::optional<std::string> helo;    ///< the HELO name, when it is known before connecting
  std::string sender;                 ///< MAIL FROM
  std::vector<std::string> recipients;  ///< RCPT TO, each
};

/// What a check of the content adds to the main message.
struct ContentMarks {
  std::vector<std::string> header_lines;  ///< "X-Spam: Yes", each without its line end
  std::string subject_prefix;             ///< put in front of the subject ("[SPAM] ")
};

/// The record of one request, from the form read to the final page.
class MailRequest {
 public:
  /// A request on `form`: one already read (the administrator's tool, tests), or an empty
  /// one that the request's order reads once the template's head is known.
  explicit MailRequest(FormInput form);
  // One request, one record: the field list and the views into the form point into it.
  MailRequest(const MailRequest&) = delete;
  MailRequest& operator=(const MailRequest&) = delete;

  // --- Sections (template/sections.cpp) ---
  /// Ends the request at a fault of the template's sections (a required one missing, too
  /// many aliases): the first step after the form is read.
  void check_sections();
  /// Parses FORMDATA's declarations and checks every field; the error page is left to
  /// `finish_validation`, so that the defences come in between.
  void read_form_data();
  /// Sends the error page when a check failed.
  void finish_validation();
  /// Adds a failed check that is no field's (the link rule) to the error page's list.
  void add_form_error(std::string message);
  /// The answer to a tripped honeypot: the success page and nothing else, as if sent.
  void answer_as_if_sent();
  /// Sets `debug` from the query string's switch (`requested`) and the template's DEBUG
  /// section: 1 only when both say so.
  void apply_debug_switch(bool requested);

  // --- Field declarations (template/declarations.cpp) ---
  void parse_form_fields(std::string_view section);
  void parse_field_name(std::string_view declaration, FieldSpec& record);
  void parse_required(std::string_view declaration, FieldSpec& record);
  /// The fixed text `key` of a field's check, in the request's language, naming the field.
  std::string field_text(std::string_view key, const FieldSpec& record) const;
  void parse_type(std::string_view declaration, FieldSpec& record);
  void parse_sendto(std::string_view declaration, FieldSpec& record);
  void parse_respondto(std::string_view declaration, FieldSpec& record);
  void parse_compute(std::string_view declaration, FieldSpec& record);
  void parse_honeypot(std::string_view declaration, FieldSpec& record);
  void parse_file(std::string_view declaration, FieldSpec& record);

  // --- Validation and the error page (template/validation.cpp) ---
  /// The values of every declared field and their checks, without the error page.
  void check_fields();
  void check_required(FieldSpec& record);
  void check_type(FieldSpec& record);
  /// A FILE field: its files from the form, their names as its value, REQUIRED, MAXSIZE, TYPES.
  void check_file(FieldSpec& record);
  /// Sends the error page of ERRTEMPLATE with every failed check in its $err$ list (status
  /// 400); the log line's outcome is `outcome`.
  [[noreturn]] void send_error_page(std::string_view error_template, std::string_view outcome = "invalid");

  // --- Substitution (template/substitution.cpp) ---
  /// `text` with its $name$ references replaced; a result of MAX_TEXT characters or more ends
  /// the request with the "Mail send error" page. Values go HTML-escaped into a page.
  std::string substitute_variables(const TemplateText& text, TextUse use = TextUse::mail);
  /// `substitute_variables` on a text cut at this call (the error page, made of several).
  std::string substitute_variables(std::string_view text, TextUse use = TextUse::mail);

  // --- Data file and success page (template/data_file.cpp) ---
  /// Builds the data file record (when DFILE is given) and the success page (unless the
  /// debug page replaces it) into `data_record` and `success_page`. DFILE without
  /// DFILEFORMAT ends with the "Error writing to file" page, a text over its limit with
  /// the "Mail send error" page; the mail transaction calls it before it connects.
  void prepare_final_texts();
  /// Appends the record to DFILE; 1 when written, 0 when the file cannot be opened or its
  /// name is one that Postlark never writes (a template's).
  int append_data_file();
  /// The substituted REDIRECT, when there is one; a result that is no usable address ends
  /// the request with "Mail error".
  std::optional<std::string> build_redirect();
  /// Writes the success: the page, the redirect or the JSON answer.
  void send_success_page();

  // --- Mail (smtp/message_body.cpp, smtp/mail_transaction.cpp) ---
  void prepare_message_body();
  /// Checks the recipients and the mail server's settings and builds every text (the list
  /// of replies, `reply_fields`, too), runs `before_connect`, then the mail dialogue, the
  /// data file record and the final page.
  void send_mail();

  std::int32_t debug = 0;
  std::int32_t has_errors = 0;
  /// The template, read once: every section's text and value. The steps only read it.
  TemplateConfig config;
  // The texts built from it for this request.
  std::string subject;                      ///< SUBJECT substituted, on one line
  std::string message_body;                 ///< MSGBODY substituted
  std::vector<std::string> form_errors;      ///< failed checks that are no field's, for the error page
  std::vector<FieldSpec*> reply_fields;      ///< the RESPONDTO fields that get the automatic reply
  bool main_message_sent = false;            ///< the mail server has taken the main message
  /// Runs when every text is built and nothing has gone to the mail server yet: the last
  /// moment a request can end, or drop replies, without a trace at the mail server.
  std::function<void()> before_connect;
  /// Runs when every text is built, before `before_connect`: checks the main message as it
  /// would go out, and may end the request; the marks it gives go into the message sent.
  std::function<ContentMarks(const OutgoingMessage&)> check_content;
  FormInput form;
  FieldSpec* fields = nullptr;

  std::optional<std::string> data_record;   ///< the record as it will be appended, with its "\n"
  std::optional<std::string> success_page;  ///< the substituted SUCCEEDMSG, escaped for the page
  std::optional<std::string> redirect_url;  ///< the substituted REDIRECT, checked

  /// When set, the mail transaction and the data file write into this log, not to the world.
  RenderLog* render = nullptr;
  /// How long the body and the mail server may take.
  TimeLimits limits;
  /// The request's context (the answer's format and header lines, the failure hook, the
  /// log): the request's order's, or the record's own.
  RequestContext* context = &own_context_;

  /// The nodes with the key `key` (compared in any case), in list order; the index is made
  /// once after the declarations are parsed, so that the texts' references do not each walk
  /// the list.
  const std::vector<const FieldSpec*>* nodes_of(std::string_view key);

 private:
  RequestContext own_context_;
  std::deque<FieldSpec> field_storage_;  // owns every node; the list runs through `next`
  std::unordered_map<std::string_view, std::vector<const FieldSpec*>, NocaseHash, NocaseEqual> nodes_by_key_;
  bool indexed_ = false;
  FieldSpec& new_field();
};

}  // namespace postlark
