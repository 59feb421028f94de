"""CAPTCHA against a local HTTPS stand-in that speaks the services' siteverify API: the
program runs as a CGI process (a real environment and standard input) with a template whose
CAPTCHAURL points at the stand-in on loopback and whose CAPTCHACA names the test CA (made at
test time by test_tls.py's Certificates), aiosmtpd keeps the mail.

    test_captcha.py --program BUILD/postlark --source-dir SRC CASE

Cases: providers (each service's token field: a valid token sends the mail, the stand-in
got the secret, the token and the visitor's address form-encoded; a refused one, or none,
gets the form's error page with the not-a-robot text and nothing is sent; a v3 score is
logged), unreachable (a slow answer, a closed connection, a status 500, an answer that is
no JSON, nobody listening, a certificate of another host, the test CA not trusted: "Mail
error" and nothing sent), setup (--check lists the defence without the secret; --render asks
no one; a secret file others may read, a CAPTCHAURL that is not https, CAPTCHACA without
CAPTCHA fail every request). The secret appears nowhere in what the program prints.
"""

import json
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import check, check_equal, free_port, main  # noqa: E402
import test_tls  # noqa: E402
from test_tls import AioServer, Site, check_sent, page, status  # noqa: E402

SECRET = "0x4AAAAAAA-captcha-s3cr\u00e9t&x=1"
ROBOT = "Please let your browser confirm that you are not a robot, then send the form again."
UNREACHABLE = ("The CAPTCHA could not be verified (the service named in the &lt;captcha&gt; section did not "
               "answer), so the message was not sent")
FIELDS = {"turnstile": "cf-turnstile-response", "hcaptcha": "h-captcha-response", "recaptcha": "g-recaptcha-response"}
# The program gives up after 10 s; the slow stand-in answers later than that.
SLOW_SECONDS = 13


class StandIn:
    """An HTTPS server on loopback that answers POST /siteverify as the services do. What it
    answers depends on the token: "good" (success), "v3" (success with a score), anything
    else (failure with error codes); "slow", "close", "status500" and "notjson" misbehave.
    Every request is kept: its path, headers and form fields."""

    def __init__(self, certs, certificate="good"):
        self.requests = []
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode()
                fields = urllib.parse.parse_qs(body, keep_blank_values=True, strict_parsing=True)
                stand_in.requests.append((self.path, dict(self.headers), {k: v for k, v in fields.items()}, body))
                token = fields.get("response", [""])[0]
                if token == "close":
                    self.close_connection = True
                    self.connection.close()
                    return
                if token == "slow":
                    time.sleep(SLOW_SECONDS)
                if token == "good" or token == "slow":
                    answer = {"success": True, "challenge_ts": "2024-05-01T10:00:00Z", "hostname": "example.com",
                              "error-codes": []}
                elif token == "v3":
                    answer = {"success": True, "score": 0.7, "action": "submit", "error-codes": []}
                else:
                    answer = {"success": False, "error-codes": ["invalid-input-response", "bad request\n"]}
                data = b"<html>busy</html>" if token == "notjson" else json.dumps(answer).encode()
                self.send_response(500 if token == "status500" else 200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass  # the program has given up on the slow answer

        self.port = free_port()
        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        context = certs.context(certificate)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, host="127.0.0.1"):
        return "https://%s:%d/turnstile/v0/siteverify" % (host, self.port)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class CaptchaSite(Site):
    def __init__(self, program, name):
        super().__init__(program, name)
        self.secret("%s\n" % SECRET)

    def secret(self, text, mode=0o600):
        self.credentials(text, mode=mode, name="secret/captcha.txt")

    def captcha_template(self, smtp, provider, url, ca="<CAPTCHACA>ca.pem</CAPTCHACA>", extra=""):
        section = "<CAPTCHA>%s secret/captcha.txt</CAPTCHA>\n<CAPTCHAURL>%s</CAPTCHAURL>\n%s\n%s" % (
            provider, url, ca, extra)
        self.template("127.0.0.1:%d" % smtp.port, section, ca=False)

    def check_no_secret(self, result):
        super().check_no_secret(result)
        for where, text in (("stdout", result.stdout), ("stderr", result.stderr)):
            for form in (SECRET.encode(), urllib.parse.quote(SECRET, safe="").encode(), b"s3cr"):
                check(form not in text, "the CAPTCHA secret (%r) stands in %s:\n%s" % (form, where, text[:3000]))

    def tool(self, *args):
        env = {"PATH": "/usr/bin:/bin"}
        command = [str(self.program)] + list(args)
        if test_tls.RUNNER:
            command = [test_tls.RUNNER] + command
            env.update({name: os.environ[name] for name in ("WINEPREFIX", "WINEDEBUG") if name in os.environ})
        result = test_tls.run_program(command, cwd=self.root, capture_output=True, timeout=120, env=env)
        self.check_no_secret(result)
        return result


def form(field=None, token=None):
    text = test_tls.FORM
    if field:
        text += "&%s=%s" % (field, urllib.parse.quote(token, safe=""))
    return text


def log_line(result):
    return result.stderr.decode(errors="replace")


def check_robot_page(what, result, smtp):
    check_equal(status(result), 400, what + ": status")
    check("<ul><li>%s</ul>" % ROBOT in page(result), what + ": not the error page with the robot text:\n" + page(result))
    check_equal(len(smtp.capture.messages), 0, what + ": messages received")
    check("outcome=invalid" in log_line(result) and "captcha=invalid" in log_line(result), what + ": " + log_line(result))


def check_unreachable(what, result, smtp, reason):
    check_equal(status(result), 502, what + ": status")
    check("<TITLE>Mail error</TITLE>" in page(result) and UNREACHABLE in page(result),
          what + ": not the Mail error page:\n" + page(result))
    check_equal(len(smtp.capture.messages), 0, what + ": messages received")
    check("captcha=unreachable" in log_line(result), what + ": " + log_line(result))
    check(re.search(r"captcha_error=\"?%s" % re.escape(reason), log_line(result)) is not None,
          "%s: the log does not give the reason %r: %s" % (what, reason, log_line(result)))


def with_captcha_site(args, name, body):
    """Runs `body(site, certs, smtp, stand_in)` with aiosmtpd and the stand-in running."""
    def servers(site, certs):
        smtp = AioServer(certs)
        stand_in = StandIn(certs)
        try:
            body(site, certs, smtp, stand_in)
        finally:
            stand_in.stop()
            smtp.stop()
    test_tls.with_site(args, name, servers, site_class=CaptchaSite)


def case_providers(args):
    def body(site, certs, smtp, stand_in):
        for provider, field in FIELDS.items():
            for host in ("127.0.0.1", "localhost"):
                what = "%s via %s" % (provider, host)
                site.captcha_template(smtp, provider, stand_in.url(host))
                smtp.capture.messages.clear()
                stand_in.requests.clear()
                result = site.post(form=form(field, "good"))
                check_sent(what, result, smtp)
                check("captcha=ok" in log_line(result), what + ": " + log_line(result))
                check_equal(len(stand_in.requests), 1, what + ": requests to the stand-in")
                path, headers, fields, _ = stand_in.requests[0]
                check_equal(path, "/turnstile/v0/siteverify", what + ": path")
                check_equal(headers.get("Content-Type"), "application/x-www-form-urlencoded", what + ": type")
                check_equal(fields, {"secret": [SECRET], "response": ["good"], "remoteip": ["127.0.0.1"]},
                            what + ": the form fields")

            # Refused by the service: its codes in the log, checked characters only.
            smtp.capture.messages.clear()
            result = site.post(form=form(field, "forged token +&="))
            check_robot_page(provider + " refused", result, smtp)
            check(" captcha_codes=invalid-input-response,bad?request? " in log_line(result),
                  provider + " refused: " + log_line(result))
            check_equal(stand_in.requests[-1][2]["response"], ["forged token +&="], provider + ": token as sent")

            # No token, an empty one, or another service's field: nobody is asked.
            other = next(f for p, f in FIELDS.items() if p != provider)
            for what, text in (("no token", form()), ("empty token", form(field, "")),
                               ("another service's field", form(other, "good"))):
                stand_in.requests.clear()
                result = site.post(form=text)
                check_robot_page("%s: %s" % (provider, what), result, smtp)
                check_equal(len(stand_in.requests), 0, "%s: %s: requests to the stand-in" % (provider, what))

        # reCAPTCHA v3: the score is logged, success decides.
        site.captcha_template(smtp, "recaptcha", stand_in.url())
        smtp.capture.messages.clear()
        result = site.post(form=form("g-recaptcha-response", "v3"))
        check_sent("v3 score", result, smtp)
        check("captcha_score=0.70" in log_line(result), "v3 score: " + log_line(result))

        # The field checks come first: a form that fails them asks no one.
        stand_in.requests.clear()
        result = site.post(form="email=ann@example.org&message=Hello&to=owner@example.com&g-recaptcha-response=good")
        check_equal(status(result), 400, "field checks: status")
        check(ROBOT not in page(result), "field checks: the robot text:\n" + page(result))
        check_equal(len(stand_in.requests), 0, "field checks: requests to the stand-in")
    with_captcha_site(args, "providers", body)


def case_unreachable(args):
    def body(site, certs, smtp, stand_in):
        site.captcha_template(smtp, "turnstile", stand_in.url())
        for token, reason in (("slow", "timed out"), ("close", "closed without an answer"), ("status500", "status 500"),
                              ("notjson", "answer is not a JSON object")):
            result = site.post(form=form("cf-turnstile-response", token))
            check_unreachable(token, result, smtp, reason)

        # Nobody listening.
        site.captcha_template(smtp, "turnstile", "https://127.0.0.1:%d/siteverify" % free_port())
        check_unreachable("nobody listening", site.post(form=form("cf-turnstile-response", "good")), smtp,
                          "cannot connect")

        # A certificate for another host; the test CA not trusted (the system's certificates).
        other = StandIn(certs, certs.other_host)
        try:
            site.captcha_template(smtp, "turnstile", other.url())
            check_unreachable("other host", site.post(form=form("cf-turnstile-response", "good")), smtp,
                              "host name mismatch")
            check_equal(len(other.requests), 0, "other host: requests that went through")
        finally:
            other.stop()
        site.captcha_template(smtp, "turnstile", stand_in.url(), ca="")
        stand_in.requests.clear()
        check_unreachable("system trust", site.post(form=form("cf-turnstile-response", "good")), smtp,
                          "unable to get local issuer certificate")
        check_equal(len(stand_in.requests), 0, "system trust: requests that went through")
        # A CAPTCHACA file that cannot be read.
        site.captcha_template(smtp, "turnstile", stand_in.url(), ca="<CAPTCHACA>missing.pem</CAPTCHACA>")
        check_unreachable("no CA file", site.post(form=form("cf-turnstile-response", "good")), smtp,
                          "the certificates of the <CAPTCHACA> file cannot be read")
    with_captcha_site(args, "unreachable", body)


def case_setup(args):
    def body(site, certs, smtp, stand_in):
        site.captcha_template(smtp, "hcaptcha", stand_in.url())
        checked = site.tool("--check", "contact.tpl")
        listing = checked.stdout.decode()
        defence = ("  CAPTCHA hcaptcha: the field h-captcha-response verified at %s, trusting only the certificates "
                   "of ca.pem, with the secret of secret/captcha.txt (passes the checks)\n" % stand_in.url())
        check(defence in listing, "--check does not list the defence:\n" + listing)

        # A dry run asks no one.
        rendered = site.tool("--render", "contact.tpl", "--form", form("h-captcha-response", "good"))
        check(rendered.returncode == 0 and "Thank you, Ann." in rendered.stdout.decode(),
              "--render: " + rendered.stdout.decode() + rendered.stderr.decode())
        check_equal(len(stand_in.requests), 0, "--render: requests to the stand-in")

        # Faults of the template: every request fails before anyone is asked.
        faults = [
            ("secret others may read", lambda: site.secret(SECRET + "\n", mode=0o644), "",
             "the CAPTCHA secret file cannot be used (cannot use secret/captcha.txt: " +
             test_tls.by_build("credentials others may read", "others may read or write it (chmod 600))",
                               test_tls.WINDOWS_SHARED_SECRET)),
            ("CAPTCHAURL not https", None, "http", "must be \"turnstile|hcaptcha|recaptcha SECRETFILE\""),
            ("CAPTCHACA without CAPTCHA", None, "alone", "CAPTCHACA without CAPTCHA"),
        ]
        for what, change, kind, summary in faults:
            if change:
                change()
            if kind == "http":
                site.captcha_template(smtp, "hcaptcha", stand_in.url().replace("https:", "http:"))
            elif kind == "alone":
                site.template("127.0.0.1:%d" % smtp.port, "<CAPTCHACA>ca.pem</CAPTCHACA>", ca=False)
            else:
                site.captcha_template(smtp, "hcaptcha", stand_in.url())
            checked = site.tool("--check", "contact.tpl")
            check_equal(checked.returncode, 2, what + ": --check's exit status")
            check(summary in checked.stdout.decode() + checked.stderr.decode(),
                  "%s: --check does not say %r:\n%s%s" % (what, summary, checked.stdout.decode(), checked.stderr.decode()))
            result = site.post(form=form("h-captcha-response", "good"))
            check_equal(status(result), 500, what + ": status")
            check("<TITLE>Mail error</TITLE>" in page(result), what + ": page:\n" + page(result))
            check_equal(len(stand_in.requests), 0, what + ": requests to the stand-in")
            check_equal(len(smtp.capture.messages), 0, what + ": messages received")
            site.secret(SECRET + "\n")
    with_captcha_site(args, "setup", body)


if __name__ == "__main__":
    # --runner: the Windows build under wine, as test_tls.py takes it.
    import argparse
    own = argparse.ArgumentParser(add_help=False)
    own.add_argument("--runner", default=None)
    known, rest = own.parse_known_args()
    test_tls.RUNNER = known.runner
    sys.argv[1:] = rest
    sys.exit(main({"providers": case_providers, "unreachable": case_unreachable, "setup": case_setup}))
