"""The proof of work of a POW section with the real altcha widget: lighttpd runs the program
with examples/contact.tpl and a POW section, serves examples/contact.html with the widget's
lines added and the widget's own script, and headless Chromium opens the page. The widget
fetches its challenge from the program, solves it, and the form is sent: the mail arrives.
Then its payload is replayed, and payloads made from it (another expiry, another signature,
another number) are posted: each gets the form's error page and nothing is sent.

    test_pow.py --program BUILD/postlark --source-dir SRC [--cache DIR] widget

The widget is the npm package altcha, pinned (ALTCHA_VERSION and the tarball's digest as
the registry publishes it, ALTCHA_INTEGRITY); `npm pack` fetches it once into the cache folder.
"""

import base64
import hashlib
import hmac
import json
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Browser, Site, check, check_equal, main, pinned_npm_file  # noqa: E402
from test_e2e import contact_error_page, postlark_log_lines  # noqa: E402

# The widget, pinned: a changed package fails the case instead of testing something else.
# To move on, change both (`npm pack altcha@X --json` prints the integrity).
ALTCHA_VERSION = "2.3.0"
ALTCHA_INTEGRITY = "sha512-vl8I0dQvSQB7/Mx09XuWZ1+LdSP7vEda6OLbg9kUQ2ZO2LT7MzgUyLK7Iips+GAV6c0ntVcS1XWOqhEPpwbDhQ=="
ROBOT = "Please let your browser confirm that you are not a robot, then send the form again."
NAME, EMAIL = "Ann Example", "ann@example.org"

# The lines a form page gets for the widget (the guide shows the same): the script from the
# site itself, and the widget inside the form, fetching its challenge from the program.
WIDGET_LINES = ('  <script async defer src="/altcha.min.js" type="module"></script>\n'
                '  <altcha-widget challengeurl="/cgi-bin/postlark?contact.tpl&amp;challenge"'
                ' auto="onload"></altcha-widget>\n')


def altcha_script(args):
    """The widget's bundled script of the pinned version, from the cache folder (fetched there once)."""
    folder = Path(args.cache) if args.cache else Path(args.program).parent / "altcha"
    return pinned_npm_file(folder, "altcha", ALTCHA_VERSION, ALTCHA_INTEGRITY, "dist/altcha.js",
                           "altcha-%s.js" % ALTCHA_VERSION).read_bytes()


def payload_with(payload, **changes):
    """The widget's payload (base64 of JSON) with members changed."""
    fields = json.loads(base64.b64decode(payload))
    fields.update(changes)
    return base64.b64encode(json.dumps(fields).encode()).decode()


def state_key(path):
    """The challenges' HMAC key as the state file keeps it (bytes 48 to 79 of its header)."""
    return path.read_bytes()[48:80]


def case_widget(args):
    script = altcha_script(args)
    with Site(args.program, args.source_dir, "pow_widget") as site:
        site.start_smtp()
        site.install_program()
        site.install_example("contact", **{"<FORMDATA>": "<POW>20000</POW>\n<FORMDATA>",
                                           "<LIMIT>5 per hour</LIMIT>": "<LIMIT>50 per hour</LIMIT>"})
        page = (site.htdocs / "contact.html").read_text(encoding="utf-8")
        check('  <button type="submit" id="send">' in page, "examples/contact.html has no Send button")
        (site.htdocs / "contact.html").write_text(
            page.replace('  <button type="submit" id="send">', WIDGET_LINES + '  <button type="submit" id="send">'),
            encoding="utf-8")
        (site.htdocs / "altcha.min.js").write_bytes(script)
        site.start_web()

        # The challenge as the widget gets it: JSON that no cache keeps.
        with urllib.request.urlopen(site.url("/cgi-bin/postlark?contact.tpl&challenge"), timeout=30) as answer:
            check_equal(answer.headers.get("Cache-Control"), "no-store", "the challenge's Cache-Control")
            check_equal(answer.headers.get("Content-Type"), "application/json", "the challenge's Content-Type")
            challenge = json.loads(answer.read())
        check_equal(sorted(challenge), ["algorithm", "challenge", "maxnumber", "salt", "signature"], "the challenge")
        check_equal(challenge["maxnumber"], 20000, "the challenge's maximum number")

        with Browser(site.root, width=1280, height=900) as browser:
            browser.open(site.url("/contact.html"))
            browser.type_into("#name", NAME)
            browser.type_into("#email", EMAIL)
            browser.type_into("#message", "Hello, is the shop open on Sunday?")
            payload = browser.wait_until(
                "const f = document.querySelector('#contact').elements['altcha'];"
                "return f && f.value ? f.value : null;", "the widget's payload", seconds=120)
            browser.click("#send")
            dom = browser.wait_for("/cgi-bin/postlark")
        check("<h1>Thank you, %s!</h1>" % NAME in dom, "the browser's page is not the success page: %s" % dom[:2000])
        mails = site.mails()
        check(len(mails) == 2, "messages after the widget's submission (the main one and the reply): %d" % len(mails))
        check("Hello, is the shop open on Sunday?" in mails[0].raw.decode("utf-8", "replace"),
              "the main message does not hold the visitor's text")
        log = postlark_log_lines(site, 3)
        check(any("outcome=challenge" in line for line in log), "no challenge in the log: %r" % log)

        fields = [("recipient", "owner@example.com"), ("name", NAME), ("email", EMAIL), ("message", "Again")]
        robot_page = contact_error_page([ROBOT])
        key = state_key(site.data / "contact-state")
        solved = json.loads(base64.b64decode(payload))
        salt_base = solved["salt"].split("?")[0]

        def signed(salt, number):
            challenge_hex = hashlib.sha256((salt + str(number)).encode()).hexdigest()
            return payload_with(payload, salt=salt, number=number, challenge=challenge_hex,
                                signature=hmac.new(key, challenge_hex.encode(), hashlib.sha256).hexdigest())

        refused = [
            ("the same payload again", payload, "pow=used"),
            ("an expired payload", signed(salt_base + "?expires=%d" % (time.time() - 60), 7), "pow=expired"),
            ("a forged signature", payload_with(payload, signature="0" * 64), "pow=forged"),
            ("a wrong number", payload_with(payload, number=solved["number"] + 1), "pow=wrong"),
        ]
        for number, (what, posted, logged) in enumerate(refused):
            status, headers, body = site.post("/cgi-bin/postlark?contact.tpl", fields + [("altcha", posted)])
            site.check_page(status, headers, body, robot_page, what, expected_status=400)
            line = postlark_log_lines(site, 4 + number)[-1]
            check("outcome=robot status=400 " + logged in line, "%s: the log line %r" % (what, line))
            check(posted[:24] not in line, "%s: the payload stands in the log line" % what)
        check(len(site.mails()) == 2, "messages after the refused payloads: %d" % len(site.mails()))
        # A fresh one of the same key does go, made as the program makes them.
        status, headers, body = site.post("/cgi-bin/postlark?contact.tpl",
                                          fields + [("altcha", signed(salt_base + "?expires=%d" % (time.time() + 600), 9))])
        check_equal(status, 200, "a fresh payload of the store's key: status")
        # (The reply throttle lets one confirmation a day go to the visitor: the main message alone.)
        check(len(site.mails()) == 3, "messages after the fresh payload: %d" % len(site.mails()))


CASES = {"widget": case_widget}

if __name__ == "__main__":
    sys.exit(main(CASES))
