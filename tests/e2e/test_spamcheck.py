"""The content check of SPAMCHECK against a real rspamd: lighttpd runs the program with
examples/contact.tpl and a SPAMCHECK section, aiosmtpd keeps the mail, and each case starts
a private rspamd (Debian's rspamd 3.x) on a free loopback port with its own configuration
folder in the scratch folder: only the normal worker, no controller, no DNS and none of the
modules that ask the network, the thresholds of the case in local.d/actions.conf.

    test_spamcheck.py --program BUILD/postlark --source-dir SRC CASE

Cases: clean (a plain message goes out with rspamd's score, the same score that rspamd
logged), gtube (the GTUBE test string is refused with the form's error page, as HTML and
as JSON, and nothing is sent or recorded), marks (an add header threshold below every
score adds X-Spam and X-Spam-Score; a rewrite subject one also puts [SPAM] in front of the
subject), unanswered (rspamd stopped, a server that answers no JSON: sent unchecked and
logged; with "required": the Mail error page and nothing sent).

rspamd compiles its table of top-level domains at its first start (some seconds); the
compiled tables are kept in POSTLARK_E2E_RSPAMD_CACHE when that names a folder (ctest sets it
to a folder of the build tree), so later starts take well under a second.
"""

import json
import os
import pwd
import re
import socket
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Site, _listening, _show, _stop, check, check_equal, free_port, main, require_program  # noqa: E402
from test_e2e import OWNER, SENDER, contact_error_page, contact_success_page, postlark_log_lines  # noqa: E402

GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
NAME, EMAIL = "Ann Example", "ann@example.org"
CLEAN = "Hello,\r\ncould you tell me when the shop opens on Saturdays?\r\nThanks, Ann"
SPAM_TEXT = "Your message was not sent: it looks like spam."
FORM_PATH = "/cgi-bin/postlark?contact.tpl"
SCORE = r"-?[0-9]+\.[0-9]{2}"
# The user rspamd drops to when the test runs as root.
RSPAMD_USER, RSPAMD_GROUP = "nobody", "nogroup"

# Only the normal worker, bound to the case's port; the pid file, the log and the data in the
# case's folder. Debian's configuration is read for everything else ($CONFDIR), the case's
# local.d ($LOCAL_CONFDIR) changes it.
RSPAMD_CONF = """\
.include "$CONFDIR/common.conf"
options {
    pidfile = "%(dir)s/rspamd.pid";
    .include "$CONFDIR/options.inc"
    .include(try=true; priority=1,duplicate=merge) "$LOCAL_CONFDIR/local.d/options.inc"
}
logging {
    type = "file";
    filename = "%(dir)s/rspamd.log";
    level = "info";
}
worker "normal" {
    bind_socket = "127.0.0.1:%(port)d";
    count = 1;
    .include "$CONFDIR/worker-normal.inc"
}
"""
# No name server that answers: a look-up fails at once (port 9 of loopback refuses it).
RSPAMD_OPTIONS = """\
dns { nameserver = ["127.0.0.1:9"]; timeout = 0.1s; retransmits = 0; }
hs_cache_dir = "%(cache)s";
"""
# The modules that would ask DNS servers or other hosts for every message.
NETWORK_MODULES = ("rbl", "asn", "spf", "dkim", "dmarc", "fuzzy_check", "phishing", "neural", "ratelimit",
                   "hfilter", "emails", "mx_check", "greylist", "url_redirector", "reputation")


class Rspamd:
    """A private rspamd for one case: `actions` are the lines of its local.d/actions.conf."""

    def __init__(self, site, name, actions):
        self.rspamd = require_program("rspamd")
        self.site = site
        self.dir = site.root / name
        (self.dir / "local.d").mkdir(parents=True)
        (self.dir / "db").mkdir()
        cache = os.environ.get("POSTLARK_E2E_RSPAMD_CACHE") or str(self.dir / "hs-cache")
        Path(cache).mkdir(parents=True, exist_ok=True)
        local = self.dir / "local.d"
        (local / "options.inc").write_text(RSPAMD_OPTIONS % {"cache": cache})
        (local / "actions.conf").write_text("".join(line + "\n" for line in actions))
        for module in NETWORK_MODULES:
            (local / (module + ".conf")).write_text("enabled = false;\n")
        self.as_root = os.geteuid() == 0
        if self.as_root:
            # rspamd drops to its user before it writes anything: its folders must be its own.
            site.root.chmod(0o755)
            entry = pwd.getpwnam(RSPAMD_USER)
            for path in [Path(cache), self.dir] + list(self.dir.rglob("*")):
                os.chown(path, entry.pw_uid, entry.pw_gid)
        self.port = None
        self.process = None
        self.start()

    def start(self):
        name = self.dir.name

        def command(port):
            self.port = port
            (self.dir / "rspamd.conf").write_text(RSPAMD_CONF % {"dir": self.dir, "port": port})
            line = [self.rspamd, "-f", "-c", str(self.dir / "rspamd.conf"),
                    "--var", "LOCAL_CONFDIR=%s" % self.dir, "--var", "DBDIR=%s" % (self.dir / "db"),
                    "--var", "RUNDIR=%s" % self.dir, "--var", "LOGDIR=%s" % self.dir]
            return line + (["-u", RSPAMD_USER, "-g", RSPAMD_GROUP] if self.as_root else [])

        # Listening comes after the configuration is loaded, so the port answers only when
        # the worker is about to take messages: wait for its answer to /ping.
        for attempt in range(5):
            port = free_port()
            process = self.site.start_process(name, command(port), lambda: ping(port), seconds=120)
            if process:
                self.process = process
                return
        raise AssertionError("rspamd did not start; see %s" % self.dir)

    def stop(self):
        _stop(self.process)
        self.site.processes.remove(self.process)

    def logged_scores(self):
        """(action, score) of every message in rspamd's log, in order."""
        text = (self.dir / "rspamd.log").read_text(errors="replace")
        return re.findall(r"\(default: \w+ \(([a-z ]+)\): \[(-?[0-9.]+)/", text)


def ping(port):
    if not _listening(port):
        return False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
            s.settimeout(2)
            return b"pong" in s.recv(4096)
    except OSError:
        return False


def contact_site(site, spamcheck):
    site.start_smtp()
    site.start_web()
    site.install_program()
    site.install_example("contact", **{"<SUBJECT>": "<SPAMCHECK>%s</SPAMCHECK>\n<SUBJECT>" % spamcheck})


def post_contact(site, message, headers=None, email=EMAIL):
    return site.post(FORM_PATH, [("recipient", OWNER), ("name", NAME), ("email", email), ("message", message)], headers)


def main_message(site, what):
    """The message to the owner among those received (the automatic reply goes to the visitor)."""
    mails = [m for m in site.mails() if m.envelope["rcpt_tos"] == [OWNER]]
    check(len(mails) == 1, "%s: expected one message to the owner, got %d" % (what, len(mails)))
    check_equal(mails[0].envelope["mail_from"], SENDER.decode(), what + ": MAIL FROM")
    return mails[0]


def marks_of(mail):
    """The X-Spam lines of a message: they stand right after its Message-ID line."""
    at = [line.startswith(b"Message-ID: ") for line in mail.lines].index(True)
    return [line for line in mail.lines[at + 1:] if line.startswith(b"X-Spam")]


def check_log(site, count, expected, what):
    lines = postlark_log_lines(site, count)
    check(len(lines) == count, "%s: %d log lines (expected %d)" % (what, len(lines), count))
    logged = "postlark: template=contact.tpl remote=127.0.0.1 "
    for line, pattern in zip(lines, expected):
        check(re.fullmatch(re.escape(logged) + pattern, line), "%s: log line %s does not match %s"
              % (what, _show(line), pattern))
    return lines


def case_clean(args):
    with Site(args.program, args.source_dir, "spam-clean") as site:
        contact_site(site, "127.0.0.1:1")  # set_spamcheck names rspamd's port once it runs
        rspamd = Rspamd(site, "rspamd", ["reject = 15;", "add_header = 6;", "greylist = null;"])
        set_spamcheck(site, "127.0.0.1:%d" % rspamd.port)
        status, headers, body = post_contact(site, CLEAN)
        site.check_page(status, headers, body, contact_success_page(NAME, EMAIL), "clean")
        check(len(site.mails()) == 2, "clean: not the message and the automatic reply: %d" % len(site.mails()))
        mail = main_message(site, "clean")
        check_equal(mail.header_text("Subject"), "Contact form: message from " + NAME, "clean: Subject")
        check(CLEAN.encode() in mail.body, "clean: the typed message is in the body: %s" % _show(mail.body))
        marks = marks_of(mail)
        check(len(marks) == 1 and re.fullmatch(rb"X-Spam-Score: " + SCORE.encode(), marks[0]),
              "clean: one X-Spam-Score line, got %s" % marks)
        score = marks[0].split(b": ")[1].decode()
        # rspamd saw the message the visitor sent, and scored it as the mail says.
        check_equal(rspamd.logged_scores(), [("no action", score)], "clean: rspamd's verdict in its log")
        check_log(site, 1, [r"outcome=sent score=%s messages=2 record=written" % re.escape(score)], "clean")
        # No automatic reply was checked or marked: only the main message went to rspamd.
        reply = [m for m in site.mails() if m.envelope["rcpt_tos"] != [OWNER]][0]
        check_equal(marks_of(reply), [], "clean: marks on the automatic reply")


def set_spamcheck(site, address):
    path = site.cgi_bin / "contact.tpl"
    text = path.read_text()
    text, count = re.subn(r"<SPAMCHECK>.*?</SPAMCHECK>", "<SPAMCHECK>%s</SPAMCHECK>" % address, text, count=1)
    check(count == 1, "the template has no SPAMCHECK section")
    path.write_text(text)


def case_gtube(args):
    with Site(args.program, args.source_dir, "spam-gtube") as site:
        contact_site(site, "127.0.0.1:1")
        rspamd = Rspamd(site, "rspamd", ["reject = 15;", "add_header = 6;", "greylist = null;"])
        set_spamcheck(site, "127.0.0.1:%d required" % rspamd.port)
        message = "Hello,\r\n" + GTUBE + "\r\n"
        status, headers, body = post_contact(site, message)
        site.check_page(status, headers, body, contact_error_page([SPAM_TEXT]), "gtube", expected_status=400)
        # A script that asks for JSON gets the refusal as the other form errors: no field.
        status, headers, body = post_contact(site, message, {"Accept": "application/json"})
        check_equal(status, 400, "gtube, JSON: status")
        answer = json.loads(body)
        check_equal(answer.get("errors"), [{"field": None, "message": SPAM_TEXT}], "gtube, JSON: errors")
        check_equal(site.mails(), [], "gtube: messages sent")
        check_equal(site.data_file("contact-log.txt"), None, "gtube: the data file")
        check_equal(rspamd.logged_scores(), [("reject", "15.00")] * 2, "gtube: rspamd's verdicts")
        check_log(site, 2, [r"outcome=spam status=400 score=15\.00 record=none"] * 2, "gtube")


def case_marks(args):
    # Thresholds below every score: each message gets the action.
    table = [
        ("add header", ["reject = 500;", "add_header = -500;", "greylist = null;"], ""),
        ("rewrite subject", ["reject = 500;", "rewrite_subject = -500;", "add_header = null;", "greylist = null;"],
         "[SPAM] "),
    ]
    for action, actions, prefix in table:
        with Site(args.program, args.source_dir, "spam-marks") as site:
            contact_site(site, "127.0.0.1:1")
            rspamd = Rspamd(site, "rspamd", actions)
            set_spamcheck(site, "127.0.0.1:%d" % rspamd.port)
            status, headers, body = post_contact(site, CLEAN)
            site.check_page(status, headers, body, contact_success_page(NAME, EMAIL), action)
            mail = main_message(site, action)
            marks = marks_of(mail)
            check(len(marks) == 2 and marks[0] == b"X-Spam: Yes" and
                  re.fullmatch(rb"X-Spam-Score: " + SCORE.encode(), marks[1]),
                  "%s: X-Spam and X-Spam-Score lines, got %s" % (action, marks))
            score = marks[1].split(b": ")[1].decode()
            check_equal(rspamd.logged_scores(), [(action, score)], action + ": rspamd's verdict")
            check_equal(mail.header_text("Subject"), prefix + "Contact form: message from " + NAME, action + ": Subject")
            check(CLEAN.encode() in mail.body, "%s: the typed message is in the body" % action)
            check_log(site, 1, [r"outcome=sent score=%s messages=2 record=written" % re.escape(score)], action)


class NotJson(threading.Thread):
    """A server that answers every request with a 200 whose body is not JSON."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.requests = []

    def run(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data)
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n<html>hi")

    def close(self):
        self.listener.close()


def case_unanswered(args):
    with Site(args.program, args.source_dir, "spam-unanswered") as site:
        contact_site(site, "127.0.0.1:1")
        rspamd = Rspamd(site, "rspamd", ["reject = 15;", "add_header = 6;", "greylist = null;"])
        port = rspamd.port
        rspamd.stop()
        not_json = NotJson()
        not_json.start()
        try:
            # (SPAMCHECK, mail sent, the log line's pattern)
            table = [
                ("127.0.0.1:%d" % port, True, r'outcome=sent spamcheck_error="cannot connect" messages=2 record=written'),
                ("127.0.0.1:%d" % not_json.port, True,
                 r'outcome=sent spamcheck_error="answer is not a JSON object" messages=2 record=written'),
                ("127.0.0.1:%d required" % port, False,
                 r'outcome=failed status=502 page="Mail error" spamcheck_error="cannot connect" record=none'),
            ]
            expected_logs = []
            for index, (spamcheck, sent, logged) in enumerate(table):
                what = "SPAMCHECK %s" % spamcheck
                set_spamcheck(site, spamcheck)
                before = len(site.mails())
                # Another address each time: the example replies to an address once a day.
                email = "ann%d@example.org" % index
                status, headers, body = post_contact(site, CLEAN, email=email)
                if sent:
                    site.check_page(status, headers, body, contact_success_page(NAME, email), what)
                    mails = site.mails()[before:]
                    check(len(mails) == 2, "%s: %d messages sent (expected 2)" % (what, len(mails)))
                    check_equal([marks_of(m) for m in mails], [[], []], what + ": X-Spam lines")
                else:
                    check_equal(status, 502, what + ": status")
                    check(body.startswith(b'<!DOCTYPE html>\r\n<HTML lang="en">')
                          and b"<h1>Mail error</h1>\r\nThe message could not be checked for spam" in body,
                          "%s: the Mail error page: %s" % (what, _show(body)))
                    check(len(site.mails()) == before, what + ": a message was sent")
                expected_logs.append(logged)
                check_log(site, index + 1, expected_logs, what)
            # The server that answered saw a request for rspamd with the envelope.
            check(len(not_json.requests) == 1, "%d requests to the server without JSON" % len(not_json.requests))
            head = not_json.requests[0].split(b"\r\n\r\n")[0].split(b"\r\n")
            check_equal(head[0], b"POST /checkv2 HTTP/1.1", "the request line")
            for line in (b"IP: 127.0.0.1", b"From: " + SENDER, b"Rcpt: " + OWNER.encode(), b"Connection: close"):
                check(line in head, "the request to rspamd lacks %s: %s" % (_show(line), _show(head)))
        finally:
            not_json.close()


CASES = {"clean": case_clean, "gtube": case_gtube, "marks": case_marks, "unanswered": case_unanswered}

if __name__ == "__main__":
    sys.exit(main(CASES))
