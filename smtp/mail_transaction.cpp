// The mail transaction: the main message to the SENDTO fields, one automatic reply to each
// RESPONDTO field, QUIT, then the data file record and the final page. Addresses come from
// the form: recipients must be listed in the template, and no CR or LF reaches a command.
#include <algorithm>
#include <string>
#include <vector>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "cgi/version.h"
#include "platform/platform.h"
#include "smtp/attachments.h"
#include "smtp/message_body.h"
#include "smtp/mime.h"
#include "smtp/ehlo.h"
#include "smtp/smtp_connection.h"
#include "smtp/submission.h"

namespace postlark {

namespace {

// The recipient list holds at most this many characters.
constexpr std::size_t MAX_RECIPIENT_LIST = 499;

bool has_line_break(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

void lower_in_place(std::string& value) {
  for (char& c : value) c = ascii_lower(c);
}

bool is_listed(const std::vector<std::string>& list, std::string_view value) {
  for (const std::string& address : list)
    if (equals_nocase(address, value)) return true;
  return false;
}

std::string rfc5322_date(const std::tm& t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto two = [](int n) { return std::string{static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)}; };
  return std::string(days[t.tm_wday % 7]) + ", " + two(t.tm_mday) + " " + months[t.tm_mon % 12] + " " +
         std::to_string(t.tm_year + 1900) + " " + two(t.tm_hour) + ":" + two(t.tm_min) + ":" + two(t.tm_sec) + " " +
         platform::zone_offset(t);
}

struct MessageText {
  std::string sender;
  std::string reply_to;
  std::string subject;
  std::string to;
  std::string body;
  bool automatic = false;
  const std::vector<Attachment>* attachments = nullptr;  ///< the main message's files
  const std::vector<std::string>* marks = nullptr;       ///< the content check's header lines
};

// The message text before its conversion for the wire: the header lines in their fixed order,
// then the MIME lines that let today's servers take 8-bit text and long lines intact. With
// files, the text is the first part of a multipart/mixed body, whose `boundary` is set: the
// files' parts follow it on the wire.
std::string format_message_text(const MessageText& m, const std::string& local_host,
                                 const std::optional<std::string>& charset_section, std::string& boundary) {
  const std::string charset = choose_charset(m.body, m.subject, charset_section ? *charset_section : "");
  const MimeBody body = encode_body(m.body);
  const bool mixed = m.attachments && !m.attachments->empty();
  if (mixed) boundary = mixed_boundary(platform::unique_token(), {body.text});
  std::string text = "From: " + m.sender + "\r\nSender: " + m.sender + "\r\nReply-To: " + m.reply_to +
                     " \r\nSubject: " + encode_subject(m.subject, charset) + "\r\nTo: " + m.to +
                     "\r\nX-Mailer: <Postlark " + VERSION + ">\r\n";
  text += "Date: " + rfc5322_date(platform::local_time_now()) + "\r\n";
  // The HELO name is the msg-id's right side: a domain name, or an address literal such as
  // "[192.0.2.1]" or "[IPv6:2001:db8::1]", which is a no-fold-literal of RFC 5322 3.6.4 as it
  // stands (its characters are dtext), so the host stays named as the server knows it.
  text += "Message-ID: <" + platform::unique_token() + ".postlark@" + local_host + ">\r\n";
  if (m.marks)
    for (const std::string& line : *m.marks) text += line + "\r\n";
  text += mixed ? mixed_headers(boundary) : mime_headers(charset, body);
  // RFC 3834: other automatic responders must not answer an automatic reply.
  if (m.automatic) text += "Auto-Submitted: auto-generated\r\n";
  text += "\r\n";
  if (mixed) {
    append_text_part(text, boundary, text_part_headers(charset, body), body.text);
    return text;
  }
  text += body.text;
  text += "\r\n";
  return text;
}

}  // namespace

void MailRequest::send_mail() {
  SmtpConnection smtp;
  smtp.render = render;
  smtp.limits = limits;
  Transcript transcript;

  // Everything that can end the request is checked and built before the first byte goes to
  // the mail server: a request either fails with nothing sent, or ends with the success page.
  // A failure after the mail went out would make the visitor send it again.
  prepare_message_body();

  // The form must not choose where mail goes: a SENDTO value is an alias's name or an
  // address that RECIPIENTS lists.
  auto alias_named = [&](std::string_view value) -> const Alias* {
    for (const Alias& a : config.alias_list)
      if (equals_nocase(a.name, value)) return &a;
    return nullptr;
  };
  // A field given several times (a checkbox group) names a recipient with each value.
  for (FieldSpec* f = fields; f; f = f->next) {
    if (f->role != FieldRole::send_to) continue;
    for (std::string_view value : f->values) {
      if (has_line_break(value) || alias_named(value) || is_listed(config.allowed_recipients, value)) continue;
      context->log.set_outcome("failed", static_cast<int>(HttpStatus::forbidden), "Mail error");
      context->log.set("field", std::string_view(f->key).substr(0, f->key.size() - 1));
      fail_with_text(HttpStatus::forbidden, "recipient", {{"key", f->key}});
    }
  }

  // An alias stands for its addresses in the commands and the message's lines, which only
  // the recipients see; a visitor sees its name, also where a server's reply names them.
  std::vector<std::string> recipient_values;
  std::string recipient_list;
  for (FieldSpec* f = fields; f; f = f->next) {
    if (f->role != FieldRole::send_to) continue;
    if (f->value) lower_in_place(*f->value);
    for (std::string_view value : f->values) {
      if (has_line_break(value)) continue;
      const Alias* alias = alias_named(value);
      std::vector<std::string> addresses;
      if (!alias) addresses.emplace_back(value);
      for (const std::string& address : alias ? alias->addresses : std::vector<std::string>()) {
        if (!is_plain_address(address)) continue;
        addresses.push_back(address);
        std::string lowered = address;
        lower_in_place(lowered);
        transcript.hide(lowered, alias->name);
      }
      for (std::string& address : addresses) {
        lower_in_place(address);
        recipient_list += " " + address + ",";
        recipient_values.push_back(std::move(address));
      }
    }
  }
  if (!recipient_list.empty()) recipient_list.pop_back();

  subject = single_line(substitute_variables(config.subject));
  if (recipient_list.size() > MAX_RECIPIENT_LIST)
    fail_with_text(HttpStatus::server_error, "too_many_recipients");
  if (recipient_list.empty())
    fail_with_text(HttpStatus::server_error, "no_recipients");

  // The automatic replies: the text once, the subject once (a '$' that a form value brought
  // in is never read as a reference), both with the reply addresses as the visitor typed them.
  std::optional<std::string> reply_text;
  std::optional<std::string> reply_subject_text;
  reply_fields.clear();
  if (config.reply_body) {
    reply_text = substitute_variables(*config.reply_body);
    // One visitor, one reply: a RESPONDTO field given several times answers its first
    // value that is not empty.
    for (FieldSpec* f = fields; f; f = f->next) {
      if (f->role != FieldRole::respond_to) continue;
      auto first = std::find_if(f->values.begin(), f->values.end(), [](std::string_view v) { return !v.empty(); });
      // An address that hands its mail to another host gets none: the reply would reach a
      // mailbox that the address does not show (a TYPE="EMAIL" field refuses it already).
      if (first == f->values.end() || !is_plain_address(*first) || is_routed_address(*first)) continue;
      f->address = std::string(*first);
      reply_fields.push_back(f);
    }
    if (!reply_fields.empty()) {
      reply_subject_text = single_line(config.reply_subject ? substitute_variables(*config.reply_subject) : subject);
    }
    for (FieldSpec* f : reply_fields) {
      lower_in_place(f->address);
      lower_in_place(*f->value);
    }
  }
  // REPLYTO: the main message is answered to one address, typically the visitor's.
  std::string main_reply_to = recipient_list;
  if (config.reply_to) {
    std::string address(trim_blanks(substitute_variables(*config.reply_to)));
    if (is_plain_address(address)) main_reply_to = address;
  }
  prepare_final_texts();

  // How to reach the server: the security mode, the credentials, the trusted certificates,
  // the HELO name; the template's faults in them end the request here, before any byte is sent.
  config.raise(ConfigStage::connection, *context);
  const SmtpSecurity security = *config.security;
  const std::optional<Credentials>& credentials = config.credentials;
  const std::optional<std::string>& ca_file = config.ca_file;

  // The files of the form go with the main message, never with an automatic reply.
  std::vector<Attachment> attachments;
  for (FieldSpec* f = fields; f; f = f->next)
    for (const UploadedFile* upload : f->uploads) attachments.push_back({file_base_name(upload->filename), upload->bytes});

  // The content check sees the main message as it will go out, with the envelope; what it
  // adds is in the message that goes out. (Its Date and Message-ID lines are made again then.)
  ContentMarks marks;
  if (check_content) {
    OutgoingMessage outgoing;
    outgoing.helo = smtp.known_local_name(config.helo);
    outgoing.sender = config.sender;
    outgoing.recipients = recipient_values;
    std::vector<Attachment> heads = attachments;
    for (Attachment& a : heads) a.bytes = a.bytes.substr(0, MAX_CHECKED_FILE_BYTES);
    std::string boundary;
    outgoing.text = to_crlf_text(format_message_text({config.sender, main_reply_to, subject, recipient_list, message_body,
                                                      false, &heads},
                                                     outgoing.helo ? *outgoing.helo : "localhost", config.charset, boundary));
    if (!boundary.empty()) append_attachment_parts(outgoing.text, boundary, heads);
    marks = check_content(outgoing);
  }

  if (before_connect) before_connect();

  if (smtp.smtp_connect(config.smtp_server, config.helo) != 0) {
    context->log.set("step", "connect");
    fail_with_text(HttpStatus::bad_gateway, "connect");
  }
  int messages = 0;  // the messages the server has taken
  // A failed handshake: the step and the reason in plain words; nothing was sent.
  auto fail_handshake = [&](const std::string& reason) {
    context->log.set("step", "TLS handshake");
    context->log.set("code", "none");
    context->log.set("tls_error", reason);
    context->log.set("messages", "0");
    fail_with_text(HttpStatus::bad_gateway, "tls",
                   {{"reason", html_escape(reason)}, {"dialogue", dialogue_in_page(transcript.shown_text())}});
  };
  std::string tls_error;
  if (security == SmtpSecurity::tls && smtp.start_tls(ca_file, tls_error) != 0) fail_handshake(tls_error);
  smtp.smtp_read_reply(transcript);

  // `shown` stands for the command in the transcript and a dry run when it holds a secret.
  auto command = [&](const std::string& text, std::optional<std::string_view> shown = std::nullopt) {
    smtp.smtp_send(text, shown);
    transcript.append(shown ? *shown : std::string_view(text));
    return smtp.smtp_read_reply(transcript);
  };
  // The message text and the end-of-data sequence go out in one write: a small second write
  // would wait for the server's delayed acknowledgement of the first. Only the sequence is
  // recorded, as a command; message texts never enter the transcript.
  auto send_text_and_end = [&](const MessageText& m) {
    static constexpr std::string_view END_OF_DATA = "\r\n.\r\n";
    std::string boundary;
    std::string wire = to_wire_text(format_message_text(m, smtp.local_host, config.charset, boundary));
    if (!boundary.empty() && !render) {
      // The files' parts are in wire form already. Their base64 goes out in pieces of about
      // 64 KiB written into one buffer, the last piece with the end-of-data sequence: the
      // message is never held whole beside the form's body, whose bytes the files are.
      AttachmentStream stream(std::move(wire), boundary, *m.attachments, END_OF_DATA);
      smtp.smtp_send_pieces([&stream] { return stream.next(); });
    } else {
      // A dry run shows each part's header lines and size, not its bytes.
      if (!boundary.empty()) {
        for (const Attachment& a : *m.attachments)
          wire += "\r\n--" + boundary + "\r\nContent-Type: " + std::string(content_type_for(a.filename)) +
                  "\r\nContent-Disposition: " + content_disposition(a.filename) +
                  "\r\nContent-Transfer-Encoding: base64\r\n\r\n(" + std::to_string(a.bytes.size()) +
                  " bytes in base64, not shown)";
        wire += "\r\n--" + boundary + "--\r\n";
      }
      wire += END_OF_DATA;
      smtp.smtp_send(wire);
    }
    transcript.append(END_OF_DATA);
    return smtp.smtp_read_reply(transcript);
  };
  // Server replies are outside text: escaped wherever the transcript stands in a page. The
  // log names the step and the reply code (none when no reply came). The page shows the
  // dialogue up to the refusal; the QUIT that ends it comes after (RFC 5321 3.8), but not
  // behind a 421: that server is closing the channel itself.
  // `key` names the page's texts: "refused_helo" for the refusal of HELO.
  auto fail_reply = [&](std::string_view step, int code, std::string_view key) {
    context->log.set("step", step);
    context->log.set("code", code > 0 ? std::to_string(code) : "none");
    context->log.set("messages", std::to_string(messages));
    const std::string dialogue = dialogue_in_page(transcript.shown_text());
    if (code != 421) smtp.quit_after_refusal(transcript);
    fail_with_text(HttpStatus::bad_gateway, key, {{"dialogue", dialogue}});
  };

  int code = 0;
  if (security == SmtpSecurity::none) {
    code = command("HELO " + smtp.local_host + "\r\n");
    if (code != 250)
      fail_reply("HELO", code, "refused_helo");
  } else {
    auto ehlo = [&] {
      code = command("EHLO " + smtp.local_host + "\r\n");
      if (code != 250)
        fail_reply("EHLO", code, "refused_ehlo");
      return parse_ehlo(smtp.last_reply());
    };
    EhloExtensions extensions = ehlo();
    if (security == SmtpSecurity::starttls) {
      // Nothing goes in the clear: without STARTTLS the dialogue ends here.
      code = extensions.starttls ? command("STARTTLS\r\n") : 0;
      if (code != 220)
        fail_reply("STARTTLS", code, "refused_starttls");
      if (smtp.start_tls(ca_file, tls_error) != 0) fail_handshake(tls_error);
      extensions = ehlo();
    }
    if (credentials) {
      // A server may quote what it refuses: every form of the secret that goes on the wire,
      // and the password itself, is hidden wherever the dialogue is shown.
      transcript.hide_secret(auth_plain_response(*credentials));
      transcript.hide_secret(base64_encode(credentials->user));
      transcript.hide_secret(base64_encode(credentials->password));
      transcript.hide_secret(credentials->password);
      // The secret goes on the wire only: the transcript and a dry run show the mechanism.
      if (extensions.auth_plain) {
        code = command("AUTH PLAIN " + auth_plain_response(*credentials) + "\r\n", "AUTH PLAIN ****\r\n");
      } else if (extensions.auth_login) {
        code = command("AUTH LOGIN\r\n", "AUTH LOGIN ****\r\n");
        for (const std::string* secret : {&credentials->user, &credentials->password}) {
          if (code != 334) break;
          code = command(base64_encode(*secret) + "\r\n", "");
        }
      } else {
        code = 0;  // neither mechanism offered
      }
      if (code != 235)
        fail_reply("AUTH", code, "refused_auth");
    }
  }
  code = command("MAIL FROM:<" + config.sender + ">\r\n");
  if (code != 250)
    fail_reply("MAIL FROM", code, "refused_mail_from");
  for (const std::string& value : recipient_values) command("RCPT TO:<" + value + ">\r\n");

  // A message the server did not take must not end with the success page.
  code = command("DATA\r\n");
  if (code != 354)
    fail_reply("DATA", code, "refused_data");
  code = send_text_and_end({config.sender, main_reply_to, marks.subject_prefix + subject, recipient_list, message_body,
                            false, &attachments, &marks.header_lines});
  if (code != 250)
    fail_reply("end of data", code, "refused_end_of_data");
  ++messages;
  main_message_sent = true;

  // The main message has been taken: from here on the visitor gets the success page and the
  // record is written, whatever happens to the automatic replies. A failure page now would
  // make the visitor send the form again, and the message would arrive twice. A reply that
  // does not go out is counted in the log line instead.
  std::size_t replies_failed = 0;
  for (FieldSpec* f : reply_fields) {
    if (smtp.out_of_time() || smtp.broken()) {
      ++replies_failed;
      continue;
    }
    if (command("MAIL FROM:<" + config.sender + ">\r\n") == 250 && command("RCPT TO:<" + f->address + ">\r\n") / 100 == 2 &&
        command("DATA\r\n") == 354 &&
        send_text_and_end({config.sender, config.sender, *reply_subject_text, f->address, *reply_text, true}) == 250) {
      ++messages;
      continue;
    }
    ++replies_failed;
    // A refused step leaves the transaction open: RSET clears it for the next reply.
    if (!smtp.out_of_time() && !smtp.broken()) command("RSET\r\n");
  }
  if (!smtp.out_of_time() && !smtp.broken()) command("QUIT\r\n");
  smtp.end_tls();
  context->log.set_outcome("sent", static_cast<int>(HttpStatus::ok), debug == 1 ? "debug" : "");
  context->log.set("messages", std::to_string(messages));
  if (smtp.out_of_time()) context->log.set("smtp", "out of time");
  if (replies_failed > 0) context->log.set("replies_failed", std::to_string(replies_failed));
  if (config.data_file) append_data_file();
  if (debug == 1) end_with_transcript(transcript.shown_text());
  send_success_page();
}

}  // namespace postlark
