// How the pages look and which words they use, through the built program as a process: the
// fixed texts in the template's LANGUAGE (every kind of page, each language), the TEXTS that
// replace single texts, the site's LAYOUT around every page, and what happens when either
// cannot be used (the page in the built-in layout and the standard texts, a log line, --check
// exits 2). The standard texts of a template without LANGUAGE are the other tests' pages,
// byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/page_texts.h"
#include "tests/support/process.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

using postlark::Language;

// A template whose `sections` stand first (the first of two sections of one name counts).
std::string look_template(const std::string& server, const std::string& sections) {
  return sections + "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n<SUBJECT>A note</SUBJECT>\n"
         "<MSGBODY>$note$</MSGBODY>\n<SUCCEEDMSG><p>Thanks, $name$.</p></SUCCEEDMSG>\n"
         "<ERRTEMPLATE><p>$note$</p><ul>$err$</ul></ERRTEMPLATE>\n"
         "<FORMDATA>\n<NAME=\"name\" REQUIRED>\n<NAME=\"note\">\n<NAME=\"to\" SENDTO>\n</FORMDATA>\n";
}

const std::string SENT_FORM = "name=Ann&note=Hi&to=owner%40ok.test";

// One kind of page: how a request gets it, and the fixed texts it shows.
struct PageKind {
  PageKind(const char* what, std::string sections, std::string form, Env env, std::string key, int status,
           std::vector<PeerStep> script = {}, bool get = false, std::string query = "look.tpl",
           bool closed_server = false)
      : what(what), sections(std::move(sections)), form(std::move(form)), env(std::move(env)), key(std::move(key)),
        status(status), script(std::move(script)), get(get), query(std::move(query)), closed_server(closed_server) {}
  const char* what;
  std::string sections;  // the template's own, before the common ones
  std::string form;      // the body (ignored for a GET)
  Env env;               // besides REQUEST_METHOD, QUERY_STRING and CONTENT_LENGTH
  std::string key;       // the texts key.title and key.message
  int status;
  std::vector<PeerStep> script;  // the mail server's, when not one that accepts everything
  bool get;
  std::string query;
  bool closed_server;  // a port where nothing listens
};

std::vector<PageKind> page_kinds() {
  return {
      {"405", "", "", {}, "method", 405, {}, true},
      {"413", "", "", {{"CONTENT_LENGTH", "99999999"}}, "too_large", 413},
      {"a bad escape", "", "note=%zz", {}, "escape", 400},
      {"a negative length", "", "", {{"CONTENT_LENGTH", "-1"}}, "negative_length", 400},
      {"another site's post", "<ORIGINS>https://www.ok.test</ORIGINS>\n", SENT_FORM,
       {{"HTTP_ORIGIN", "https://evil.test"}}, "origin", 403},
      {"a recipient not listed", "", "name=Ann&to=eve%40evil.test", {}, "recipient", 403},
      {"a fault of the template", "<MAXLINKS>many</MAXLINKS>\n", SENT_FORM, {}, "setup", 500},
      {"a message too long", "", "name=Ann&to=owner%40ok.test&note=" + std::string(16000, 'x'), {}, "text_size", 500},
      {"429", "<LIMIT>0 per hour</LIMIT>\n<STATEFILE>look.state</STATEFILE>\n", SENT_FORM, {}, "limit", 429},
      {"no mail server", "", SENT_FORM, {}, "connect", 502, {}, false, "look.tpl", true},
      {"HELO refused", "", SENT_FORM, {}, "refused_helo", 502,
       {greeting({"220 peer.test\r\n"}), reply({"554 no\r\n"})}},
      {"the end of data refused", "", SENT_FORM, {}, "refused_end_of_data", 502,
       {greeting({"220 peer.test\r\n"}), reply({"250 peer.test\r\n"}), reply({"250 ok\r\n"}), reply({"250 ok\r\n"}),
        reply({"354 go\r\n"}), reply({"554 not this\r\n"})}},
  };
}

struct Answer {
  ProcessResult result;
  int connections = 0;
};

Answer ask(const Site& site, const PageKind& kind, const std::string& sections) {
  SmtpPeer peer = kind.script.empty() ? SmtpPeer() : SmtpPeer(kind.script);
  site.write("look.tpl", look_template(kind.closed_server ? "127.0.0.1:1" : peer.server(), kind.sections + sections));
  Answer a;
  if (kind.get) {
    a.result = site.run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", kind.query}});
  } else if (!kind.env.empty() && kind.env[0].first == "CONTENT_LENGTH") {
    Env env = {{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", kind.query}};
    env.insert(env.end(), kind.env.begin(), kind.env.end());
    a.result = site.run(env, kind.form);
  } else {
    a.result = site.post(kind.query, kind.form, kind.env);
  }
  peer.finish(1);
  a.connections = peer.connections();
  return a;
}

// The text `key` of `language`, with the values a page puts in.
std::string text_of(Language language, const std::string& key) {
  for (const postlark::TextEntry& entry : postlark::texts_of(language))
    if (entry.key == key) return postlark::fill_values(entry.text, {{"field", "name"}, {"url", "/thanks"}});
  ADD_FAILURE() << "no text " << key;
  return {};
}

const Language LANGUAGES[] = {Language::en, Language::de, Language::fr, Language::es,
                              Language::it, Language::nl, Language::pt, Language::pl};

class TemplateLanguage : public ::testing::TestWithParam<Language> {};

TEST_P(TemplateLanguage, EveryFixedPageSpeaksIt) {
  const Language language = GetParam();
  const std::string code(postlark::language_code(language));
  const std::string section = "<LANGUAGE> " + code + "\n</LANGUAGE>\n";
  Site site;
  for (const PageKind& kind : page_kinds()) {
    SCOPED_TRACE(kind.what);
    Answer a = ask(site, kind, section);
    const std::string& out = a.result.out;
    const std::string title = text_of(language, kind.key + ".title"), message = text_of(language, kind.key + ".message");
    EXPECT_EQ(out.rfind("Status: " + status_text(kind.status), 0), 0u) << out;
    EXPECT_NE(out.find("<HTML lang=\"" + code + "\">"), std::string::npos) << out;
    EXPECT_NE(out.find("<TITLE>" + title + "</TITLE>\r\n<main>\r\n<h1>" + title + "</h1>\r\n" + crlf(message) + PAGE_END),
              std::string::npos)
        << out;
    if (language != Language::en) {
      // Not one English text of the page is left.
      EXPECT_EQ(out.find(text_of(Language::en, kind.key + ".title")), std::string::npos) << out;
      EXPECT_EQ(out.find(text_of(Language::en, kind.key + ".message")), std::string::npos) << out;
    }
    // A page in a language shows no standard text either ("occured", the template's tags).
    EXPECT_EQ(out.find("occured"), std::string::npos) << out;
    EXPECT_EQ(out.find("&lt;"), std::string::npos) << out;
  }

  // The template's own pages: its text, the language's name for it, and the field checks'
  // own message in the language.
  PageKind sent{"sent", "", SENT_FORM, {}, "", 200};
  Answer ok = ask(site, sent, section);
  EXPECT_EQ(ok.result.out, page_head(200, "").replace(page_head(200, "").find("<HTML>"), 6,
                                                      "<HTML lang=\"" + code + "\">") +
                               "<p>Thanks, Ann.</p>");
  PageKind invalid{"invalid", "", "note=%3Cb%3Ehi&to=owner%40ok.test", {}, "", 400};
  Answer refused = ask(site, invalid, section);
  EXPECT_NE(refused.result.out.find("<HTML lang=\"" + code + "\">"), std::string::npos);
  EXPECT_NE(refused.result.out.find("<p>&lt;b&gt;hi</p><ul><li>" + text_of(language, "field_required") + "</ul>"),
            std::string::npos)
      << refused.result.out;

  // The debug page and the redirect's page.
  PageKind debug{"debug", "<DEBUG>on</DEBUG>\n", SENT_FORM, {}, "", 200};
  debug.query = "look.tpl&debug";
  Answer shown = ask(site, debug, section);
  const std::string dialogue_title = text_of(language, "debug.title");
  EXPECT_NE(shown.result.out.find("<h1>" + dialogue_title + "</h1>\r\n<pre>220 "), std::string::npos) << shown.result.out;
  PageKind redirect{"redirect", "<REDIRECT>/thanks</REDIRECT>\n", SENT_FORM, {}, "", 303};
  Answer moved = ask(site, redirect, section);
  EXPECT_NE(moved.result.out.find("<h1>" + text_of(language, "redirect.title") + "</h1>\r\n" +
                                  text_of(language, "redirect.message") + PAGE_END),
            std::string::npos)
      << moved.result.out;

  // A script's JSON answer carries the same texts, as plain text.
  PageKind json = page_kinds()[5];  // a recipient not listed
  json.env = {{"HTTP_ACCEPT", "application/json"}};
  Answer a = ask(site, json, section);
  EXPECT_NE(a.result.out.find("{\"ok\":false,\"title\":\"" + text_of(language, "recipient.title") + "\""),
            std::string::npos)
      << a.result.out;
}

INSTANTIATE_TEST_SUITE_P(Each, TemplateLanguage, ::testing::ValuesIn(LANGUAGES),
                         [](const ::testing::TestParamInfo<Language>& info) {
                           return std::string(postlark::language_code(info.param));
                         });

TEST(TemplateLanguages, EveryTableHoldsEveryKeyWithTheSamePlaces) {
  // The `$name$` places of a text, in order.
  auto places = [](std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t at = text.find('$'); at != std::string_view::npos;) {
      const std::size_t end = text.find('$', at + 1);
      if (end == std::string_view::npos) break;
      found.emplace_back(text.substr(at, end - at + 1));
      at = text.find('$', end + 1);
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<postlark::TextEntry>& english = postlark::texts_of(Language::en);
  ASSERT_EQ(english.size(), postlark::standard_texts().size());
  for (Language language : LANGUAGES) {
    SCOPED_TRACE(std::string(postlark::language_code(language)));
    const std::vector<postlark::TextEntry>& texts = postlark::texts_of(language);
    ASSERT_EQ(texts.size(), english.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(std::string(english[i].key));
      EXPECT_EQ(texts[i].key, postlark::standard_texts()[i].key);
      EXPECT_FALSE(texts[i].text.empty());
      EXPECT_EQ(places(texts[i].text), places(english[i].text));
      // Written in the language: no text of another language's table.
      if (language != Language::en) {
        EXPECT_NE(texts[i].text, english[i].text);
      }
      EXPECT_EQ(texts[i].text.find("occured"), std::string_view::npos);
    }
  }
}

TEST(TemplateLanguages, TheGuideListsEveryKeyWithItsTexts) {
  const std::string guide = read_file(source_dir() + "/README.md");
  ASSERT_FALSE(guide.empty());
  const std::vector<postlark::TextEntry>& english = postlark::texts_of(Language::en);
  for (std::size_t i = 0; i < english.size(); ++i) {
    const std::string key(english[i].key), standard(postlark::standard_texts()[i].text);
    SCOPED_TRACE(key);
    const std::size_t at = guide.find("- `" + key + "`: ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = guide.substr(at, guide.find('\n', at) - at);
    EXPECT_NE(line.find("`" + std::string(english[i].text) + "`"), std::string::npos) << line;
    std::string shown = standard;
    replace_all(shown, "\n", " ");
    if (!standard.empty()) {
      EXPECT_NE(line.find("`" + shown + "`"), std::string::npos) << line;
    }
  }
}

TEST(TemplateLanguages, AValueIsPutInOnceAndALoneDollarStays) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"Please fill in $field$.", "Please fill in <name$count$>."},
      {"$field$ and $field$", "<name$count$> and <name$count$>"},
      {"US$ 5, $count$ links", "US$ 5, 7 links"},
      {"$unknown$ $count$$", "$unknown$ 7$"},
      {"no places", "no places"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(postlark::fill_values(c.text, {{"field", "<name$count$>"}, {"count", "7"}}), c.expected) << c.text;
}

TEST(TemplateLanguages, LanguageNamesAndTextsLines) {
  EXPECT_EQ(postlark::language_named(" DE\n"), Language::de);
  EXPECT_EQ(postlark::language_named("pl"), Language::pl);
  for (const char* other : {"", "sv", "de-DE", "english", "d e"}) EXPECT_FALSE(postlark::language_named(other)) << other;
  std::vector<postlark::TextsFault> faults;
  auto texts = postlark::parse_texts(
      "\n limit.title =  Slow down \nlimit.message\nfield_required = Fill $field$ = now\nno.such = x\n"
      "limit.title = Later\n",
      faults);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], (std::pair<std::string, std::string>("limit.title", "Later")));
  EXPECT_EQ(texts[1], (std::pair<std::string, std::string>("field_required", "Fill $field$ = now")));
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].line, 3u);
  EXPECT_EQ(faults[1].line, 5u);
  EXPECT_NE(faults[1].what.find("no.such"), std::string::npos);
}

// --- TEXTS ---------------------------------------------------------------------------------

TEST(TemplateLook, TextsReplaceSingleTextsInEveryLanguage) {
  const std::string texts =
      "<TEXTS>\nlimit.title = Slow down\nlimit.message = One form an hour, <b>please</b>.\n"
      "field_required = We need $field$ (<i>$key$</i>).\n</TEXTS>\n";
  Site site;
  for (const std::string& language : {std::string(), std::string("<LANGUAGE>de</LANGUAGE>\n")}) {
    SCOPED_TRACE(language.empty() ? "the standard texts" : language);
    PageKind limited = page_kinds()[8];
    Answer a = ask(site, limited, texts + language);
    EXPECT_NE(a.result.out.find("<TITLE>Slow down</TITLE>\r\n<main>\r\n<h1>Slow down</h1>\r\nOne form an hour, "
                                "<b>please</b>." + std::string(PAGE_END)),
              std::string::npos)
        << a.result.out;
    PageKind invalid{"invalid", "", "to=owner%40ok.test", {}, "", 400};
    Answer refused = ask(site, invalid, texts + language);
    EXPECT_NE(refused.result.out.find("<ul><li>We need name (<i>name=</i>).</ul>"), std::string::npos)
        << refused.result.out;
    // A text the template does not replace is the language's (or the standard one).
    PageKind closed = page_kinds()[9];
    Answer unreachable = ask(site, closed, texts + language);
    EXPECT_NE(unreachable.result.out.find(language.empty() ? "<h1>Socket Error</h1>"
                                                           : "<h1>" + text_of(Language::de, "connect.title") + "</h1>"),
              std::string::npos);
  }
}

TEST(TemplateLook, CheckShowsTheLanguageAndTheTextsAndWarnsOnUnknownKeys) {
  Site site;
  site.write("look.tpl", look_template("127.0.0.1:25",
                                       "<LANGUAGE>fr</LANGUAGE>\n<TEXTS>\nlimit.title = Doucement\n"
                                       "limit.titel = Doucement\nno equals sign\n</TEXTS>\n"));
  ProcessRun run;
  run.program = site.program();
  run.args = {"--check", "look.tpl"};
  run.cwd = site.dir();
  ProcessResult r = run_process(run);
  EXPECT_EQ(r.exit_status, 1) << r.out;  // warnings only
  EXPECT_NE(r.out.find("Language: fr\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  text limit.title = Doucement\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warning: TEXTS, line 4: \"limit.titel\" is no text's key; the line is ignored"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("warning: TEXTS, line 5: the line holds no '='"), std::string::npos) << r.out;
  // The field checks' messages as the visitors read them.
  EXPECT_NE(r.out.find("required message: " + text_of(Language::fr, "field_required")), std::string::npos) << r.out;

  site.write("look.tpl", look_template("127.0.0.1:25", "<LANGUAGE>sv</LANGUAGE>\n"));
  r = run_process(run);
  EXPECT_EQ(r.exit_status, 2) << r.out;
  EXPECT_NE(r.out.find("LANGUAGE \"sv\" is not one of en, de, fr, es, it, nl, pt, pl: every page has the standard "
                       "texts"),
            std::string::npos)
      << r.out;
  // A request with it: the standard texts, and the log line says why.
  PageKind get = page_kinds()[0];
  Answer a = ask(site, get, "<LANGUAGE>sv</LANGUAGE>\n");
  EXPECT_EQ(a.result.out, failure_page(405, "Form Submit Error", "You must submit a form with a POST method."));
  EXPECT_NE(a.result.err.find("language_error="), std::string::npos) << a.result.err;
}

// --- LAYOUT --------------------------------------------------------------------------------

// A site's layout: its stylesheet, header and footer, the title twice, the status once.
const std::string SITE_LAYOUT =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>$title$ | Larks</title>"
    "<link rel=\"stylesheet\" href=\"/site.css\"></head>\n<body><header>Larks &amp; Co</header>"
    "<main id=\"page\" data-status=\"$status$\"><h1>$Title$</h1>\n$message$</main>"
    "<footer>$5 a year; $name$ stays</footer></body></html>\n";

std::string in_layout(const std::string& title, const std::string& message, int status) {
  std::string page = SITE_LAYOUT;
  replace_all(page, "$title$", title);
  replace_all(page, "$Title$", title);
  replace_all(page, "$status$", std::to_string(status));
  replace_all(page, "$message$", message);
  return crlf(page);
}

TEST(TemplateLook, EveryPageIsPutIntoTheLayout) {
  Site site;
  site.write("pages/site.html", SITE_LAYOUT);
  const std::string layout = "<LAYOUT> pages/site.html </LAYOUT>\n";
  // The program's own pages, in the standard texts.
  for (const PageKind& kind : page_kinds()) {
    SCOPED_TRACE(kind.what);
    Answer a = ask(site, kind, layout);
    const std::string out = a.result.out;
    const std::size_t body = out.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << out;
    const std::string title = postlark::standard_text(kind.key + ".title"),
                      message = postlark::standard_text(kind.key + ".message", {{"key", "to="}});
    if (kind.key == "setup" || kind.key == "refused_helo" || kind.key == "refused_end_of_data") {
      // Texts with the template's fault or the dialogue in them: the frame around them.
      EXPECT_EQ(out.rfind("Status: " + status_text(kind.status), 0), 0u) << out;
      EXPECT_EQ(out.find("<!doctype html>", body), body + 4) << out;
      EXPECT_NE(out.find("</main><footer>$5 a year; $name$ stays</footer></body></html>\r\n", body), std::string::npos);
      continue;
    }
    EXPECT_EQ(out.substr(body + 4), in_layout(title, message, kind.status)) << out;
  }
  // The template's own pages: the success page and the error page, whose value with markup
  // stays escaped; their title is the page's kind.
  PageKind sent{"sent", "", "name=%3Ci%3EAnn&note=Hi&to=owner%40ok.test", {}, "", 200};
  Answer ok = ask(site, sent, layout);
  EXPECT_EQ(ok.result.out, "Status: 200 OK\r\n" + std::string(HTML_TYPE) + "\r\n\r\n" +
                               in_layout("Form sent", "<p>Thanks, &lt;i&gt;Ann.</p>", 200));
  PageKind invalid{"invalid", "", "note=%3Cscript%3Ex&to=owner%40ok.test", {}, "", 400};
  Answer refused = ask(site, invalid, layout);
  EXPECT_EQ(refused.result.out.substr(refused.result.out.find("\r\n\r\n") + 4),
            in_layout("Please check the form",
                      "<p>&lt;script&gt;x</p><ul><li>name= is a required field. Please go back</ul>", 400));
  // In a language, the layout's title is the language's.
  Answer german = ask(site, sent, layout + "<LANGUAGE>de</LANGUAGE>\n");
  EXPECT_NE(german.result.out.find("<title>" + text_of(Language::de, "success.title") + " | Larks</title>"),
            std::string::npos);
  // A script's JSON answer is no page: no layout.
  PageKind json = page_kinds()[5];
  json.env = {{"HTTP_ACCEPT", "application/json"}};
  Answer a = ask(site, json, layout);
  EXPECT_EQ(a.result.out.substr(a.result.out.find("\r\n\r\n") + 4).rfind("{\"ok\":false,\"title\":\"Mail error\"", 0), 0u)
      << a.result.out;
}

TEST(TemplateLook, ALayoutThatCannotBeUsedLeavesTheBuiltInOne) {
  const struct {
    const char* what;
    std::string section;  // LAYOUT's text
    std::string file;     // written as pages/x.html unless empty
    std::string why;      // in the log line and --check
  } cases[] = {
      {"$message$ twice", "pages/x.html", "<main>$message$</main><aside>$MESSAGE$</aside>",
       "it holds $message$ more than once"},
      {"no $message$", "pages/x.html", "<main>$title$ $messages$</main>", "it holds no $message$"},
      {"a file that is not there", "pages/gone.html", "", "the file cannot be read"},
      {"not .html", "pages/x.htm", "", "the name does not end in .html"},
      {"a .tpl", "look.tpl", "", "the name does not end in .html"},
      {"outside the forms folder", "../x.html", "", "the path leaves the forms folder"},
      {"an absolute path", "/etc/x.html", "", "the path leaves the forms folder"},
      {"empty", " ", "", "the section names no file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    if (!c.file.empty()) site.write("pages/x.html", c.file);
    site.write("pages/x.htm", "<main>$message$</main>");
    // Every page answers, in the built-in layout; the log line says why.
    PageKind get = page_kinds()[0];
    Answer a = ask(site, get, "<LAYOUT>" + c.section + "</LAYOUT>\n");
    EXPECT_EQ(a.result.out, failure_page(405, "Form Submit Error", "You must submit a form with a POST method."));
    EXPECT_NE(a.result.err.find("layout_error="), std::string::npos) << a.result.err;
    EXPECT_NE(a.result.err.find(c.why), std::string::npos) << a.result.err;
    PageKind sent{"sent", "", SENT_FORM, {}, "", 200};
    Answer ok = ask(site, sent, "<LAYOUT>" + c.section + "</LAYOUT>\n");
    EXPECT_EQ(ok.result.out, page_head(200, "") + "<p>Thanks, Ann.</p>");
    EXPECT_EQ(ok.connections, 1);
    // --check: the fault, exit 2.
    ProcessRun run;
    run.program = site.program();
    run.args = {"--check", "look.tpl"};
    run.cwd = site.dir();
    ProcessResult r = run_process(run);
    EXPECT_EQ(r.exit_status, 2) << r.out;
    EXPECT_NE(r.out.find("cannot be used (" + c.why + "): every page is in the built-in layout"), std::string::npos)
        << r.out;
  }
}

TEST(TemplateLook, CheckAndRenderUseTheLayout) {
  // The template is found in a folder below the current one, as a request whose query names
  // forms/look.tpl finds it: the layout's path is the forms folder's, like every path's.
  Site site;
  site.write("pages/site.html", SITE_LAYOUT);
  site.write("forms/look.tpl", look_template("127.0.0.1:25", "<LAYOUT>pages/site.html</LAYOUT>\n"));
  ProcessRun run;
  run.program = site.program();
  run.cwd = site.dir();
  run.args = {"--check", "forms/look.tpl"};
  ProcessResult r = run_process(run);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_NE(r.out.find("Layout: pages/site.html\nLanguage: the standard texts\n"), std::string::npos) << r.out;
  run.args = {"--render", "forms/look.tpl", "--form", "note=%3Cb%3E"};
  r = run_process(run);
  EXPECT_NE(r.out.find(in_layout("Please check the form",
                                 "<p>&lt;b&gt;</p><ul><li>name= is a required field. Please go back</ul>", 400)),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace postlark_test
