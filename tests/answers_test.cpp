// What today's sites ask of a form's answer, through the built program as a process: the
// redirect after the success, JSON answers for fetch() with their CORS permissions, recipient
// aliases that no visitor sees, and the Reply-To of the visitor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

const std::string FORM = "name=Ann&email=ann%40ok.test&message=Hello&to=owner%40ok.test";

// `sections` stand first: the first of two sections of one name counts.
std::string answer_template(const std::string& server, const std::string& sections) {
  return sections + "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n" +
         "<SUBJECT>Message from $name$</SUBJECT>\n<MSGBODY>$name$ wrote:\n$message$\n</MSGBODY>\n"
         "<SUCCEEDMSG>Thank you, $name$. Sent to $to$.</SUCCEEDMSG>\n<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>\n"
         "<FORMDATA>\n<NAME=\"name\" REQUIRED REQUIREDERR=\"Please tell us your name.\">\n"
         "<NAME=\"email\" TYPE=\"EMAIL\" TYPEERR=\"Please check your address.\">\n<NAME=\"message\">\n"
         "<NAME=\"to\" SENDTO>\n<NAME=\"website\" HONEYPOT>\n</FORMDATA>\n";
}

struct Answered {
  ProcessResult result;
  int connections = 0;
  std::vector<std::string> commands;
  std::vector<std::string> messages;
};

// One request with a mail server of its own (or, with `script`, one that plays it).
Answered answer(const std::string& sections, const std::string& form, Env env = {},
                std::vector<PeerStep> script = {}, const std::string& query = "contact.tpl") {
  Site site;
  SmtpPeer peer = script.empty() ? SmtpPeer() : SmtpPeer(std::move(script));
  site.write("contact.tpl", answer_template(peer.server(), sections));
  Answered a;
  a.result = site.post(query, form, env);
  peer.finish(1);
  a.connections = peer.connections();
  a.commands = peer.commands();
  a.messages = peer.messages();
  return a;
}

// The head of an answer (up to the blank line) and what follows it.
std::string head_of(const std::string& out) { return out.substr(0, out.find("\r\n\r\n") + 2); }
std::string body_of(const std::string& out) {
  std::size_t end = out.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : out.substr(end + 4);
}
bool has_line(const std::string& out, const std::string& line) {
  return ("\r\n" + head_of(out)).find("\r\n" + line + "\r\n") != std::string::npos;
}

const Env WANTS_JSON = {{"HTTP_ACCEPT", "application/json"}};

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// --- The redirect ---------------------------------------------------------------------------

TEST(AnswerRedirect, TheLocationCarriesEveryValuePercentEncoded) {
  struct Case {
    const char* section;
    std::string name;  // as the form sends it, URL-encoded
    std::string location;
  } cases[] = {
      {"https://www.example.com/thanks?name=$name$", "Ann+%26+Bo%2FCy", "https://www.example.com/thanks?name=Ann%20%26%20Bo%2FCy"},
      {"https://www.example.com/thanks?name=$name$", "Zo%C3%AB", "https://www.example.com/thanks?name=Zo%C3%AB"},
      {"https://www.example.com/thanks?name=$name$", "Ann%0D%0ALocation%3A+http%3A%2F%2Fevil.test",
       "https://www.example.com/thanks?name=Ann%0D%0ALocation%3A%20http%3A%2F%2Fevil.test"},
      {"https://www.example.com/thanks?name=$name$", "a-b.c_d~e%25", "https://www.example.com/thanks?name=a-b.c_d~e%25"},
      {"\n /thanks/$name$.html \n", "%2F%2Fevil.test", "/thanks/%2F%2Fevil.test.html"},
      {"HTTP://example.com/", "Ann", "HTTP://example.com/"},
      {"/", "Ann", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section + (" with " + c.name));
    Answered a = answer(std::string("<REDIRECT>") + c.section + "</REDIRECT>\n",
                        "name=" + c.name + "&email=ann%40ok.test&to=owner%40ok.test&website=");
    EXPECT_EQ(head_of(a.result.out), "Status: 303 See Other\r\nLocation: " + c.location + "\r\n" + HTML_TYPE + "\r\n");
    EXPECT_EQ(body_of(a.result.out), program_page_start("See Other") + "<a href=\"" + html_escape(c.location) + "\">" +
                                         html_escape(c.location) + "</a>" + PAGE_END);
    EXPECT_EQ(a.messages.size(), 1u);
  }
}

TEST(AnswerRedirect, AnAddressThatIsNotUsableEndsBeforeAnythingIsSent) {
  for (const char* section : {"thanks.html", "//evil.test/x", "/\\evil.test", "javascript:alert(1)", "ftp://example.com/",
                              "https://www.example.com/a b", "$url$", "", "https://", "/thanks\x01"}) {
    SCOPED_TRACE(section);
    Answered a = answer(std::string("<REDIRECT>") + section + "</REDIRECT>\n",
                        FORM + "&url=https%3A%2F%2Fevil.test&website=");
    EXPECT_EQ(a.result.out, failure_page(500, "Mail error",
                                         "The &lt;redirect&gt; section of the template file is not a usable address"));
    EXPECT_EQ(a.connections, 0);
  }
}

TEST(AnswerRedirect, TheDebugPageAndAJsonAnswerTakeItsPlaceAndAHoneypotGetsIt) {
  const std::string sections = "<REDIRECT>/thanks.html</REDIRECT>\n<DEBUG>on</DEBUG>\n";
  Answered debug = answer(sections, FORM + "&website=", {}, {}, "contact.tpl&debug");
  EXPECT_NE(debug.result.out.find("<h1>rfc821 mail transaction process</h1>\r\n<pre>"), std::string::npos);
  EXPECT_EQ(debug.result.out.find("Location:"), std::string::npos);

  Answered json = answer(sections, FORM + "&website=", WANTS_JSON);
  EXPECT_EQ(json.result.out, "Status: 200 OK\r\nContent-type: application/json\r\n\r\n{\"ok\":true}");

  // A bot is sent where a person would be sent.
  Answered trap = answer(sections, FORM + "&website=spam");
  EXPECT_TRUE(has_line(trap.result.out, "Location: /thanks.html")) << trap.result.out;
  EXPECT_EQ(trap.connections, 0);
}

// --- JSON answers ---------------------------------------------------------------------------

struct Json {
  int status = 0;
  std::string content_type;
  std::optional<JsonValue> value;
  std::string body;
};

Json json_answer(const ProcessResult& r) {
  Json j;
  std::string head = head_of(r.out);
  if (head.rfind("Status: ", 0) == 0) j.status = std::atoi(head.c_str() + 8);
  std::size_t type = head.find("Content-type: ");
  if (type != std::string::npos) j.content_type = head.substr(type + 14, head.find("\r\n", type) - type - 14);
  j.body = body_of(r.out);
  j.value = parse_json(j.body);
  return j;
}

std::string text_of(const JsonValue& object, const char* key) {
  const JsonValue* v = object.get(key);
  return v && v->is_string() ? v->as_string() : "(no " + std::string(key) + ")";
}

TEST(AnswerJson, EveryOutcomeAnswersValidJsonWithThePagesStatus) {
  const std::string socket_error =
      "An error occured while establishing a socketconnection. Possible reasons include A usable winsock.dll "
      "could not be found. Your winsock.dll does not support 1.1 (It should unless you are using a very old "
      "version. Program could not resolve your hostname Could not connet to the mail server (most likely "
      "problem) Your settings in the <SMTPSERVER> tag is incorrect";
  struct Case {
    const char* what;
    std::string sections;
    std::string form;
    Env env;
    int status;
    bool ok;
    std::string title;
    std::string message;  // empty: not compared
  } cases[] = {
      {"success", "", FORM + "&website=", {}, 200, true, "", ""},
      {"a honeypot hit", "", FORM + "&website=x", {}, 200, true, "", ""},
      {"not a POST", "", FORM, {{"REQUEST_METHOD", "GET"}}, 405, false, "Form Submit Error",
       "You must submit a form with a POST method."},
      {"a bad escape", "", "name=%G1", {}, 400, false, "Postlark error", "Invalid escape sequence"},
      {"too much data", "", FORM, {{"CONTENT_LENGTH", "9999999"}}, 413, false, "No data", "The form data is too large."},
      {"a template that is not there", "", FORM, {{"QUERY_STRING", "missing.tpl"}}, 404, false,
       "Error loading template file",
       "Error occured loading the template file. Please contact your system administrator"},
      {"a recipient not allowed", "", "name=Ann&to=x%40evil.test&website=", {}, 403, false, "Mail error",
       "The address in to= is not allowed. Please list it in the <recipients> section of the template file"},
      {"no mail server", "<SMTPSERVER>127.0.0.1:1</SMTPSERVER>", FORM + "&website=", {}, 502, false, "Socket Error",
       socket_error},
      {"over the limit", "<LIMIT>0 per hour</LIMIT>\n<STATEFILE>s.state</STATEFILE>\n", FORM + "&website=", {}, 429,
       false, "Too many submissions", "Please try again later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = WANTS_JSON;
    env.insert(env.end(), c.env.begin(), c.env.end());
    Answered a = answer(c.sections, c.form, env);
    Json j = json_answer(a.result);
    EXPECT_EQ(j.status, c.status) << a.result.out;
    EXPECT_EQ(j.content_type, "application/json");
    ASSERT_TRUE(j.value && j.value->is_object()) << j.body;
    ASSERT_TRUE(j.value->get("ok") && j.value->get("ok")->is_bool());
    EXPECT_EQ(j.value->get("ok")->as_bool(), c.ok);
    if (c.ok) {
      EXPECT_EQ(j.body, "{\"ok\":true}");
      continue;
    }
    EXPECT_EQ(text_of(*j.value, "title"), c.title);
    if (!c.message.empty()) {
      EXPECT_EQ(text_of(*j.value, "message"), c.message);
    }
    // The title stands in `title` alone, never again in the message.
    EXPECT_EQ(text_of(*j.value, "message").find(c.title), std::string::npos) << j.body;
    EXPECT_EQ(j.value->get("errors"), nullptr);
  }
}

TEST(AnswerJson, TheErrorPageListsEachCheckByItsField) {
  Answered a = answer("<MAXLINKS>0</MAXLINKS>\n", "email=nope&message=www.a.test&to=owner%40ok.test&website=", WANTS_JSON);
  Json j = json_answer(a.result);
  EXPECT_EQ(j.status, 400);
  ASSERT_TRUE(j.value) << j.body;
  EXPECT_EQ(text_of(*j.value, "message"),
            "Please tell us your name. Please check your address. Please send at most 0 links.");
  const JsonValue* errors = j.value->get("errors");
  ASSERT_TRUE(errors && errors->is_array()) << j.body;
  ASSERT_EQ(errors->array.size(), 3u);
  const char* fields[] = {"name", "email", nullptr};
  const char* messages[] = {"Please tell us your name.", "Please check your address.", "Please send at most 0 links."};
  for (std::size_t i = 0; i < 3; ++i) {
    const JsonValue& e = errors->array[i];
    if (fields[i]) EXPECT_EQ(text_of(e, "field"), fields[i]);
    else EXPECT_TRUE(e.get("field") && e.get("field")->is_null());
    EXPECT_EQ(text_of(e, "message"), messages[i]);
  }
  EXPECT_EQ(a.connections, 0);
}

// The error page is the template's ERRTEMPLATE, often a whole page with its own title, a
// heading and a link back to the form: the JSON message is the failed checks' texts alone,
// as plain text, while the HTML answer stays the whole page.
TEST(AnswerJson, TheErrorPagesMessageHoldsNoTitleHeadingOrLinkOfTheTemplate) {
  const std::string page =
      "<ERRTEMPLATE><head>\n<meta charset=\"utf-8\">\n<title>Your message was not sent</title>\n</head>\n<body>\n"
      "<h1>Your message was not sent</h1>\n<p>Please go back to the form and correct the following:</p>\n"
      "<ul>$err$</ul>\n<p><a href=\"/contact.html\">Back to the contact form</a></p>\n</body>\n</ERRTEMPLATE>\n";
  const std::string marked_up =
      "<FORMDATA>\n<NAME=\"name\" REQUIRED REQUIREDERR=\"Please tell us &lt;your name&gt; &amp; more.\">\n"
      "<NAME=\"email\" TYPE=\"EMAIL\" TYPEERR=\"\">\n<NAME=\"message\">\n<NAME=\"to\" SENDTO>\n"
      "<NAME=\"website\" HONEYPOT>\n</FORMDATA>\n";
  struct Case {
    const char* what;
    std::string sections;
    std::string form;
    std::string message;
    std::size_t errors;
  } cases[] = {
      {"a missing name", page, "email=ann%40ok.test&to=owner%40ok.test&website=", "Please tell us your name.", 1},
      {"a missing name and an address that is none", page, "email=nope&to=owner%40ok.test&website=",
       "Please tell us your name. Please check your address.", 2},
      {"the link rule besides", page + "<MAXLINKS>0</MAXLINKS>\n",
       "email=nope&message=www.a.test&to=owner%40ok.test&website=",
       "Please tell us your name. Please check your address. Please send at most 0 links.", 3},
      // Markup and entities in a check's own text come out as plain text; an empty one adds nothing.
      {"checks with markup and an empty text", page + marked_up, "email=nope&to=owner%40ok.test&website=",
       "Please tell us <your name> & more.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answered a = answer(c.sections, c.form, WANTS_JSON);
    Json j = json_answer(a.result);
    EXPECT_EQ(j.status, 400);
    ASSERT_TRUE(j.value && j.value->is_object()) << j.body;
    EXPECT_EQ(text_of(*j.value, "title"), "");
    const std::string message = text_of(*j.value, "message");
    EXPECT_EQ(message, c.message);
    for (const char* page_text : {"Your message was not sent", "Please go back", "Back to the contact form"})
      EXPECT_EQ(message.find(page_text), std::string::npos) << page_text << " in " << message;
    const JsonValue* errors = j.value->get("errors");
    ASSERT_TRUE(errors && errors->is_array()) << j.body;
    EXPECT_EQ(errors->array.size(), c.errors);
    EXPECT_EQ(a.connections, 0);

    // The page itself is the whole ERRTEMPLATE, as before.
    Answered html = answer(c.sections, c.form);
    const std::string body = body_of(html.result.out);
    EXPECT_NE(body.find("<title>Your message was not sent</title>"), std::string::npos) << body;
    EXPECT_NE(body.find("<li>Please tell us "), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"/contact.html\">Back to the contact form</a>"), std::string::npos) << body;
  }
}

TEST(AnswerJson, BytesOfAnyKindFromTheFormAndTheServerStayValidJson) {
  // The server's refusal holds invalid UTF-8, a control character and markup.
  Answered refused = answer("", FORM + "&website=", WANTS_JSON,
                            {greeting({"220 peer.test\r\n"}), reply({"250 peer.test\r\n"}),
                             reply({"550 no \xff\xfe sender \x01<b>here</b> Zo\xc3\xab\r\n"})});
  Json j = json_answer(refused.result);
  EXPECT_EQ(j.status, 502);
  ASSERT_TRUE(j.value) << j.body;
  // The message is the page's as plain text: the control character as the page shows it.
  const std::string message = text_of(*j.value, "message");
  EXPECT_NE(message.find("550 no \xEF\xBF\xBD\xEF\xBF\xBD sender \xEF\xBF\xBD<b>here</b> Zo\xc3\xab"),
            std::string::npos)
      << message;
  EXPECT_EQ(j.body.find("\\u0001"), std::string::npos) << j.body;

  // The debug transcript, with what the server said, as a string of its own.
  Answered debug = answer("<DEBUG>on</DEBUG>\n", FORM + "&website=", WANTS_JSON,
                          {greeting({"220 peer.test \x7f\xc0\xaf\r\n"})}, "contact.tpl&debug");
  Json d = json_answer(debug.result);
  EXPECT_EQ(d.status, 200);
  ASSERT_TRUE(d.value) << d.body;
  EXPECT_TRUE(d.value->get("ok")->as_bool());
  EXPECT_EQ(text_of(*d.value, "transcript").rfind("220 peer.test \x7f\xEF\xBF\xBD\xEF\xBF\xBD\r\nHELO ", 0), 0u) << d.body;
  EXPECT_NE(d.body.find("\\u007f"), std::string::npos);
}

TEST(AnswerJson, TheAcceptHeaderChooses) {
  struct Case {
    const char* accept;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json, text/html;q=0.9", true},
      {"Application/JSON;q=0.5", true},
      {"text/plain, application/json", true},
      {"text/html, application/json", false},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
      {"*/*", false},
      {"", false},
      {"application/jsonx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    Answered a = answer("", FORM + "&website=", {{"HTTP_ACCEPT", c.accept}});
    EXPECT_EQ(has_line(a.result.out, "Content-type: application/json"), c.json) << a.result.out;
    EXPECT_EQ(has_line(a.result.out, HTML_TYPE), !c.json) << a.result.out;
  }
}

// --- CORS -----------------------------------------------------------------------------------

TEST(AnswerCors, AListedOriginMayReadEveryAnswerAndOthersMayNotPost) {
  const std::string origins = "<ORIGINS>https://www.example.com,\n http://localhost:8080</ORIGINS>\n";
  const std::string no_server = "<SMTPSERVER>127.0.0.1:1</SMTPSERVER>\n";
  struct Case {
    const char* what;
    std::string origin;  // empty: none
    std::string form;
    Env env;
    std::string sections;  // besides ORIGINS
    int status;
    bool allowed;  // carries Access-Control-Allow-Origin
  } cases[] = {
      {"listed, success", "https://www.example.com", FORM + "&website=", {}, "", 200, true},
      {"listed in other letters", "HTTPS://WWW.Example.com", FORM + "&website=", {}, "", 200, true},
      {"listed, the error page", "http://localhost:8080", "to=owner%40ok.test&website=", {}, "", 400, true},
      {"listed, a bad escape before the template", "https://www.example.com", "name=%G1", {}, "", 400, true},
      {"listed, no mail server", "https://www.example.com", FORM + "&website=", {}, no_server, 502, true},
      {"listed, not a POST", "https://www.example.com", FORM, {{"REQUEST_METHOD", "GET"}}, "", 405, true},
      {"listed, JSON", "https://www.example.com", FORM + "&website=", WANTS_JSON, "", 200, true},
      {"another port", "http://localhost:8081", FORM + "&website=", {}, "", 403, false},
      {"another site", "https://evil.test", FORM + "&website=", {}, "", 403, false},
      {"a longer name", "https://www.example.com.evil.test", FORM + "&website=", {}, "", 403, false},
      {"no origin (an old browser, a script)", "", FORM + "&website=", {}, "", 200, false},
      // A plain form of the program's own site: browsers name its origin too.
      {"the site itself", "http://forms.example.com", FORM + "&website=", {{"HTTP_HOST", "forms.example.com"}}, "",
       200, false},
      {"the site itself over https", "https://Forms.example.com:8443", FORM + "&website=",
       {{"HTTP_HOST", "forms.example.com:8443"}, {"HTTPS", "on"}}, "", 200, false},
      {"the site's host in plain http", "http://forms.example.com", FORM + "&website=",
       {{"HTTP_HOST", "forms.example.com"}, {"REQUEST_SCHEME", "https"}}, "", 403, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = c.env;
    if (!c.origin.empty()) env.push_back({"HTTP_ORIGIN", c.origin});
    Answered a = answer(origins + c.sections, c.form, env);
    EXPECT_TRUE(a.result.out.rfind("Status: " + status_text(c.status) + "\r\n", 0) == 0) << a.result.out;
    EXPECT_EQ(has_line(a.result.out, "Access-Control-Allow-Origin: " + c.origin), c.allowed) << a.result.out;
    EXPECT_EQ(has_line(a.result.out, "Vary: Origin"), c.allowed) << a.result.out;
    if (c.status == 403) {
      EXPECT_EQ(a.result.out, failure_page(403, "Form Submit Error", "This form does not accept submissions from that site."));
      EXPECT_EQ(a.connections, 0);
    }
  }
}

TEST(AnswerCors, APreflightOfAListedOriginGetsItsAnswer) {
  const std::string origins = "<ORIGINS>https://www.example.com</ORIGINS>\n";
  Answered listed = answer(origins, "", {{"REQUEST_METHOD", "OPTIONS"}, {"HTTP_ORIGIN", "https://www.example.com"}});
  EXPECT_EQ(listed.result.out,
            "Status: 204 No Content\r\nAccess-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Headers: Content-Type, "
            "Accept\r\nAccess-Control-Max-Age: 86400\r\nAccess-Control-Allow-Origin: https://www.example.com\r\n"
            "Vary: Origin\r\n\r\n");
  EXPECT_NE(listed.result.err.find("outcome=preflight status=204"), std::string::npos) << listed.result.err;

  Answered other = answer(origins, "", {{"REQUEST_METHOD", "OPTIONS"}, {"HTTP_ORIGIN", "https://evil.test"}});
  EXPECT_EQ(other.result.out, failure_page(403, "Form Submit Error", "This form does not accept submissions from that site."));

  // Without ORIGINS, or without a template to read, nothing changes: the wrong method's page.
  const std::string wrong_method = failure_page(405, "Form Submit Error", "You must submit a form with a POST method.");
  Answered plain = answer("", "", {{"REQUEST_METHOD", "OPTIONS"}, {"HTTP_ORIGIN", "https://www.example.com"}});
  EXPECT_EQ(plain.result.out, wrong_method);
  Answered missing = answer(origins, "", {{"REQUEST_METHOD", "OPTIONS"}, {"HTTP_ORIGIN", "https://www.example.com"},
                                          {"QUERY_STRING", "missing.tpl"}});
  EXPECT_EQ(missing.result.out, wrong_method);
}

// --- Aliases --------------------------------------------------------------------------------

const std::string ALIASES =
    "<ALIASES>\n  Sales = sales@corp.test, Boss@Corp.test\nsupport=help@corp.test\nno line here\n</ALIASES>\n";

TEST(AnswerAliases, AnAliasGoesToItsAddressesAndNoVisitorSeesThem) {
  for (const char* name : {"Sales", "sales", "SALES"}) {
    SCOPED_TRACE(name);
    // The server names each address in its replies, as many do.
    Answered a = answer(ALIASES + "<DEBUG>on</DEBUG>\n", std::string("name=Ann&to=") + name + "&website=", {},
                        {greeting({"220 peer.test\r\n"}), reply({"250 peer.test\r\n"}), reply({"250 ok\r\n"}),
                         reply({"250 2.1.5 <sales@corp.test> ok\r\n"}), reply({"250 2.1.5 <BOSS@corp.test> ok\r\n"}),
                         reply({"354 go on\r\n"}), reply({"250 queued for sales@corp.test, boss@corp.test\r\n"}),
                         reply({"221 bye\r\n"})},
                        "contact.tpl&debug");
    EXPECT_EQ(a.commands[2], "RCPT TO:<sales@corp.test>\r\n");
    EXPECT_EQ(a.commands[3], "RCPT TO:<boss@corp.test>\r\n");
    ASSERT_EQ(a.messages.size(), 1u);
    EXPECT_NE(a.messages[0].find("\r\nTo:  sales@corp.test, boss@corp.test\r\n"), std::string::npos) << a.messages[0];
    const std::string& page = a.result.out;
    EXPECT_NE(page.find("RCPT TO:&lt;Sales&gt;\r\n250 2.1.5 &lt;Sales&gt; ok"), std::string::npos) << page;
    for (const char* address : {"sales@corp.test", "boss@corp.test", "corp.test"})
      EXPECT_EQ(lower(page).find(address), std::string::npos) << address << " in " << page;
  }
  // The success page gives the name, not the addresses.
  Answered plain = answer(ALIASES, "name=Ann&to=Support&website=");
  EXPECT_EQ(plain.result.out, page_head(200, "") + "Thank you, Ann. Sent to support.");
  EXPECT_EQ(plain.commands[2], "RCPT TO:<help@corp.test>\r\n");
  // A listed address still works; a name that is no alias and no listed address does not.
  EXPECT_EQ(answer(ALIASES, "name=Ann&to=owner%40ok.test&website=").commands[2], "RCPT TO:<owner@ok.test>\r\n");
  Answered unknown = answer(ALIASES, "name=Ann&to=marketing&website=");
  EXPECT_EQ(unknown.result.out, failure_page(403, "Mail error",
                                             "The address in to= is not allowed.  Please list it in the &lt;recipients&gt; "
                                             "section of the template file"));
  EXPECT_EQ(unknown.connections, 0);
}

TEST(AnswerAliases, AFailurePageAndAJsonAnswerHideTheAddressesToo) {
  Answered a = answer(ALIASES, "name=Ann&to=sales&website=", WANTS_JSON,
                      {greeting({"220 peer.test\r\n"}), reply({"250 peer.test\r\n"}), reply({"250 ok\r\n"}),
                       reply({"550 <sales@corp.test> unknown\r\n"}), reply({"550 <boss@corp.test> unknown\r\n"}),
                       reply({"554 no valid recipients: sales@corp.test\r\n"})});
  Json j = json_answer(a.result);
  EXPECT_EQ(j.status, 502);
  ASSERT_TRUE(j.value) << j.body;
  EXPECT_NE(text_of(*j.value, "message").find("RCPT TO:<Sales> 550 <Sales> unknown RCPT TO:<Sales> 550 <Sales> unknown DATA 554 no valid recipients: Sales"),
            std::string::npos)
      << j.body;
  EXPECT_EQ(lower(a.result.out).find("corp.test"), std::string::npos) << a.result.out;
}

TEST(AnswerAliases, MoreThanAHundredAreAFaultOfTheTemplate) {
  std::string many = "<ALIASES>\n";
  for (int i = 0; i <= 100; ++i) many += "a" + std::to_string(i) + " = x" + std::to_string(i) + "@corp.test\n";
  Answered a = answer(many + "</ALIASES>\n", FORM + "&website=");
  EXPECT_EQ(a.result.out,
            failure_page(500, "Mail error", "The &lt;aliases&gt; section of the template file holds more than 100 aliases"));
}

// --- Reply-To -------------------------------------------------------------------------------

TEST(AnswerReplyTo, TheMessageIsAnsweredToTheVisitorWhenTheValueIsOneAddress) {
  struct Case {
    const char* email;  // URL-encoded
    const char* reply_to;
  } cases[] = {
      {"Ann%40OK.test", "Reply-To: Ann@OK.test \r\n"},
      {"not+an+address", "Reply-To:  owner@ok.test \r\n"},
      {"a%40ok.test%2C+b%40ok.test", "Reply-To:  owner@ok.test \r\n"},
      {"a%40ok.test%0D%0ABcc%3A+x%40evil.test", "Reply-To:  owner@ok.test \r\n"},
      {"", "Reply-To:  owner@ok.test \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    // The type check is off for this field here, so that what it lets through is the question.
    Answered a = answer("<REPLYTO>\n$message$\n</REPLYTO>\n",
                        std::string("name=Ann&message=") + c.email + "&to=owner%40ok.test&website=");
    ASSERT_EQ(a.messages.size(), 1u) << a.result.out;
    const std::string head = a.messages[0].substr(0, a.messages[0].find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\n" + std::string(c.reply_to)), std::string::npos) << head;
    EXPECT_EQ(head.find("Bcc:"), std::string::npos) << head;
  }
}

}  // namespace
}  // namespace postlark_test
