"""Every kind of page in the site's own layout, as a visitor's browser shows it: lighttpd runs
the program as CGI with a template whose LAYOUT names an HTML file of the site (a stylesheet
link, a header and a footer), aiosmtpd (or no server at all) takes the mail, and headless
Chromium opens each page at 400 and at 1280 CSS pixels. The page's title and message must be
inside the layout, the layout's own HTML must be as written (nothing of it escaped, its
stylesheet applied), and a form value with markup must stay text.

    test_layout.py --program BUILD/postlark --source-dir SRC [--cache DIR] CASE
"""

import re
import sys
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Browser, Site, check, check_equal, free_port, launcher, main  # noqa: E402

# The site's layout: the title in <title> and as the heading, the status on the main element,
# a '$' of its own that is no place, and an entity that must stay one.
LAYOUT = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>$title$ | Larks</title><link rel="stylesheet" href="/site.css"></head>
<body><header id="top">Larks &amp; Co <em>since 1999</em></header>
<main id="page" data-status="$status$"><h1>$title$</h1>
$message$
</main><footer id="end">Members pay $5 a year</footer></body></html>
"""
STYLESHEET = "header { background: rgb(10, 20, 30); color: white; } main { max-width: 40rem; }\n"

TEMPLATE = """<LAYOUT>layouts/site.html</LAYOUT>
%(extra)s<SENDER>forms@example.com</SENDER>
<SMTPSERVER>127.0.0.1:%(port)d</SMTPSERVER>
<RECIPIENTS>owner@example.com</RECIPIENTS>
<SUBJECT>A note</SUBJECT>
<MSGBODY>$note$</MSGBODY>
<SUCCEEDMSG><p id="thanks">Thanks, $name$.</p></SUCCEEDMSG>
<ERRTEMPLATE><p id="said">You wrote: $note$</p><ul>$err$</ul></ERRTEMPLATE>
<FORMDATA>
<NAME="name" REQUIRED REQUIREDERR="Please tell us your name.">
<NAME="note">
<NAME="to" SENDTO>
</FORMDATA>
"""

MARKUP = "<b>bold</b> & <script>alert(1)</script>"
FORM = [("name", "Ann"), ("note", "Hi"), ("to", "owner@example.com")]
# Each page: its name, the template's extra sections, the query's suffix, the fields posted
# (None: a GET), the status, the title, and a piece of its message's text as the browser shows it.
PAGES = [
    ("the success page", "", "", [("name", MARKUP), ("note", "Hi"), ("to", "owner@example.com")], 200,
     "Form sent", "Thanks, " + MARKUP + "."),
    ("the error page", "", "", [("note", MARKUP), ("to", "owner@example.com")], 400,
     "Please check the form", "You wrote: " + MARKUP),
    ("405", "", "", None, 405, "Form Submit Error", "You must submit a form with a POST method."),
    ("403", "", "", [("name", "Ann"), ("to", "eve@evil.test")], 403, "Mail error", "The address in to= is not allowed."),
    ("500", "<MAXLINKS>many</MAXLINKS>\n", "", FORM, 500, "Mail error",
     "The <maxlinks> section of the template file must be a whole number"),
    ("502", "closed", "", FORM, 502, "Socket Error", "An error occured while establishing a socketconnection."),
    ("429", "<LIMIT>0 per hour</LIMIT>\n<STATEFILE>%(data)s/look.state</STATEFILE>\n", "", FORM, 429,
     "Too many submissions", "Please try again later."),
    ("the debug page", "<DEBUG>on</DEBUG>\n", "&debug", FORM, 200, "rfc821 mail transaction process", "MAIL FROM:<forms@example.com>"),
    ("a page in German", "<LANGUAGE>de</LANGUAGE>\n", "", [("name", "Ann"), ("to", "eve@evil.test")], 403, None, None),
]
SCREENS = [("400 px", dict(width=400, height=800, phone=True)), ("1280 px", dict(width=1280, height=900))]

# What the browser sees of the page: the layout's pieces, where the title and message stand,
# whether the stylesheet applies, and whether the page fits the screen.
LOOK = """
const q = (s) => document.querySelector(s);
const main = q('#page');
return {
  title: document.title,
  heading: main && main.querySelector('h1') ? main.querySelector('h1').textContent : null,
  status: main ? main.dataset.status : null,
  text: main ? main.textContent : '',
  header: q('#top') ? q('#top').textContent : null,
  emphasis: q('#top em') ? q('#top em').textContent : null,
  footer: q('#end') ? q('#end').textContent : null,
  background: q('#top') ? getComputedStyle(q('#top')).backgroundColor : null,
  bold: document.querySelectorAll('#page b, #page script').length,
  mains: document.querySelectorAll('main').length,
  lang: document.documentElement.lang,
  width: [document.documentElement.clientWidth, document.documentElement.scrollWidth],
};
"""


def case_layout_pages(args):
    """Every kind of page in the layout, at both widths."""
    site = Site(args.program, args.source_dir, "layout_pages")
    site.start_smtp()
    site.install_program()
    closed = free_port()
    (site.cgi_bin / "layouts").mkdir()
    (site.cgi_bin / "layouts" / "site.html").write_text(LAYOUT)
    (site.htdocs / "site.css").write_text(STYLESHEET)
    # German words for the page in German: the program's own table, as the tests of the
    # texts check it.
    german = (Path(args.source_dir) / "cgi" / "page_texts_de.cpp").read_text(encoding="utf-8")
    german_title = re.search(r'\{"recipient\.title", "([^"]*)"\}', german).group(1)
    pages = []
    for index, (name, extra, suffix, fields, status, title, text) in enumerate(PAGES):
        stem = "look%d" % index
        port = closed if extra == "closed" else site.smtp_port
        sections = "" if extra == "closed" else extra % {"data": site.data}
        (site.cgi_bin / (stem + ".tpl")).write_text(TEMPLATE % {"extra": sections, "port": port})
        if title is None:
            title = german_title
        pages.append((name, stem + ".tpl" + suffix, fields, status, title, text))
    with site:
        site.start_web()
        # The status of each page first, as the program writes it.
        for name, query, fields, status, title, _ in pages:
            if fields is None:
                try:
                    with urllib.request.urlopen(site.url("/cgi-bin/postlark?" + query), timeout=90) as answer:
                        got = answer.status
                except urllib.error.HTTPError as error:
                    got = error.code
            else:
                got, _, _ = site.post("/cgi-bin/postlark?" + query, fields)
            check_equal(got, status, name + ": HTTP status")
        # The redirect's page: a browser follows it, so its page is served as a file.
        (site.cgi_bin / "moved.tpl").write_text(
            TEMPLATE % {"extra": "<REDIRECT>/thanks.html</REDIRECT>\n", "port": site.smtp_port})
        got, headers, body = site.post("/cgi-bin/postlark?moved.tpl", FORM)
        check_equal((got, headers.get("location")), (303, "/thanks.html"), "redirect: status and Location")
        (site.htdocs / "see-other.html").write_bytes(body)
        pages.append(("the redirect's page", None, "file", 303, "See Other", "/thanks.html"))
        for screen, size in SCREENS:
            with Browser(site.root, **size) as browser:
                for index, (name, query, fields, status, title, text) in enumerate(pages):
                    what = "%s at %s" % (name, screen)
                    if fields == "file":
                        browser.open(site.url("/see-other.html"))
                        browser.wait_for("/see-other.html")
                    else:
                        browser.open(site.url("/cgi-bin/postlark?" + query) if fields is None
                                     else site.url(launcher(site, "p%d" % index, query, fields)))
                        browser.wait_for("/cgi-bin/postlark")
                    seen = browser.run(LOOK)
                    # The layout as written: its header with its markup, its entity, its own '$'.
                    check_equal(seen["header"], "Larks & Co since 1999", what + ": the layout's header")
                    check_equal(seen["emphasis"], "since 1999", what + ": the header's own markup")
                    check_equal(seen["footer"], "Members pay $5 a year", what + ": the layout's footer")
                    check_equal(seen["background"], "rgb(10, 20, 30)", what + ": the stylesheet applies")
                    check_equal(seen["mains"], 1, what + ": one main element")
                    check_equal(seen["lang"], "en", what + ": the layout's language")
                    # The page inside it.
                    check_equal(seen["title"], title + " | Larks", what + ": the title in <title>")
                    check_equal(seen["heading"], title, what + ": the title as the heading")
                    check_equal(seen["status"], str(status), what + ": the status")
                    if text is not None:
                        check(text in seen["text"], "%s: the message %r is not inside the layout: %r"
                              % (what, text, seen["text"][:600]))
                    # A value with markup is text: no element of it.
                    check_equal(seen["bold"], 0, what + ": elements made of a form value")
                    if screen == SCREENS[0][0]:
                        check(seen["width"][0] == 400 and seen["width"][1] <= 400,
                              "%s: laid out %d wide, content %d" % (what, seen["width"][0], seen["width"][1]))
    print("%d pages in the layout at %d widths" % (len(pages), len(SCREENS)))


# What the built-in layout looks like: the text's colour, the font, the heading, the width.
BUILT_IN_LOOK = """
const body = getComputedStyle(document.body);
const h1 = document.querySelector('main h1');
return {
  color: body.color, font: body.fontFamily, maxWidth: body.maxWidth,
  heading: h1 ? h1.textContent : null, lang: document.documentElement.lang,
  dark: matchMedia('(prefers-color-scheme: dark)').matches,
  links: document.querySelectorAll('link[rel=stylesheet], script[src], img').length,
  width: [document.documentElement.clientWidth, document.documentElement.scrollWidth],
};
"""


def luminance(css):
    """The relative luminance (0 black, 1 white) of a computed rgb()/rgba() colour."""
    red, green, blue = (int(v) / 255 for v in re.findall(r"[\d.]+", css)[:3])
    linear = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in (red, green, blue)]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def case_built_in_dark(args):
    """The program's own pages without a LAYOUT, on a phone in light and in dark mode: the
    system's font, a readable width, the title as the heading, dark text on a light page and
    light text on a dark one, nothing loaded from anywhere, no sideways scrolling."""
    site = Site(args.program, args.source_dir, "built_in_dark")
    site.start_smtp()
    site.install_program()
    (site.cgi_bin / "plain.tpl").write_text(
        TEMPLATE.replace("<LAYOUT>layouts/site.html</LAYOUT>\n", "") % {"extra": "<DEBUG>on</DEBUG>\n",
                                                                         "port": site.smtp_port})
    pages = [("405", "plain.tpl", None, "Form Submit Error"),
             ("403", "plain.tpl", [("name", "Ann"), ("to", "eve@evil.test")], "Mail error"),
             ("the debug page", "plain.tpl&debug", FORM, "rfc821 mail transaction process")]
    with site:
        site.start_web()
        with Browser(site.root, width=400, height=800, phone=True) as browser:
            for index, (name, query, fields, title) in enumerate(pages):
                for scheme in ("light", "dark"):
                    what = "%s in %s mode" % (name, scheme)
                    browser.open(site.url("/cgi-bin/postlark?" + query) if fields is None
                                 else site.url(launcher(site, "b%d%s" % (index, scheme), query, fields)))
                    browser.wait_for("/cgi-bin/postlark")
                    browser.emulate_media("prefers-color-scheme", scheme)
                    seen = browser.run(BUILT_IN_LOOK)
                    check_equal(seen["dark"], scheme == "dark", what + ": the emulated scheme")
                    check_equal(seen["heading"], title, what + ": the title as the heading")
                    check_equal(seen["lang"], "en", what + ": the page's language")
                    check("system-ui" in seen["font"], "%s: not the system's font: %s" % (what, seen["font"]))
                    check_equal(seen["maxWidth"], "640px", what + ": the readable width (40rem)")
                    check_equal(seen["links"], 0, what + ": resources loaded from elsewhere")
                    check(seen["width"][1] <= seen["width"][0], "%s: wider than the screen: %r" % (what, seen["width"]))
                    light = luminance(seen["color"])
                    check(light < 0.2 if scheme == "light" else light > 0.8,
                          "%s: the text's colour %s does not suit the scheme" % (what, seen["color"]))
    print("%d pages of the built-in layout in light and dark mode" % len(pages))


if __name__ == "__main__":
    sys.exit(main({"layout_pages": case_layout_pages, "built_in_dark": case_built_in_dark}))
