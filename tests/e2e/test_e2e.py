"""End-to-end tests: lighttpd runs the built program as CGI with the templates of examples/,
aiosmtpd receives the mail, headless Chromium submits the contact form and the application
form with a CV.

    test_e2e.py --program BUILD/postlark --source-dir SRC [--artifacts DIR] CASE

Every check compares exact bytes: the HTTP response body (the program's CR LF included),
the envelope and the bytes of each message as the mail server stored them, the data file.
A message with attachments is decoded by the email package, and each file compared with
the bytes uploaded.
"""

import email
import email.policy
import http.client
import json
import os
import re
import secrets
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import (DATE_RE, MESSAGE_ID_RE, Browser, Site, check, check_equal, check_match, crlf,  # noqa: E402
                     helo_name, main, program_page, with_style_named)

SENDER = b"forms@example.com"
OWNER = "owner@example.com"
# Every page's opening behind the CGI header, which lighttpd consumes.
HEAD = (b'<!DOCTYPE html>\r\n<HTML>\r\n<meta charset="UTF-8">\r\n'
        b'<meta name="viewport" content="width=device-width, initial-scale=1">\r\n')
DATE_AND_TIME = rb"[0-9]{2}/[0-9]{2}/[0-9]{2};[0-9]{2}:[0-9]{2}:[0-9]{2}"


def page_escape(text):
    """How the program writes a form value into a page: the markup characters as entities,
    every control character but tab, CR and LF as U+FFFD."""
    for raw, entity in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "&#39;")):
        text = text.replace(raw, entity)
    return "".join("\ufffd" if (ord(c) < 32 and c not in "\t\r\n") or ord(c) == 127 else c for c in text)


def contact_site(args, name):
    site = Site(args.program, args.source_dir, name)
    site.start_smtp()
    site.install_program()
    site.install_example("contact")
    site.start_web()
    return site


# --- What the examples' templates make of a submission ----------------------------------

def example_page(title, content):
    """A page of an example's SUCCEEDMSG or ERRTEMPLATE behind the program's opening: its own
    language, title and <main> around `content` (lines)."""
    return HEAD + crlf('<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>%s</title>\n</head>\n<body>\n'
                       "<main>\n%s</main>\n</body>\n</html>\n" % (title, "".join(line + "\n" for line in content)))


def back_link(form, text):
    """The error pages' link back to the form: back in the history, where one is."""
    return ('<p><a href="/%s" onclick="if (history.length > 1) { history.back(); return false; }">%s</a></p>'
            % (form, text))


def error_items(items):
    return "<ul>%s</ul>" % "".join("<li>" + item for item in items)


def contact_success_page(name, email):
    return example_page("Thank you", [
        "<h1>Thank you, %s!</h1>" % page_escape(name),
        "<p>Your message is on its way.  We will answer you at %s.</p>" % page_escape(email),
        '<p><a href="/contact.html">Back to the contact form</a></p>'])


def contact_error_page(items):
    return example_page("Your message was not sent", [
        "<h1>Your message was not sent</h1>", "<p>Please go back to the form and correct the following:</p>",
        error_items(items), back_link("contact.html", "Back to the contact form")])


def contact_body(name, email, message):
    """The main message's body as sent: the template's lines end in CR LF, the typed
    message keeps the CR LF the browser sent. The format's CR LF and the first CR LF of the
    end-of-data sequence follow it."""
    return ("A visitor has written to you through the contact form.\r\n\r\n"
            "Name:      %s\r\nE-mail:    %s\r\nSent from: 127.0.0.1\r\n\r\nMessage:\r\n%s\r\n"
            % (name, email, message)) + "\r\n\r\n"


def reply_body():
    """The automatic reply's body: the same for every visitor, since it goes to an address
    that the visitor typed and must carry no text of the visitor's choosing."""
    return ("Hello,\r\n\r\n"
            "thank you for writing to us.  We have received your message and will\r\n"
            "answer it as soon as we can.\r\n\r\n"
            "The team at www.example.com\r\n") + "\r\n\r\n"


def check_contact_mails(site, name, email, message, what):
    """The two messages of a contact submission: the main message to the owner and the
    automatic reply to the visitor. Header and body checks hold for the plain format and
    for the MIME format alike; with plain ASCII text the bytes are compared as they are."""
    mails = site.mails()
    check(len(mails) == 2, "%s: expected the message and the automatic reply, got %d messages" % (what, len(mails)))
    main_mail, reply = mails
    address = email.lower()
    ascii_only = all(ord(c) < 128 for c in name + email + message)

    check_equal(main_mail.envelope["mail_from"], SENDER.decode(), what + ": MAIL FROM of the message")
    check_equal(main_mail.envelope["rcpt_tos"], [OWNER], what + ": RCPT TO of the message")
    subject = "Contact form: message from " + name
    extra = main_mail.check_headers(
        [b"From: " + SENDER, b"Sender: " + SENDER, b"Reply-To:  owner@example.com ",
         b"Subject: " + subject.encode() if ascii_only else "Subject",
         b"To:  owner@example.com", b"X-Mailer: <Postlark 1.4>"], what + ": message")
    check_equal(main_mail.header_text("Subject"), subject, what + ": Subject of the message")
    expected_body = contact_body(name, email, message)
    if extra:
        charset = b"us-ascii" if ascii_only else b"utf-8"
        check_equal(extra[b"Content-Type"], b"text/plain; charset=" + charset, what + ": Content-Type")
    if ascii_only and extra.get(b"Content-Transfer-Encoding", b"7bit") == b"7bit":
        check_equal(main_mail.body, expected_body.encode(), what + ": body of the message")
    else:
        check_equal(main_mail.body_text(extra), expected_body, what + ": body of the message")

    check_equal(reply.envelope["mail_from"], SENDER.decode(), what + ": MAIL FROM of the reply")
    check_equal(reply.envelope["rcpt_tos"], [address], what + ": RCPT TO of the reply")
    extra = reply.check_headers(
        [b"From: " + SENDER, b"Sender: " + SENDER, b"Reply-To: " + SENDER + b" ",
         b"Subject: Thank you for your message", b"To: " + address.encode(), b"X-Mailer: <Postlark 1.4>"],
        what + ": reply", reply=True)
    expected_reply = reply_body()
    if ascii_only and extra.get(b"Content-Transfer-Encoding", b"7bit") == b"7bit":
        check_equal(reply.body, expected_reply.encode(), what + ": body of the reply")
    else:
        check_equal(reply.body_text(extra), expected_reply, what + ": body of the reply")
    check(main_mail.message_id() != reply.message_id(), what + ": the two messages share a Message-ID")


def check_contact_record(site, name, email, what):
    record = site.data_file("contact-log.txt")
    check(record is not None, what + ": the data file was not written")
    check_match(rb"contact;" + DATE_AND_TIME + re.escape((";%s;%s" % (name, email.lower())).encode()) + rb"\r\n",
                record, what + ": data file record")


# --- Cases ------------------------------------------------------------------------------

def case_contact_success(args):
    """A visitor's message through lighttpd, postlark and aiosmtpd: the thank-you page, the
    message to the owner, the automatic reply, the data file record."""
    name, email = "Ann Example", "Ann.Example@Example.ORG"
    # A browser sends every line break of a textarea as CR LF; lines that begin with a dot
    # must arrive as they were typed.
    message = "Hello,\r\nplease call me back.\r\n.\r\n.NET question\r\nThanks"
    with contact_site(args, "contact_success") as site:
        fields = [("recipient", OWNER), ("name", name), ("email", email), ("message", message)]
        status, headers, body = site.post("/cgi-bin/postlark?contact.tpl", fields)
        # The visitor's address is lower-cased once it has received the automatic reply.
        site.check_page(status, headers, body, contact_success_page(name, email.lower()), "success")
        check_contact_mails(site, name, email, message, "success")
        check_contact_record(site, name, email, "success")


VALIDATION_CASES = [
    ("empty name and an address without @",
     [("recipient", OWNER), ("name", ""), ("email", "ann.example.org"), ("message", "Hello")],
     ["Please tell us your name.", "Your e-mail address does not look right; please check it."]),
    ("nothing filled in",
     [("recipient", OWNER)],
     ["Please tell us your name.", "Please give your e-mail address, so that we can answer you.",
      "Please write your message."]),
]


def case_validation_error(args):
    """A form that fails its checks gets the template's error page, and nothing is sent or
    recorded."""
    with contact_site(args, "validation_error") as site:
        for name, fields, items in VALIDATION_CASES:
            status, headers, body = site.post("/cgi-bin/postlark?contact.tpl", fields)
            site.check_page(status, headers, body, contact_error_page(items), name, 400)
            check(site.mails() == [], "%s: mail arrived for a form that failed its checks" % name)
            check(site.data_file("contact-log.txt") is None, "%s: a data file record was written" % name)


NOT_ALLOWED_CASES = [
    ("an address not listed", "intruder@example.net"),
    ("a listed address with another behind it", OWNER + ",intruder@example.net"),
    ("a listed address inside a longer one", "owner@example.com.example.net"),
]


def case_recipient_not_allowed(args):
    """A SENDTO value that the RECIPIENTS section does not list ends the request before any
    mail is sent; a listed address in other letter case is taken."""
    page = program_page(b"Mail error", b"The address in recipient= is not allowed.  Please list it "
                                       b"in the &lt;recipients&gt; section of the template file")
    fields = [("name", "Eve"), ("email", "eve@example.net"), ("message", "Hello")]
    with contact_site(args, "recipient_not_allowed") as site:
        for name, recipient in NOT_ALLOWED_CASES:
            status, headers, body = site.post("/cgi-bin/postlark?contact.tpl", [("recipient", recipient)] + fields)
            site.check_page(status, headers, body, page, name, 403)
            check(site.mails() == [], "%s: mail arrived for an address that is not allowed" % name)
            check(site.data_file("contact-log.txt") is None, "%s: a data file record was written" % name)
        status, headers, body = site.post("/cgi-bin/postlark?contact.tpl", [("recipient", "Owner@Example.COM")] + fields)
        site.check_page(status, headers, body, contact_success_page("Eve", "eve@example.net"), "listed, other case")
        mails = site.mails()
        check(len(mails) == 2, "listed, other case: expected 2 messages, got %d" % len(mails))
        check_equal(mails[0].envelope["rcpt_tos"], [OWNER], "listed, other case: RCPT TO")


LOADING_PAGE = program_page(b"Error loading template file", b"Error occured loading the template file.  "
                            b"Please contact your system administrator")


def case_template_chain(args):
    """The site laid out the unsafe way, with the data file beside the templates: a visitor
    posts a record that holds a whole template (a relay to any address, a file of its choosing,
    the environment in the page), then asks for the data file as the template. Postlark loads
    only .tpl files, so the second request gets the loading page, sends nothing and writes
    nothing; and a DFILE named like a template is never written."""
    forged = ("<SENDER>boss@victim.test</SENDER><SMTPSERVER>127.0.0.1:%d</SMTPSERVER>"
              "<RECIPIENTS>anyone@victim.test</RECIPIENTS><SUBJECT>spam</SUBJECT><MSGBODY>spam</MSGBODY>"
              "<DFILE>../htdocs/owned.html</DFILE><DFILEFORMAT>owned</DFILEFORMAT>"
              "<SUCCEEDMSG>$document_root$</SUCCEEDMSG><ERRTEMPLATE>$err$</ERRTEMPLATE>"
              "<FORMDATA><NAME=\"to\" SENDTO></FORMDATA>")
    with Site(args.program, args.source_dir, "template_chain") as site:
        site.start_smtp()
        site.install_program()
        site.install_example("contact", **{"/var/lib/postlark/contact-log.txt": "contact-log.txt"})
        site.start_web()
        fields = [("recipient", OWNER), ("name", forged % site.smtp_port), ("email", "eve@example.net"),
                  ("message", "Hello")]
        status, _, body = site.post("/cgi-bin/postlark?contact.tpl", fields)
        check(status == 200 and b"Thank you" in body, "the record was not written: %d %r" % (status, body[:300]))
        record = (site.cgi_bin / "contact-log.txt").read_bytes()
        check(b"<SMTPSERVER>" in record, "the record does not hold the forged sections: %r" % record)
        sent = len(site.mails())
        for query in ("contact-log.txt", "contact-log.txt&debug", "./contact-log.txt", "contact-log.txt%2e"):
            status, headers, body = site.post("/cgi-bin/postlark?" + query, [("to", "anyone@victim.test")])
            site.check_page(status, headers, body, LOADING_PAGE, query, 404)
        check(len(site.mails()) == sent, "the forged template sent mail")
        check(not (site.htdocs / "owned.html").exists(), "the forged template wrote a file")

    with Site(args.program, args.source_dir, "template_chain_dfile") as site:
        site.start_smtp()
        site.install_program()
        site.install_example("contact", **{"/var/lib/postlark/contact-log.txt": "contact-log.tpl"})
        site.start_web()
        fields = [("recipient", OWNER), ("name", "Ann"), ("email", "ann@example.net"), ("message", "Hello")]
        status, headers, body = site.post("/cgi-bin/postlark?contact.tpl", fields)
        site.check_page(status, headers, body, contact_success_page("Ann", "ann@example.net"), "DFILE *.tpl")
        check(len(site.mails()) == 2, "DFILE *.tpl: the mail did not go out")
        check(not (site.cgi_bin / "contact-log.tpl").exists(), "a data file named like a template was written")


ORDER_ERROR_CASES = [
    ("every kind of fault",
     [("shop", "orders@example.com"), ("item", ""), ("copies", "two"), ("customer", "Bo"), ("phone", "+49 30 1234")],
     ["Please choose a book.", "Please give the number of copies in digits.",
      "Please give your e-mail address for the confirmation.",
      "Please write the telephone number with digits and ( ) + - / only, without blanks."]),
    ("a required number left empty",
     [("shop", "orders@example.com"), ("item", "Larks of Europe"), ("copies", ""), ("customer", "Bo"),
      ("email", "bo@example.se"), ("total", "twelve")],
     ["Please say how many copies you want.", "Invalid type in total=, Please go back"]),
]


def order_error_page(items):
    return example_page("Please check your order", [
        "<h1>Please check your order</h1>", error_items(items), "<p>Please correct your order and send it again.</p>",
        back_link("order.html", "Back to the order form")])


def case_order_debug(args):
    """The order form with the debug switch: the page shows the whole SMTP dialogue instead
    of the thank-you page; field faults still get the error page."""
    with Site(args.program, args.source_dir, "order_debug") as site:
        site.start_smtp()
        site.install_program()
        site.install_example("order", allow_debug=True)
        site.start_web()
        for name, fields, items in ORDER_ERROR_CASES:
            status, headers, body = site.post("/cgi-bin/postlark?order.tpl&debug", fields)
            site.check_page(status, headers, body, order_error_page(items), name, 400)
            check(site.mails() == [], "%s: mail arrived for an order that failed its checks" % name)

        fields = [("shop", "orders@example.com"), ("total", "24"), ("item", "Larks of Europe"), ("copies", "2"),
                  ("customer", "Bo Berg"), ("email", "Bo@Example.SE"), ("phone", "030/123-45")]
        status, headers, body = site.post("/cgi-bin/postlark?order.tpl&debug", fields)
        check(status == 200, "debug: HTTP status %d" % status)
        body = with_style_named(body)
        title = program_page(b"rfc821 mail transaction process", b"<pre>").replace(b"</main>\r\n", b"")
        check(body.startswith(title), "debug: page does not start with %r: %r" % (title, body[:200]))
        check(body.endswith(b"</pre></main>\r\n"), "debug: the transcript does not end the page inside <pre>: %r" % body[-200:])
        shown = body[len(title):-len(b"</pre></main>\r\n")]
        # Each line of the dialogue ends in one CR LF, as every line of a page does.
        check(re.search(rb"\r\r|(?<!\r)\n", shown) is None, "debug: a line end is not one CR LF: %r" % shown)
        transcript = shown
        check(transcript.endswith(b"\r\n"), "debug: the transcript does not end with a reply: %r" % transcript)
        lines = transcript[:-2].split(b"\r\n")
        host = re.escape(helo_name().encode())
        data = [b"DATA", rb"354 End data with &lt;CR&gt;&lt;LF&gt;\.&lt;CR&gt;&lt;LF&gt;", b"", rb"\.", b"250 OK"]
        expected = ([rb"220 \S+ .*", b"HELO " + host, rb"250 \S+",
                     b"MAIL FROM:&lt;orders@example\\.com&gt;", b"250 OK",
                     b"RCPT TO:&lt;orders@example\\.com&gt;", b"250 OK"] + data +
                    [b"MAIL FROM:&lt;orders@example\\.com&gt;", b"250 OK",
                     b"RCPT TO:&lt;bo@example\\.se&gt;", b"250 OK"] + data +
                    [b"QUIT", rb"221 Bye"])
        check(len(lines) == len(expected), "debug: %d transcript lines, expected %d:\n%s"
              % (len(lines), len(expected), transcript.decode(errors="replace")))
        for number, (line, pattern) in enumerate(zip(lines, expected), 1):
            check_match(pattern, line, "debug: transcript line %d" % number)

        mails = site.mails()
        check(len(mails) == 2, "debug: expected the order and the confirmation, got %d messages" % len(mails))
        check_equal([m.envelope["rcpt_tos"] for m in mails], [["orders@example.com"], ["bo@example.se"]],
                    "debug: recipients")
        mails[0].check_headers([b"From: orders@example.com", b"Sender: orders@example.com",
                                b"Reply-To:  orders@example.com ",
                                b"Subject: Order: 2 x Larks of Europe for Bo Berg",
                                b"To:  orders@example.com", b"X-Mailer: <Postlark 1.4>"], "debug: order")
        check_match(rb"New order from the web shop\.\r\n\r\n"
                    rb"Item:      Larks of Europe\r\nCopies:    2\r\nCustomer:  Bo Berg\r\n"
                    rb"E-mail:    Bo@Example\.SE\r\nTelephone: 030/123-45\r\n\r\n"
                    rb"Ordered on [0-9]{2}/[0-9]{2}/[0-9]{2} at [0-9]{2}:[0-9]{2}:[0-9]{2}\.\r\n\r\n\r\n",
                    mails[0].body, "debug: order body")
        mails[1].check_headers([b"From: orders@example.com", b"Sender: orders@example.com",
                                b"Reply-To: orders@example.com ", b"Subject: Your order at www.example.com",
                                b"To: bo@example.se", b"X-Mailer: <Postlark 1.4>"], "debug: confirmation", reply=True)


# The browser test types these: UTF-8 text, several lines, and every character that means
# something in a form body, in a page or in a message.
BROWSER_NAME = "Zoë O'Lark <b>& Co</b> + 100% = $5"
BROWSER_EMAIL = "Zoe+Forms@Example.org"
BROWSER_MESSAGE = ("Grüße aus Köln!\n1 + 1 = 2, 100% & more; a <tag> and $5.\n\n"
                   ".\n.NET is fine\nZoë")


def autosubmit_page(form_page):
    """The example form with a script that fills it in and submits it as a visitor would."""
    values = json.dumps({"name": BROWSER_NAME, "email": BROWSER_EMAIL, "message": BROWSER_MESSAGE})
    script = ("<script>\nwindow.addEventListener('load', function () {\n"
              "  var values = %s;\n"
              "  for (var id in values) document.getElementById(id).value = values[id];\n"
              "  var form = document.getElementById('contact');\n"
              "  form.requestSubmit(document.getElementById('send'));\n"
              "});\n</script>\n" % values.replace("</", "<\\/"))
    check("</body>" in form_page, "examples/contact.html has no </body>")
    return form_page.replace("</body>", script + "</body>", 1)


def case_browser_contact(args):
    """Headless Chromium fills in and submits examples/contact.html."""
    with contact_site(args, "browser_contact") as site:
        browser_submits(args, site, "success.png")


def case_browser_contact_tls(args):
    """The browser case once more, with the mail going over STARTTLS and AUTH PLAIN to a
    server whose certificate comes from a test CA (SMTPCA)."""
    from test_tls import PASSWORD, USER, Certificates, secret_forms
    with Site(args.program, args.source_dir, "browser_contact_tls") as site:
        certs = Certificates(site.root)
        credentials = site.cgi_bin / "smtp.txt"
        credentials.write_text(USER + "\n" + PASSWORD + "\n")
        credentials.chmod(0o600)
        shutil.copy(site.root / "ca.pem", site.cgi_bin / "ca.pem")
        site.start_smtp(tls={"cert": site.root / "good.pem", "key": site.root / "good.key",
                             "credentials": credentials})
        site.install_program()
        site.install_example("contact", **{"<SMTPSERVER>": "<SMTPSECURITY>starttls</SMTPSECURITY>\n"
                                           "<SMTPAUTH>smtp.txt</SMTPAUTH>\n<SMTPCA>ca.pem</SMTPCA>\n<SMTPSERVER>"})
        site.start_web()
        browser_submits(args, site, "success-tls.png")
        log = (site.root / "aiosmtpd.log").read_bytes()
        check(b"auth PLAIN ok" in log, "the server saw no login: %r" % log[-2000:])
        for path in [site.root / "error.log", site.data / "contact-log.txt"]:
            text = path.read_bytes() if path.exists() else b""
            for secret in secret_forms():
                check(secret not in text, "the password stands in %s" % path)


def browser_submits(args, site, screenshot_name):
    """Headless Chromium fills in and submits the site's contact.html; the page, the mails
    and the record as a visitor's submission gives them."""
    artifacts = Path(args.artifacts or ".")
    artifacts.mkdir(parents=True, exist_ok=True)
    screenshot = artifacts / screenshot_name
    if screenshot.exists():
        screenshot.unlink()
    form_page = (site.htdocs / "contact.html").read_text(encoding="utf-8")
    (site.htdocs / "autosubmit.html").write_text(autosubmit_page(form_page), encoding="utf-8")
    # A phone's screen, 400 CSS pixels wide: the page must be laid out at that width (the
    # viewport line) and in standards mode (the doctype).
    with Browser(site.root, width=400, height=800, phone=True) as browser:
        browser.open(site.url("/autosubmit.html"))
        dom = browser.wait_for("/cgi-bin/postlark")
        browser.screenshot(screenshot)
        mode, layout_width, charset = browser.run(
            "return [document.compatMode, document.documentElement.clientWidth, document.characterSet];")
    check_equal(mode, "CSS1Compat", "browser: document.compatMode")
    check_equal(charset, "UTF-8", "browser: document.characterSet")
    check_equal(layout_width, 400, "browser: the page's layout width on a 400-pixel screen")

    # The DOM as the browser built it from the page: a value's markup stays text.
    shown = BROWSER_NAME.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    check("<title>Thank you</title>" in dom, "browser: not the thank-you page:\n" + dom)
    check("<h1>Thank you, %s!</h1>" % shown in dom, "browser: not thanked by name:\n" + dom)
    check("We will answer you at zoe+forms@example.org." in dom, "browser: address not shown:\n" + dom)
    check("<b>" not in dom, "browser: markup from the form reached the page:\n" + dom)
    check(screenshot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", "browser: no screenshot at %s" % screenshot)

    typed = BROWSER_MESSAGE.replace("\n", "\r\n")  # the browser's line breaks are CR LF
    check_contact_mails(site, BROWSER_NAME, BROWSER_EMAIL, typed, "browser")
    check_contact_record(site, BROWSER_NAME, BROWSER_EMAIL, "browser")


# examples/contact-fetch.html: where its script posts, and what it says when the answer
# cannot be read (the browser keeps a refused cross-origin answer from the script).
POSTLARK_CONSTANT = r'const POSTLARK = "[^"\n]*";'
FETCH_NETWORK_FAILURE = ("Your message could not be sent: the form did not get an answer it could read. "
                         "Please check your connection and try again.")
FETCH_FIELDS_MARKED = "Your message was not sent.  Please correct the marked fields."

# The state of the fetch page: the text beside each field, the notice, the thank-you text
# (None while it is hidden), whether the form is still there, and the focused element.
FETCH_PAGE_STATE = """
const state = {};
for (const span of document.querySelectorAll(".error[data-for]")) state[span.dataset.for] = span.textContent;
const thanks = document.getElementById("thanks");
return {errors: state, notice: document.getElementById("notice").textContent,
        thanks: thanks.hidden ? null : thanks.textContent.replace(/\\s+/g, " ").trim(),
        form: document.getElementById("contact") !== null,
        invalid: Array.from(document.querySelectorAll("[aria-invalid=true]"), e => e.id),
        focused: document.activeElement ? document.activeElement.id : null};
"""
# The page has shown an answer and is done with the request.
FETCH_ANSWERED = """
const notice = document.getElementById("notice"), thanks = document.getElementById("thanks");
const send = document.getElementById("send");
return (notice.textContent !== "" || !thanks.hidden) && !(send && send.getAttribute("aria-disabled") === "true");
"""


def template_type_message(template, field):
    match = re.search(rb'<NAME="%s"[^>]*\bTYPEERR="([^"]*)"' % field.encode(), template)
    check(match is not None, "the template declares no TYPEERR for %s" % field)
    return match.group(1).decode("utf-8")


def postlark_log_lines(site, count):
    """The program's log lines (lighttpd hands its standard error on), once `count` are
    there; they may come a moment after the answer."""
    deadline = time.monotonic() + 15
    while True:
        path = site.root / "lighttpd.out"
        text = path.read_text(errors="replace") if path.exists() else ""
        lines = [line for line in text.splitlines() if line.startswith("postlark: ")]
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.1)


def case_browser_fetch_cross_origin(args):
    """examples/contact-fetch.html on one site posts with fetch() to Postlark on another:
    lighttpd serves the page on one port, a second lighttpd runs the program on another, and
    the template's ORIGINS lists the page's origin. Headless Chromium on a phone-sized screen
    types an address that fails its check (the template's message appears beside the field,
    nothing is sent), corrects it (the thank-you text, the message and the automatic reply
    with the typed values); the same page from a third, unlisted origin gets no answer it
    can read, and nothing is sent. The page's request is a simple one: no preflight."""
    artifacts = Path(args.artifacts or ".")
    artifacts.mkdir(parents=True, exist_ok=True)
    shots = {name: artifacts / ("fetch-%s.png" % name) for name in ("error", "thanks", "refused")}
    for shot in shots.values():
        if shot.exists():
            shot.unlink()
    with Site(args.program, args.source_dir, "browser_fetch_cross_origin") as site:
        site.start_smtp()
        site.install_program()
        static = site.root / "static"
        static.mkdir()
        page_port = site.start_static("page-site", static)
        other_port = site.start_static("other-site", static)
        page_origin = "http://127.0.0.1:%d" % page_port
        other_origin = "http://127.0.0.1:%d" % other_port
        site.install_example("contact", origins=[page_origin])
        site.start_web()
        endpoint = site.url("/cgi-bin/postlark?contact.tpl")

        page = (Path(args.source_dir) / "examples" / "contact-fetch.html").read_text(encoding="utf-8")
        page, count = re.subn(POSTLARK_CONSTANT, lambda _: "const POSTLARK = %s;" % json.dumps(endpoint), page)
        check(count == 1, "examples/contact-fetch.html does not set POSTLARK once (%d times)" % count)
        (static / "contact-fetch.html").write_text(page, encoding="utf-8")
        type_message = template_type_message((site.cgi_bin / "contact.tpl").read_bytes(), "email")
        wrong_email = "zoe.forms.example.org"

        with Browser(site.root, width=400, height=800, phone=True) as browser:
            browser.open(page_origin + "/contact-fetch.html")
            browser.wait_until("return document.readyState === 'complete';", "the fetch page")
            mode, layout_width, content_width = browser.run(
                "return [document.compatMode, document.documentElement.clientWidth,"
                " document.documentElement.scrollWidth];")
            check_equal(mode, "CSS1Compat", "fetch page: document.compatMode")
            check_equal(layout_width, 400, "fetch page: the layout width on a 400-pixel screen")
            check(content_width <= 400, "fetch page: wider than the screen (%d pixels)" % content_width)

            # An address without @: the template's message beside the field, nothing sent.
            browser.type_into("#name", BROWSER_NAME)
            browser.type_into("#email", wrong_email)
            browser.type_into("#message", BROWSER_MESSAGE)
            browser.click("#send")
            browser.wait_until(FETCH_ANSWERED, "the answer to the wrong address")
            state = browser.run(FETCH_PAGE_STATE)
            browser.screenshot(shots["error"])
            check_equal(state["errors"], {"name": "", "email": type_message, "message": ""},
                        "wrong address: the texts beside the fields")
            check_equal(state["notice"], FETCH_FIELDS_MARKED, "wrong address: the notice")
            check_equal(state["invalid"], ["email"], "wrong address: the fields marked invalid")
            check_equal(state["focused"], "email", "wrong address: the focused field")
            check(state["form"] and state["thanks"] is None, "wrong address: the form was replaced: %r" % state)
            check(site.mails() == [], "wrong address: mail arrived for a form that failed its checks")
            check(site.data_file("contact-log.txt") is None, "wrong address: a data file record was written")

            # Corrected: the thank-you text in place of the form, the two messages, the record.
            browser.type_into("#email", BROWSER_EMAIL, clear=True)
            browser.click("#send")
            browser.wait_until(FETCH_ANSWERED, "the answer to the corrected form")
            state = browser.run(FETCH_PAGE_STATE)
            browser.screenshot(shots["thanks"])
            check_equal(state["notice"], "", "corrected: the notice")
            check_equal(state["thanks"], "Thank you, %s! Your message is on its way. We will answer you at %s."
                        % (BROWSER_NAME, BROWSER_EMAIL), "corrected: the thank-you text")
            check(not state["form"], "corrected: the form is still on the page")
            typed = BROWSER_MESSAGE.replace("\n", "\r\n")  # the browser's line breaks are CR LF
            check_contact_mails(site, BROWSER_NAME, BROWSER_EMAIL, typed, "fetch")
            check_contact_record(site, BROWSER_NAME, BROWSER_EMAIL, "fetch")

            # The same page from an origin that ORIGINS does not list: the program refuses the
            # post, and the browser keeps the answer from the script.
            browser.open(other_origin + "/contact-fetch.html")
            browser.wait_until("return document.readyState === 'complete';", "the fetch page on the other site")
            browser.type_into("#name", "Eve Other")
            browser.type_into("#email", "eve@example.net")
            browser.type_into("#message", "Hello from another site")
            browser.click("#send")
            browser.wait_until(FETCH_ANSWERED, "the failure on the other site")
            state = browser.run(FETCH_PAGE_STATE)
            browser.screenshot(shots["refused"])
            check_equal(state["notice"], FETCH_NETWORK_FAILURE, "other site: the notice")
            check_equal(state["errors"], {"name": "", "email": "", "message": ""}, "other site: the field texts")
            check(state["form"] and state["thanks"] is None, "other site: the form was replaced: %r" % state)
        check_equal(len(site.mails()), 2, "other site: messages in all")

        # Every request that reached the program, in order. The page's POST is a simple request
        # (a form body, and Accept is a safelisted header), so Chromium sent no preflight.
        lines = postlark_log_lines(site, 3)
        logged = "postlark: template=contact.tpl remote=127.0.0.1 "
        check_equal(lines, [logged + "outcome=invalid status=400 fields=email record=none",
                            logged + "outcome=sent messages=2 record=written",
                            logged + 'outcome=failed status=403 page="Form Submit Error" record=none'],
                    "the program's log lines")

        # A page that did need a preflight would get one answered for its own origin only.
        for origin, status in ((page_origin, 204), (other_origin, 403)):
            connection = http.client.HTTPConnection("127.0.0.1", site.web_port, timeout=90)
            try:
                connection.request("OPTIONS", "/cgi-bin/postlark?contact.tpl", headers={
                    "Origin": origin, "Access-Control-Request-Method": "POST",
                    "Access-Control-Request-Headers": "content-type, x-requested-with"})
                response = connection.getresponse()
                headers = {k.lower(): v for k, v in response.getheaders()}
                response.read()
            finally:
                connection.close()
            check_equal(response.status, status, "preflight from %s: status" % origin)
            if status == 204:
                for name, value in (("access-control-allow-origin", origin), ("vary", "Origin"),
                                    ("access-control-allow-methods", "POST"),
                                    ("access-control-allow-headers", "Content-Type, Accept"),
                                    ("access-control-max-age", "86400")):
                    check_equal(headers.get(name), value, "preflight from %s: %s" % (origin, name))
            else:
                check("access-control-allow-origin" not in headers,
                      "preflight from %s: allowed: %r" % (origin, headers))
        check_equal(len(site.mails()), 2, "preflights: messages in all")
    for name, shot in shots.items():
        check(shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", "no screenshot of the %s at %s" % (name, shot))


# --- examples/apply.tpl: a CV as an attachment ------------------------------------------

HIRING = "hiring@example.com"
JOBS = b"jobs@example.com"
APPLY = "/cgi-bin/postlark?apply.tpl"
# Every body's boundary begins so, as Chromium's begin with "----WebKitFormBoundary".
BOUNDARY_PREFIX = "----PostlarkE2EFormBoundary"


def multipart_form(fields, files):
    """A multipart/form-data body as a browser builds it from a form: the text fields
    (pairs) and then the files (field, file name, the type the browser claims, bytes), each
    a part with CR LF line ends, file names as UTF-8 in quotes. Returns the Content-Type
    header's value and the body."""
    boundary = BOUNDARY_PREFIX + secrets.token_hex(8)
    body = bytearray()
    for name, value in fields:
        body += b'--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (
            boundary.encode(), name.encode(), value.encode("utf-8"))
    for name, filename, claimed, data in files:
        body += (b'--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                 b"Content-Type: %s\r\n\r\n" % (boundary.encode(), name.encode(), filename.encode("utf-8"),
                                                claimed.encode()))
        body += data + b"\r\n"
    body += b"--%s--\r\n" % boundary.encode()
    return "multipart/form-data; boundary=" + boundary, bytes(body)


def post_multipart(site, fields, files):
    content_type, body = multipart_form(fields, files)
    return site.post(APPLY, body, {"Content-Type": content_type})


def apply_fields(name, address, message):
    return [("recipient", HIRING), ("name", name), ("email", address), ("message", message)]


def apply_success_page(name, address, cv):
    return example_page("Thank you for your application", [
        "<h1>Thank you, %s!</h1>" % page_escape(name),
        "<p>Your application and your CV (%s) are on their way.  We will answer you at %s.</p>"
        % (page_escape(cv), page_escape(address)),
        '<p><a href="/apply.html">Back to the application form</a></p>'])


def apply_error_page(items):
    return example_page("Your application was not sent", [
        "<h1>Your application was not sent</h1>", "<p>Please go back to the form and correct the following:</p>",
        error_items(items), back_link("apply.html", "Back to the application form")])


def apply_body(name, address, cv, message):
    """The text part of the main message as the email package gives it: the template's lines
    in CR LF, the typed message as the browser sent it, the format's CR LF behind it."""
    return ("A new application has come in through the application form.\r\n\r\n"
            "Name:      %s\r\nE-mail:    %s\r\nCV:        %s (attached)\r\nSent from: 127.0.0.1\r\n\r\n"
            "Message:\r\n%s\r\n" % (name, address, cv, message)) + "\r\n"


# The automatic reply's body as sent, the format's CR LF and the first CR LF of the
# end-of-data sequence behind it: the same for every applicant.
APPLY_REPLY = ("Hello,\r\n\r\n"
               "thank you for your application.  We have received it together with your CV\r\n"
               "and will come back to you as soon as we have read it.\r\n\r\n"
               "The hiring team at www.example.com\r\n") + "\r\n\r\n"


def check_application(main_mail, reply, name, address, message, cv, data, content_type, what):
    """One application as aiosmtpd received it, decoded by the email package: the main
    message to the hiring desk with its text and the CV as its one attachment (the name's
    base name, the type from its extension, the bytes as uploaded), and the automatic reply
    to the applicant without any attachment."""
    check_equal(main_mail.envelope["mail_from"], JOBS.decode(), what + ": MAIL FROM of the message")
    check_equal(main_mail.envelope["rcpt_tos"], [HIRING], what + ": RCPT TO of the message")
    # The header lines in their order, folded ones joined: the format's own, then the MIME
    # lines of a message with files.
    headers = []
    for line in main_mail.lines:
        if line[:1] in (b" ", b"\t") and headers:
            headers[-1][1] += b"\r\n" + line
        else:
            header, sep, value = line.partition(b": ")
            check(sep, what + ": not a header line: %r" % line)
            headers.append([header, value])
    check_equal([h for h, _ in headers], [b"From", b"Sender", b"Reply-To", b"Subject", b"To", b"X-Mailer", b"Date",
                                          b"Message-ID", b"MIME-Version", b"Content-Type"],
                what + ": the message's header lines")
    values = dict((h, v) for h, v in headers)
    for header, value in ((b"From", JOBS), (b"Sender", JOBS), (b"Reply-To", b" hiring@example.com "),
                          (b"To", b" hiring@example.com"), (b"X-Mailer", b"<Postlark 1.4>"), (b"MIME-Version", b"1.0")):
        check_equal(values[header], value, what + ": the message's " + header.decode())
    check_equal(main_mail.header_text("Subject"), "Application from " + name, what + ": Subject of the message")
    check_match(DATE_RE, values[b"Date"], what + ": Date")
    check_match(MESSAGE_ID_RE, values[b"Message-ID"], what + ": Message-ID")
    check_match(rb'multipart/mixed;\r\n boundary="[^"\r\n]+"', values[b"Content-Type"], what + ": Content-Type")
    parsed = email.message_from_bytes(main_mail.raw, policy=email.policy.default)
    check_equal(parsed.get_content_type(), "multipart/mixed", what + ": the message's Content-Type")
    parts = list(parsed.iter_parts())
    check_equal(len(parts), 2, what + ": parts of the message (the text and the CV)")
    text, attachment = parts
    check_equal(text.get_content_type(), "text/plain", what + ": the text part's type")
    check(text.get_content_disposition() is None, what + ": the text part is an attachment")
    check_equal(text.get_content(), apply_body(name, address, cv, message), what + ": the text part")
    check_equal(attachment.get_content_disposition(), "attachment", what + ": the CV's Content-Disposition")
    check_equal(attachment.get_filename(), cv, what + ": the CV's file name")
    check_equal(attachment.get_content_type(), content_type, what + ": the CV's Content-Type")
    check_equal(attachment["Content-Transfer-Encoding"], "base64", what + ": the CV's transfer encoding")
    received = attachment.get_content()
    check(isinstance(received, bytes), what + ": the CV is not read as bytes: %r" % type(received))
    check_equal(len(received), len(data), what + ": the CV's size")
    check_equal(received, data, what + ": the CV's bytes")

    check_equal(reply.envelope["mail_from"], JOBS.decode(), what + ": MAIL FROM of the reply")
    check_equal(reply.envelope["rcpt_tos"], [address], what + ": RCPT TO of the reply")
    extra = reply.check_headers(
        [b"From: " + JOBS, b"Sender: " + JOBS, b"Reply-To: " + JOBS + b" ",
         b"Subject: Your application at www.example.com", b"To: " + address.encode(), b"X-Mailer: <Postlark 1.4>"],
        what + ": reply", reply=True)
    parsed_reply = email.message_from_bytes(reply.raw, policy=email.policy.default)
    check_equal(parsed_reply.get_content_type(), "text/plain", what + ": the reply's Content-Type")
    check(not parsed_reply.is_multipart() and list(parsed_reply.iter_attachments()) == [],
          what + ": the reply carries an attachment")
    check(b"Content-Disposition" not in reply.raw and b"base64" not in reply.raw,
          what + ": the reply holds a part of a file: %r" % reply.raw[:2000])
    check_equal(reply.body_text(extra), APPLY_REPLY, what + ": body of the reply")


def apply_records(site, records, what):
    """The data file: one line per application in order, with the CV's name."""
    found = site.data_file("apply-log.txt")
    check(found is not None, what + ": the data file was not written")
    pattern = b"".join(rb"apply;" + DATE_AND_TIME + re.escape((";%s;%s;%s" % r).encode("utf-8")) + rb"\r\n"
                       for r in records)
    check_match(pattern, found, what + ": data file records")
    return found


def upload_cases():
    """Each upload: what it tries, the file name the browser sends, the type it claims, what
    the message must call the file, the type of the name's extension, and the file's bytes.
    The first holds every byte value and a line that begins like the body's boundary."""
    every_byte = bytes(range(256)) * 2048
    return [
        ("every byte value, a UTF-8 name", "Zoë CV.pdf", "text/html", "Zoë CV.pdf", "application/pdf",
         every_byte + b"\r\n--" + BOUNDARY_PREFIX.encode() + b"\r\n\r\n" + every_byte[::-1]),
        ("a name with a path", "C:\\fakepath\\cv.pdf", "image/png", "cv.pdf", "application/pdf",
         os.urandom(100000) + b"\r\n"),
        ("an extension in capitals", "Lebenslauf.DOCX", "application/pdf", "Lebenslauf.DOCX",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document", b"PK\x03\x04" + os.urandom(30000)),
        ("an OpenDocument text", "resume.odt", "application/octet-stream", "resume.odt",
         "application/vnd.oasis.opendocument.text", b"\r\n" * 1000 + b".\r\n" + bytes(range(256))),
    ]


def case_upload_attachments(args):
    """Multipart posts of examples/apply.html's fields and a CV through lighttpd to aiosmtpd:
    each CV arrives as the one attachment of the main message, byte for byte, named by its
    base name, typed by its extension whatever the browser claimed; the automatic reply
    carries no file; the data file records the name. A post without a file, URL-encoded or
    multipart with no file chosen, gets the error page, and so do a file of a type not
    listed and one over MAXSIZE, with the template's messages. Then a 10 MiB CV under a
    MAXUPLOAD of 12M."""
    with Site(args.program, args.source_dir, "upload_attachments") as site:
        site.start_smtp()
        site.install_program()
        site.install_example("apply")
        site.start_web()

        name, email_address = "Ann Example", "ann@example.org"
        fields = apply_fields(name, email_address, "Hello,\r\nmy CV is attached.")
        missing = apply_error_page(["Please attach your CV."])
        status, headers, body = site.post(APPLY, fields)
        site.check_page(status, headers, body, missing, "URL-encoded, without a file", 400)
        # A browser sends an empty part with an empty name for a file input left alone.
        status, headers, body = post_multipart(site, fields, [("cv", "", "application/octet-stream", b"")])
        site.check_page(status, headers, body, missing, "multipart, no file chosen", 400)
        # The template's own messages for a type it does not take and for a file over 5M.
        for what, filename, data, message in (
                ("a type not listed", "cv.pdf.exe", b"MZ" + os.urandom(1000),
                 "Please send your CV as a PDF, Word or OpenDocument file."),
                ("one byte over MAXSIZE", "cv.pdf", os.urandom(5 * 1024 * 1024 + 1),
                 "Your CV is larger than 5 MB; please send a smaller file.")):
            status, headers, body = post_multipart(site, fields, [("cv", filename, "application/pdf", data)])
            site.check_page(status, headers, body, apply_error_page([message]), what, 400)
        check(site.mails() == [], "refused files: mail arrived for a form that failed its checks")
        check(site.data_file("apply-log.txt") is None, "refused files: a data file record was written")

        records = []
        for number, (what, filename, claimed, cv, content_type, data) in enumerate(upload_cases(), 1):
            name = "Applicant %d" % number
            email_address = "applicant%d@example.org" % number
            message = "Hello,\r\nplease find my CV attached.\r\n.\r\nRegards"
            status, headers, body = post_multipart(site, apply_fields(name, email_address, message),
                                                   [("cv", filename, claimed, data)])
            site.check_page(status, headers, body, apply_success_page(name, email_address, cv), what)
            mails = site.mails()
            check_equal(len(mails), 2 * number, what + ": messages in all")
            check_application(mails[-2], mails[-1], name, email_address, message, cv, data, content_type, what)
            records.append((name, email_address, cv))
            record = apply_records(site, records, what)
            check(data[:64] not in record, what + ": the data file holds the CV's bytes")

    with Site(args.program, args.source_dir, "upload_attachments_10m") as site:
        site.start_smtp()
        site.install_program()
        site.install_example("apply", **{"<MAXUPLOAD>6M</MAXUPLOAD>": "<MAXUPLOAD>12M</MAXUPLOAD>",
                                         'MAXSIZE="5M"': 'MAXSIZE="11M"'})
        # The web server's own limit set to match MAXUPLOAD, as the guide asks (in KiB).
        site.start_web(config=["server.max-request-size = 12288"])
        data = os.urandom(10 * 1024 * 1024)
        name, email_address, message = "Bo Berg", "bo@example.se", "My portfolio."
        what = "10 MiB"
        status, headers, body = post_multipart(site, apply_fields(name, email_address, message),
                                               [("cv", "portfolio.pdf", "application/pdf", data)])
        site.check_page(status, headers, body, apply_success_page(name, email_address, "portfolio.pdf"), what)
        mails = site.mails()
        check_equal(len(mails), 2, what + ": messages in all")
        check_application(mails[0], mails[1], name, email_address, message, "portfolio.pdf", data,
                          "application/pdf", what)
        apply_records(site, [(name, email_address, "portfolio.pdf")], what)


def case_browser_upload(args):
    """Headless Chromium fills in examples/apply.html, chooses a CV in its file input and
    submits it: the thank-you page, and the CV byte for byte at the mail server."""
    artifacts = Path(args.artifacts or ".")
    artifacts.mkdir(parents=True, exist_ok=True)
    screenshot = artifacts / "upload.png"
    if screenshot.exists():
        screenshot.unlink()
    with Site(args.program, args.source_dir, "browser_upload") as site:
        site.start_smtp()
        site.install_program()
        site.install_example("apply")
        site.start_web()
        cv = "Zoë Lark CV.pdf"
        chosen = site.root / "files" / cv
        chosen.parent.mkdir()
        data = b"%PDF-1.4\n" + bytes(range(256)) * 512 + os.urandom(200000)
        chosen.write_bytes(data)
        name, email_address = "Zoë O'Lark", "zoe@example.org"
        message = "Hello,\nmy CV is attached.\nZoë"
        with Browser(site.root) as browser:
            browser.open(site.url("/apply.html"))
            browser.wait_until("return document.readyState === 'complete';", "the application form")
            browser.type_into("#name", name)
            browser.type_into("#email", email_address)
            browser.type_into("#message", message)
            browser.choose_file("#cv", chosen)
            check_equal(browser.run("return document.getElementById('cv').files[0].name;"), cv,
                        "browser: the file chosen")
            browser.click("#send")
            dom = browser.wait_for("/cgi-bin/postlark")
            browser.screenshot(screenshot)
        check("<title>Thank you for your application</title>" in dom, "browser: not the thank-you page:\n" + dom)
        check("<h1>Thank you, %s!</h1>" % name in dom, "browser: not thanked by name:\n" + dom)
        check("Your application and your CV (%s) are on their way." % cv in dom, "browser: CV not named:\n" + dom)
        check(screenshot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", "browser: no screenshot at %s" % screenshot)
        mails = site.mails()
        check_equal(len(mails), 2, "browser: messages in all")
        check_application(mails[0], mails[1], name, email_address, message.replace("\n", "\r\n"), cv, data,
                          "application/pdf", "browser")
        apply_records(site, [(name, email_address, cv)], "browser")


# A form of checkboxes of one name and a select that allows several choices: the browser
# sends the name once for every choice, and every one must reach the mail.
CHOICES_TEMPLATE = """A form of several choices, for the browser test.
<SENDER>forms@example.com</SENDER>
<SMTPSERVER>127.0.0.1:25</SMTPSERVER>
<RECIPIENTS>owner@example.com, sales@example.com, press@example.com</RECIPIENTS>
<SUBJECT>Choices of $name$</SUBJECT>
<MSGBODY>Name: $name$
Topics: $topics$
Teams: $team$
Note: $note$
</MSGBODY>
<SUCCEEDMSG><!DOCTYPE html><title>Thank you</title><p>Topics: $topics$</p></SUCCEEDMSG>
<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>
<FORMDATA>
<NAME="name" REQUIRED>
<NAME="topics" REQUIRED>
<NAME="team" SENDTO>
<NAME="note">
</FORMDATA>
"""

CHOICES_PAGE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Choices</title></head><body>
<form id="choices" method="post" action="/cgi-bin/postlark?choices.tpl">
<input id="name" name="name">
<select id="topics" name="topics" multiple>
<option id="billing">Billing</option><option>Delivery</option><option id="support">Support &amp; help</option>
</select>
<label><input type="checkbox" id="owner" name="team" value="owner@example.com"> Owners</label>
<label><input type="checkbox" id="sales" name="team" value="sales@example.com"> Sales</label>
<label><input type="checkbox" id="press" name="team" value="press@example.com"> Press</label>
<textarea id="note" name="note"></textarea>
<button id="send">Send</button>
</form></body></html>
"""


def case_browser_choices(args):
    """Headless Chromium ticks two checkboxes of one name and picks two options of a select
    that allows several; a note holds a text that looks like a field of the form."""
    with Site(args.program, args.source_dir, "browser_choices") as site:
        site.start_smtp()
        site.install_program()
        template = CHOICES_TEMPLATE.replace("127.0.0.1:25", "127.0.0.1:%d" % site.smtp_port)
        (site.cgi_bin / "choices.tpl").write_text(template)
        (site.htdocs / "choices.html").write_text(CHOICES_PAGE)
        site.start_web()
        with Browser(site.root, width=900, height=700) as browser:
            browser.open(site.url("/choices.html"))
            browser.type_into("#name", "Ann")
            browser.type_into("#note", "team=press@example.com&topics=Nothing")
            browser.click("#owner")
            browser.click("#sales")
            # Several options of a <select multiple> take the modifier keys; the page's own
            # property does what they do.
            browser.run("document.getElementById('billing').selected = true;"
                        "document.getElementById('support').selected = true;")
            browser.click("#send")
            dom = browser.wait_for("/cgi-bin/postlark")
        check("<p>Topics: Billing, Support &amp; help</p>" in dom,
              "browser: the page does not list every choice:\n" + dom)
        mails = site.mails()
        check_equal(len(mails), 1, "browser: messages in all")
        check_equal(mails[0].envelope["rcpt_tos"], ["owner@example.com", "sales@example.com"],
                    "browser: RCPT TO: every ticked team, and nobody named in the note")
        check_equal(mails[0].body,
                    b"Name: Ann\r\nTopics: Billing, Support & help\r\nTeams: owner@example.com, sales@example.com\r\n"
                    b"Note: team=press@example.com&topics=Nothing\r\n\r\n\r\n",
                    "browser: the mailed choices")


CASES = {
    "contact_success": case_contact_success,
    "validation_error": case_validation_error,
    "recipient_not_allowed": case_recipient_not_allowed,
    "template_chain": case_template_chain,
    "order_debug": case_order_debug,
    "browser_contact": case_browser_contact,
    "browser_contact_tls": case_browser_contact_tls,
    "browser_fetch_cross_origin": case_browser_fetch_cross_origin,
    "upload_attachments": case_upload_attachments,
    "browser_upload": case_browser_upload,
    "browser_choices": case_browser_choices,
}

if __name__ == "__main__":
    sys.exit(main(CASES))
