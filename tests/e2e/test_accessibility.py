"""Accessibility of the example forms, the demo's index and every kind of answer page, as a
visitor with a phone, a keyboard or a screen reader meets them: lighttpd runs the program as
CGI with the templates of examples/, aiosmtpd (or no server at all) takes the mail, headless
Chromium shows each page at 360 and at 1280 CSS pixels, and axe-core (the npm package,
fetched once into the build folder at a pinned version and checked against its digest) audits
it for the WCAG 2.0, 2.1 and 2.2 A and AA rules and the landmark and heading rules. Any
violation fails the case, with its rule, impact and elements. The keyboard case uses the
forms with Tab and Enter alone.

    test_accessibility.py --program BUILD/postlark --source-dir SRC [--cache DIR] CASE
"""

import json
import re
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Browser, Failure, Site, check, check_equal, free_port, launcher, main, pinned_npm_file  # noqa: E402
from test_e2e import FETCH_ANSWERED, POSTLARK_CONSTANT  # noqa: E402

# axe-core, pinned: the version and the digest of its package as the registry publishes it
# (npm's "integrity"), so that a changed package fails the case instead of auditing with
# other rules.
AXE_VERSION = "4.14.1"
AXE_INTEGRITY = "sha512-FHfa+lmNjQZfJz1q8wKqIDwC6DExcHt/pkjNQb09a3NPjCKg2rhu5qb2S4r76ASyFNNtuFooJpZe37OgudVGtQ=="
WCAG_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22a", "wcag22aa"]
# Best-practice rules that the WCAG tags leave out: one main landmark, every content inside a
# landmark, a first-level heading.
BEST_PRACTICE = ["landmark-one-main", "region", "page-has-heading-one"]

# Rules that cannot hold on a page whose HTML is the administrator's, never the program's:
# page name -> {rule: why}. The rule is left out on that page alone, and the case says so.
# None today: the examples' pages bring their own language, title, <main> and <h1>, and
# every page the program writes itself must pass every rule.
NOT_APPLICABLE = {}

# A phone held upright (mobile emulation: without a viewport line the page is laid out 980
# pixels wide and shrunk) and a desktop window.
SCREENS = [("360 px", dict(width=360, height=740, phone=True)), ("1280 px", dict(width=1280, height=900))]

CONTACT_FIELDS = {"name": "Ann Example", "email": "ann@example.org", "message": "Hello,\nplease call me."}
ORDER_FIELDS = {"item": None, "copies": "2", "customer": "Bo Berg", "email": "bo@example.se"}


def axe_script(args):
    """axe.min.js of the pinned version, from the cache folder (fetched there once)."""
    folder = Path(args.cache) if args.cache else Path(args.program).parent / "axe-core"
    return pinned_npm_file(folder, "axe-core", AXE_VERSION, AXE_INTEGRITY, "axe.min.js",
                           "axe-%s.min.js" % AXE_VERSION).read_text(encoding="utf-8")


# Runs axe on the whole document with the WCAG rules and the best-practice ones, the rules of
# arguments[0] left out; hands back the violations and the ids of every rule that ran.
AXE_RUN = """
const skipped = arguments[0], done = arguments[arguments.length - 1];
const rules = axe.getRules(%s).map(rule => rule.ruleId).concat(%s).filter(id => !skipped.includes(id));
axe.run(document, {runOnly: {type: "rule", values: rules}, resultTypes: ["violations"]}).then(result => done({
  violations: result.violations.map(v => ({rule: v.id, impact: v.impact, help: v.help,
                                           nodes: v.nodes.map(n => ({target: n.target, why: n.failureSummary}))})),
  ran: [].concat(result.passes, result.violations, result.incomplete, result.inapplicable).map(r => r.id)
}), failure => done({error: String(failure)}));
""" % (json.dumps(WCAG_TAGS), json.dumps(BEST_PRACTICE))


class Audit:
    """Collects the violations of every page a case audits, and fails once at the end with
    all of them."""

    def __init__(self, axe):
        self.axe = axe
        self.faults = []
        self.pages = 0

    def page(self, browser, name, screen):
        """Audits the page the browser shows now. On the phone the page must also be laid out
        at the screen's width and fit it (no sideways scrolling)."""
        what = "%s at %s" % (name, screen)
        layout = browser.run("return [document.documentElement.clientWidth, document.documentElement.scrollWidth,"
                             " document.compatMode];")
        if screen == SCREENS[0][0]:
            if layout[0] != SCREENS[0][1]["width"] or layout[1] > layout[0]:
                self.faults.append("%s: laid out %d pixels wide, content %d pixels (no viewport line?)"
                                   % (what, layout[0], layout[1]))
        if layout[2] != "CSS1Compat":
            self.faults.append("%s: not in standards mode (%s)" % (what, layout[2]))
        browser.run(self.axe + "\n;return typeof axe;")
        skipped = NOT_APPLICABLE.get(name, {})
        for rule, why in skipped.items():
            print("%s: rule %s left out: %s" % (what, rule, why))
        result = browser.run_async(AXE_RUN, list(skipped))
        check("error" not in result, "%s: axe failed: %s" % (what, result.get("error")))
        for rule in BEST_PRACTICE + ["html-has-lang", "color-contrast", "label"]:
            check(rule in result["ran"] or rule in skipped, "%s: axe did not run the rule %s" % (what, rule))
        for v in result["violations"]:
            targets = "; ".join(" ".join(n["target"]) if isinstance(n["target"], list) else str(n["target"])
                                for n in v["nodes"])
            self.faults.append("%s: %s (%s): %s [%s]" % (what, v["rule"], v["impact"], v["help"], targets))
        self.pages += 1

    def finish(self, expected_pages):
        check_equal(self.pages, expected_pages, "pages audited")
        if self.faults:
            raise Failure("%d accessibility faults:\n  %s" % (len(self.faults), "\n  ".join(self.faults)))
        print("audited %d pages: no violation" % self.pages)


def loaded(browser, what):
    browser.wait_until("return document.readyState === 'complete';", what)


def fill(browser, fields):
    """Types each value into the field of that id; a select (value None) gets its second
    option."""
    for field, value in fields.items():
        if value is None:
            browser.run("const s = document.getElementById(%s); s.selectedIndex = 1;" % json.dumps(field))
        else:
            browser.type_into("#" + field, value, clear=True)


def example_site(args, name, **order):
    site = Site(args.program, args.source_dir, name)
    site.start_smtp()
    site.install_program()
    for stem in ("contact", "apply"):
        site.install_example(stem)
    site.install_example("order", **order)
    return site


def cv_file(site):
    path = site.root / "files" / "cv.pdf"
    path.parent.mkdir(exist_ok=True)
    path.write_bytes(b"%PDF-1.4\n" + bytes(range(256)) * 64)
    return path


def fetch_page(site, name, endpoint):
    """examples/contact-fetch.html as NAME.html of the site, posting to `endpoint`."""
    page = (Path(site.source_dir) / "examples" / "contact-fetch.html").read_text(encoding="utf-8")
    page, count = re.subn(POSTLARK_CONSTANT, lambda _: "const POSTLARK = %s;" % json.dumps(endpoint), page)
    check(count == 1, "examples/contact-fetch.html does not set POSTLARK once")
    (site.htdocs / (name + ".html")).write_text(page, encoding="utf-8")
    return "/" + name + ".html"


# --- The forms --------------------------------------------------------------------------

def case_forms(args):
    """Each example form, and the demo's index page as scripts/demo.sh writes it."""
    audit = Audit(axe_script(args))
    with example_site(args, "a11y_forms") as site:
        site.install_example("contact")
        fetch = fetch_page(site, "contact-fetch", "/cgi-bin/postlark?contact.tpl")
        demo = site.root / "demo"
        made = subprocess.run(["bash", str(Path(args.source_dir) / "scripts" / "demo.sh"), "--site", str(demo),
                               str(args.program)], stdin=subprocess.DEVNULL, capture_output=True)
        check(made.returncode == 0, "demo.sh --site failed: %s" % made.stderr[-2000:])
        demo_port = site.start_static("demo-site", demo / "htdocs")
        site.start_web()
        pages = [("contact.html", site.url("/contact.html")), ("contact-fetch.html", site.url(fetch)),
                 ("order.html", site.url("/order.html")), ("apply.html", site.url("/apply.html")),
                 ("the demo's index", "http://127.0.0.1:%d/index.html" % demo_port)]
        for screen, size in SCREENS:
            with Browser(site.root, **size) as browser:
                for name, url in pages:
                    browser.open(url)
                    loaded(browser, name)
                    audit.page(browser, name, screen)
    audit.finish(len(pages) * len(SCREENS))


# --- The pages of the templates: success and error pages ---------------------------------

def case_template_pages(args):
    """The thank-you page and the error page of each example template, reached through its
    form as a visitor submits it."""
    audit = Audit(axe_script(args))
    with example_site(args, "a11y_template_pages") as site:
        cv = cv_file(site)
        site.start_web()
        # Each: the page's name, the form, the values typed (a file chosen for "cv"), the
        # path and title of the answer.
        submissions = [
            ("contact.tpl's thank-you page", "/contact.html", CONTACT_FIELDS, "Thank you"),
            ("contact.tpl's error page", "/contact.html", {"email": "ann.example.org"}, "Your message was not sent"),
            ("apply.tpl's thank-you page", "/apply.html", dict(CONTACT_FIELDS, cv=cv),
             "Thank you for your application"),
            ("apply.tpl's error page", "/apply.html", {"name": "Ann"}, "Your application was not sent"),
            ("order.tpl's thank-you page", "/order.html", ORDER_FIELDS, "Order received"),
            ("order.tpl's error page", "/order.html", {"copies": "two"}, "Please check your order"),
        ]
        for screen, size in SCREENS:
            with Browser(site.root, **size) as browser:
                for name, form, fields, title in submissions:
                    browser.open(site.url(form))
                    loaded(browser, form)
                    fill(browser, {k: v for k, v in fields.items() if k != "cv"})
                    if "cv" in fields:
                        browser.choose_file("#cv", fields["cv"])
                    browser.click("#send")
                    browser.wait_for("/cgi-bin/postlark")
                    check_equal(browser.run("return document.title;"), title, name + ": the page's title")
                    audit.page(browser, name, screen)
    audit.finish(len(submissions) * len(SCREENS))


# --- The program's own pages -------------------------------------------------------------

def variant(site, stem, name, replacements):
    """A copy of the installed STEM.tpl as NAME.tpl, each (old, new) text replaced."""
    text = (site.cgi_bin / (stem + ".tpl")).read_text()
    for old, new in replacements:
        check(old in text, "%s.tpl does not hold %r" % (stem, old))
        text = text.replace(old, new)
    (site.cgi_bin / (name + ".tpl")).write_text(text)


def program_site(args, name):
    """The examples, and templates that lead to each failure: no SENDER (500), a mail server
    that is not there (502), a LIMIT that takes nothing (429), a REDIRECT."""
    site = example_site(args, name, allow_debug=True)
    closed = free_port()
    variant(site, "contact", "broken", [("<SENDER>forms@example.com</SENDER>", "")])
    variant(site, "contact", "closed", [("<SMTPSERVER>127.0.0.1:%d</SMTPSERVER>" % site.smtp_port,
                                         "<SMTPSERVER>127.0.0.1:%d</SMTPSERVER>" % closed)])
    variant(site, "contact", "limited", [("<LIMIT>5 per hour</LIMIT>", "<LIMIT>0 per hour</LIMIT>"),
                                         ("contact-state", "limited-state")])
    variant(site, "contact", "redirect", [("<SUCCEEDMSG>", "<REDIRECT>/contact.html</REDIRECT>\n<SUCCEEDMSG>")])
    return site, closed


CONTACT_POST = [("recipient", "owner@example.com"), ("name", "Ann"), ("email", "ann@example.org"),
                ("message", "Hello")]
# Each page of the program: its name, the query string, the fields posted (None: a GET), the
# status and the title it must have.
PROGRAM_PAGES = [
    ("405 Form Submit Error", "contact.tpl", None, 405, "Form Submit Error"),
    ("404 Error loading template file", "missing.tpl", CONTACT_POST, 404, "Error loading template file"),
    ("403 Mail error", "contact.tpl", [("recipient", "intruder@example.net")] + CONTACT_POST[1:], 403, "Mail error"),
    ("500 Tag missing", "broken.tpl", CONTACT_POST, 500, "Tag missing"),
    ("502 Socket Error", "closed.tpl", CONTACT_POST, 502, "Socket Error"),
    ("429 Too many submissions", "limited.tpl", CONTACT_POST, 429, "Too many submissions"),
    ("200 debug page", "order.tpl&debug", [("shop", "orders@example.com"), ("item", "Larks of Europe"),
                                           ("copies", "1"), ("customer", "Bo"), ("email", "bo@example.se")],
     200, "rfc821 mail transaction process"),
]


def case_program_pages(args):
    """Every kind of page the program writes itself: 405, 404, 403, 500, 502, 429, the debug
    page, and the short page of a redirect."""
    audit = Audit(axe_script(args))
    site, _ = program_site(args, "a11y_program_pages")
    with site:
        site.start_web()
        # The status and title of each page first, so that the audit below sees the page it names.
        for name, query, fields, status, title in PROGRAM_PAGES:
            if fields is None:
                try:
                    with urllib.request.urlopen(site.url("/cgi-bin/postlark?" + query), timeout=90) as answer:
                        got, body = answer.status, answer.read()
                except urllib.error.HTTPError as error:
                    got, body = error.code, error.read()
            else:
                got, _, body = site.post("/cgi-bin/postlark?" + query, fields)
            check_equal(got, status, name + ": HTTP status")
            check(("<TITLE>%s</TITLE>" % title).encode() in body, "%s: not the page: %r" % (name, body[:300]))
        # A browser follows the redirect and never shows its page: the page is served as a
        # file of the site, byte for byte as the program wrote it.
        got, headers, body = site.post("/cgi-bin/postlark?redirect.tpl", CONTACT_POST)
        check_equal((got, headers.get("location")), (303, "/contact.html"), "redirect: status and Location")
        (site.htdocs / "see-other.html").write_bytes(body)
        for screen, size in SCREENS:
            with Browser(site.root, **size) as browser:
                for name, query, fields, status, title in PROGRAM_PAGES:
                    if fields is None:
                        browser.open(site.url("/cgi-bin/postlark?" + query))
                    else:
                        browser.open(site.url(launcher(site, re.sub(r"\W", "", name), query, fields)))
                    browser.wait_for("/cgi-bin/postlark")
                    check_equal(browser.run("return document.title;"), title, name + ": the page's title")
                    audit.page(browser, name, screen)
                browser.open(site.url("/see-other.html"))
                loaded(browser, "the redirect's page")
                audit.page(browser, "303 the redirect's page", screen)
    audit.finish((len(PROGRAM_PAGES) + 1) * len(SCREENS))


# --- contact-fetch.html: every state of the page ------------------------------------------

def fetch_states(site, closed):
    """The pages of contact-fetch.html that lead to each state: its name, the page, the
    values typed, and a script that holds when the page shows that state."""
    notice = 'return document.getElementById("notice").textContent.includes(%s);'
    return [
        ("fetch: field errors", fetch_page(site, "fetch-contact", "/cgi-bin/postlark?contact.tpl"),
         {"name": "", "email": "ann.example.org", "message": "Hello"},
         'return document.querySelectorAll("[aria-invalid=true]").length === 2;'),
        ("fetch: thank-you text", "/fetch-contact.html", CONTACT_FIELDS,
         'return !document.getElementById("thanks").hidden;'),
        ("fetch: 429", fetch_page(site, "fetch-limited", "/cgi-bin/postlark?limited.tpl"), CONTACT_FIELDS,
         notice % json.dumps("Too many submissions")),
        ("fetch: 502", fetch_page(site, "fetch-closed", "/cgi-bin/postlark?closed.tpl"), CONTACT_FIELDS,
         notice % json.dumps("Socket Error")),
        ("fetch: no connection", fetch_page(site, "fetch-nowhere",
                                            "http://127.0.0.1:%d/cgi-bin/postlark?contact.tpl" % closed),
         CONTACT_FIELDS, notice % json.dumps("did not get an answer")),
    ]


def case_fetch_states(args):
    """contact-fetch.html after each kind of answer: errors beside their fields, the
    thank-you text, the notice of a 429, of a 502 and of no connection at all."""
    audit = Audit(axe_script(args))
    site, closed = program_site(args, "a11y_fetch_states")
    with site:
        site.start_web()
        states = fetch_states(site, closed)
        for screen, size in SCREENS:
            with Browser(site.root, **size) as browser:
                for name, page, fields, shown in states:
                    browser.open(site.url(page))
                    loaded(browser, page)
                    fill(browser, fields)
                    browser.click("#send")
                    browser.wait_until(FETCH_ANSWERED, name)
                    check(browser.run(shown), "%s: the page does not show it: %s" % (name, browser.run(
                        "return document.querySelector('main').innerText;")))
                    audit.page(browser, name, screen)
    audit.finish(len(states) * len(SCREENS))


# --- The keyboard ------------------------------------------------------------------------

# The focus indicator of an element: what of its look may show the focus.
FOCUS_LOOK = """
const e = document.getElementById(arguments[0]), s = getComputedStyle(e);
return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset, s.boxShadow].join(" | ");
"""
ACTIVE = ("const e = document.activeElement;"
          " return !e || e === document.body ? 'body' : (e.id || e.tagName);")

# Each form: its page and the ids of its controls in the order Tab must reach them.
TAB_ORDERS = [
    ("/contact.html", ["name", "email", "message", "send"]),
    ("/apply.html", ["name", "email", "message", "cv", "send"]),
    ("/order.html", ["item", "copies", "customer", "email", "phone", "send"]),
    ("/fetch-contact.html", ["name", "email", "message", "send"]),
]


def look(browser, element):
    return browser.run(FOCUS_LOOK, element)


def blur(browser):
    browser.run("if (document.activeElement) document.activeElement.blur(); window.focus();")


def tab_to(browser, element, what):
    """Moves the focus from the top of the page to `element` with Tab alone."""
    blur(browser)
    for _ in range(20):
        browser.press(Browser.TAB)
        if browser.run(ACTIVE) == element:
            return
    raise Failure("%s: Tab never reaches %s" % (what, element))


def check_tab_order(browser, page, order):
    """From the top of the page, Tab reaches each control in order, and each shows that it
    has the focus: its outline or shadow differs from its look without the focus."""
    blur(browser)
    unfocused = {element: look(browser, element) for element in order}
    for element in order:
        browser.press(Browser.TAB)
        check_equal(browser.run(ACTIVE), element,
                    "%s: the control Tab reaches after %s" % (page, order[:order.index(element)]))
        focused = look(browser, element)
        check(focused != unfocused[element], "%s: %s looks the same with the focus as without it: %s"
              % (page, element, focused))


def case_keyboard(args):
    """The forms with the keyboard alone: the Tab order and a visible focus on every control,
    Enter in a text field submits, the error page's link leads back to the form with what was
    typed still in it, and in contact-fetch.html the focus after an error: on the first
    field marked invalid (its focus ring unlike the look of the other invalid field), or,
    after a failure that is no field's, still on the Send button, never on the page."""
    site, closed = program_site(args, "a11y_keyboard")
    with site:
        variant(site, "order", "order", [("<DEBUG>on</DEBUG>\n", "")])  # the thank-you page, not the dialogue
        site.start_web()
        fetch_states(site, closed)
        with Browser(site.root, width=1280, height=900) as browser:
            for page, order in TAB_ORDERS:
                browser.open(site.url(page))
                loaded(browser, page)
                check_tab_order(browser, page, order)

            # Enter in a text field submits the form; the error page's link goes back to the
            # form, which still holds what was typed (the file input aside).
            for page, fields, field, title, back in [
                    ("/contact.html", CONTACT_FIELDS, "name", "Thank you", None),
                    ("/order.html", ORDER_FIELDS, "customer", "Order received", None),
                    ("/contact.html", {"name": "Ann", "email": "ann.example.org", "message": "Hi"}, "email",
                     "Your message was not sent", "Back to the contact form"),
                    ("/apply.html", {"name": "Ann", "email": "ann@example.org", "message": "Hi"}, "name",
                     "Your application was not sent", "Back to the application form"),
                    ("/order.html", {"item": None, "copies": "two", "customer": "Bo", "email": "bo@example.se"},
                     "email", "Please check your order", "Back to the order form")]:
                what = "%s, Enter in %s" % (page, field)
                browser.open(site.url(page))
                loaded(browser, page)
                fill(browser, fields)
                typed = {f: browser.run("return document.getElementById(%s).value;" % json.dumps(f)) for f in fields}
                tab_to(browser, field, what)
                browser.press(Browser.ENTER)
                browser.wait_for("/cgi-bin/postlark")
                check_equal(browser.run("return document.title;"), title, what + ": the answer's title")
                if back is None:
                    continue
                blur(browser)
                browser.press(Browser.TAB)
                check_equal(browser.run("return document.activeElement.textContent;"), back,
                            what + ": the first control of the error page")
                browser.press(Browser.ENTER)
                browser.wait_for(page)
                for f, value in typed.items():
                    check_equal(browser.run("return document.getElementById(%s).value;" % json.dumps(f)), value,
                                "%s: %s after the link back" % (what, f))

            # contact-fetch.html: two fields fail; the focus goes to the first, and its focus
            # ring tells it from the other invalid field.
            browser.open(site.url("/fetch-contact.html"))
            loaded(browser, "the fetch page")
            fill(browser, {"email": "ann.example.org", "message": "Hi"})
            tab_to(browser, "send", "fetch, field errors")
            browser.press(Browser.ENTER)
            browser.wait_until(FETCH_ANSWERED, "the field errors")
            check_equal(browser.run(ACTIVE), "name", "fetch, field errors: the focused control")
            for focused, other in (("name", "email"), ("email", "name")):
                tab_to(browser, focused, "fetch, field errors")
                check(look(browser, focused) != look(browser, other),
                      "fetch, field errors: focused %s looks like the unfocused invalid %s: %s"
                      % (focused, other, look(browser, other)))

            # A failure that is no field's: the focus stays on Send, the notice says why.
            for page, shown in (("/fetch-limited.html", "Too many submissions"),
                                ("/fetch-closed.html", "Socket Error"),
                                ("/fetch-nowhere.html", "did not get an answer")):
                what = "%s, Send pressed with Enter" % page
                browser.open(site.url(page))
                loaded(browser, page)
                fill(browser, CONTACT_FIELDS)
                tab_to(browser, "send", what)
                browser.press(Browser.ENTER)
                browser.wait_until(FETCH_ANSWERED, what)
                check(shown in browser.run('return document.getElementById("notice").textContent;'),
                      what + ": the notice does not say " + shown)
                check_equal(browser.run(ACTIVE), "send", what + ": the focused control after the failure")
                check_equal(browser.run('return document.getElementById("notice").getAttribute("role");'), "status",
                            what + ": the notice is not a status region that screen readers read out")


CASES = {
    "forms": case_forms,
    "template_pages": case_template_pages,
    "program_pages": case_program_pages,
    "fetch_states": case_fetch_states,
    "keyboard": case_keyboard,
}

if __name__ == "__main__":
    sys.exit(main(CASES))
