"""The request's log line in the system log: the program runs as a CGI process in a private
mount namespace (unshare --mount) whose /dev/log is a unix datagram socket of the test's
own, bound over it there; whatever syslog(3) sends arrives at the test. The machine's own
/dev/log (and its system log) is never touched: the mounts live and end with the process.
When the machine has no /dev/log, the namespace gets an overlay of /dev that holds one,
so the machine's /dev stays as it is.

    test_syslog.py --program BUILD/postlark --source-dir SRC CASE

Each case checks the one datagram that arrives: its <PRI> (facility user, the severity of
the outcome), the ident "postlark" with the process id, and the text, which must be the
line on standard error without its "postlark: " and its line end, byte for byte.

Cases: info_sent (a submission through aiosmtpd), warning_unreachable (the mail server's
port refuses the connection), error_template_fault (the template lacks a tag),
notice_not_post (a GET whose template path holds printf directives, which the system log
must show as they are). They need root (the namespace and its mounts) and util-linux's
unshare and mount; without them they report themselves skipped. They run the program
itself, never under valgrind (POSTLARK_E2E_VALGRIND is for the other cases).
"""

import os
import re
import shutil
import socket
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import SEARCH_PATH, Site, Skip, _show, check, check_equal, main, require_program  # noqa: E402
from test_e2e import OWNER, check_contact_mails, check_contact_record  # noqa: E402

# syslog(3)'s facility user is 1; <PRI> is facility * 8 + severity.
LOG_USER = 1
SEVERITY = {"error": 3, "warning": 4, "notice": 5, "info": 6}
NAME, EMAIL, MESSAGE = "Ann Example", "Ann.Example@Example.ORG", "Hello,\r\nplease call me back.\r\nThanks"

# Run in the namespace by sh: $1 the scratch folder for the overlay, $2 the test's socket,
# $3 mount, $4 the program. unshare --mount makes every mount private to this process, so
# none of them reaches the machine, and they end with it.
IN_NAMESPACE = r'''
set -e
if [ ! -e /dev/log ]; then
    # No log socket on this machine (or a link to none): a private /dev that holds one.
    "$3" -t tmpfs tmpfs "$1"
    mkdir "$1/upper" "$1/work"
    "$3" -t overlay overlay -o "lowerdir=/dev,upperdir=$1/upper,workdir=$1/work" /dev
    rm -f /dev/log
    : > /dev/log
fi
"$3" --bind "$2" /dev/log
exec "$4"
'''


def require_namespace():
    if os.geteuid() != 0:
        raise Skip("needs root: the program runs in a private mount namespace (unshare --mount) "
                   "with the test's socket bound over /dev/log")
    unshare = require_program("unshare")
    mount = require_program("mount")
    probe = subprocess.run([unshare, "--mount", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        raise Skip("unshare --mount is refused here: %s" % probe.stderr.decode(errors="replace").strip())
    return unshare, mount


class LogSocket:
    """A unix datagram socket in the scratch folder: what the program's /dev/log is."""

    def __init__(self, root):
        self.path = Path(root) / "log.sock"
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(str(self.path))

    def datagrams(self):
        """Every datagram that has arrived. syslog(3) sends before the program ends, so once
        it has ended they are all there: nothing is waited for."""
        found = []
        self.socket.setblocking(False)
        while True:
            try:
                found.append(self.socket.recv(65536))
            except BlockingIOError:
                return found

    def close(self):
        self.socket.close()


def run_in_namespace(site, log, env, body=b""):
    """Runs the program in cgi-bin as a CGI request with exactly `env`; returns the process
    id, standard output and standard error."""
    unshare, mount = require_namespace()
    overlay = site.root / "dev-overlay"
    overlay.mkdir()
    program = site.cgi_bin / "postlark"
    env = dict(env, CONTENT_LENGTH=str(len(body)), PATH=SEARCH_PATH)
    process = subprocess.Popen([unshare, "--mount", "--propagation", "private", "/bin/sh", "-c", IN_NAMESPACE,
                                "sh", str(overlay), str(log.path), mount, str(program)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env, cwd=site.cgi_bin)
    out, err = process.communicate(body, timeout=120)
    check(process.returncode == 0, "the program (or the namespace's mounts) failed, exit status %d: %s"
          % (process.returncode, _show(err)))
    return process.pid, out, err


def check_logged(log, pid, err, pairs, severity, what):
    """Standard error holds exactly the line, and the system log exactly one datagram: the
    severity of the outcome, facility user, the ident with this process's id, the same
    pairs."""
    line = b"postlark: " + pairs + b"\n"
    check_equal(err, line, what + ": standard error")
    grams = log.datagrams()
    check(len(grams) == 1, "%s: %d datagrams reached /dev/log, expected one: %s" % (what, len(grams), _show(grams)))
    # <PRI>, the time stamp of syslog(3) (15 characters, not checked), "ident[pid]: ", the text.
    match = re.fullmatch(rb"<([0-9]+)>.{15} ([^\[ ]+)\[([0-9]+)\]: (.*)", grams[0], re.S)
    check(match is not None, "%s: not a syslog(3) datagram: %s" % (what, _show(grams[0])))
    check_equal(int(match.group(1)), LOG_USER * 8 + SEVERITY[severity], what + ": <PRI> (user.%s)" % severity)
    check_equal(match.group(2), b"postlark", what + ": the ident")
    check_equal(int(match.group(3)), pid, what + ": the process id")
    check_equal(match.group(4), pairs, what + ": the system log's text")


def syslog_site(args, name, smtp=True):
    require_namespace()  # before the scratch folder: a skipped case leaves nothing behind
    site = Site(args.program, args.source_dir, "syslog-" + name)
    try:
        refused = None
        if smtp:
            site.start_smtp()
        else:
            # A port that refuses: bound, never listening, held for the whole case.
            refused = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            refused.bind(("127.0.0.1", 0))
            site.smtp_port = refused.getsockname()[1]
        shutil.copy2(site.program, site.cgi_bin / "postlark")
        (site.cgi_bin / "postlark").chmod(0o755)
        return site, refused
    except BaseException:
        site.__exit__(*sys.exc_info())
        raise


def post_env(query):
    return {"REQUEST_METHOD": "POST", "QUERY_STRING": query, "REMOTE_ADDR": "127.0.0.1",
            "CONTENT_TYPE": "application/x-www-form-urlencoded", "GATEWAY_INTERFACE": "CGI/1.1"}


def contact_body():
    import urllib.parse
    return urllib.parse.urlencode([("recipient", OWNER), ("name", NAME), ("email", EMAIL),
                                   ("message", MESSAGE)]).encode("ascii")


def case_info_sent(args):
    """A submission that goes out: user.info, and the messages and the record are there."""
    site, _ = syslog_site(args, "info")
    with site:
        site.install_example("contact")
        log = LogSocket(site.root)
        try:
            pid, out, err = run_in_namespace(site, log, post_env("contact.tpl"), contact_body())
            check(out.startswith(b"Status: 200 ") and b"<h1>Thank you, Ann Example!</h1>" in out,
                  "the thank-you page: %s" % _show(out[:300]))
            check_logged(log, pid, err,
                         b"template=contact.tpl remote=127.0.0.1 outcome=sent messages=2 record=written",
                         "info", "a sent message")
        finally:
            log.close()
        check_contact_mails(site, NAME, EMAIL, MESSAGE, "a sent message")
        check_contact_record(site, NAME, EMAIL, "a sent message")


def case_warning_unreachable(args):
    """The mail server's port refuses the connection: the 502 page, user.warning."""
    site, refused = syslog_site(args, "warning", smtp=False)
    with site:
        site.install_example("contact")
        log = LogSocket(site.root)
        try:
            pid, out, err = run_in_namespace(site, log, post_env("contact.tpl"), contact_body())
            check(out.startswith(b"Status: 502 "), "the Socket Error page: %s" % _show(out[:200]))
            check_logged(log, pid, err,
                         b'template=contact.tpl remote=127.0.0.1 outcome=failed status=502 page="Socket Error" '
                         b"step=connect record=none",
                         "warning", "an unreachable mail server")
        finally:
            log.close()
            refused.close()
        check(site.mails() == [] and site.data_file("contact-log.txt") is None,
              "an unreachable mail server: something was sent or recorded")


def case_error_template_fault(args):
    """A template without its SUBJECT tag: the 500 page before any connection, user.error."""
    site, _ = syslog_site(args, "error")
    with site:
        site.install_example("contact", **{"<SUBJECT>": "<SUBJEKT>"})
        log = LogSocket(site.root)
        try:
            pid, out, err = run_in_namespace(site, log, post_env("contact.tpl"), contact_body())
            check(out.startswith(b"Status: 500 "), "the template's fault page: %s" % _show(out[:200]))
            check_logged(log, pid, err,
                         b'template=contact.tpl remote=127.0.0.1 outcome=failed status=500 page="Tag missing" '
                         b"record=none",
                         "error", "a template fault")
        finally:
            log.close()
        check(site.mails() == [], "a template fault: something was sent")


def case_notice_not_post(args):
    """A GET (the intake's 405, a visitor's doing): user.notice. Its template path holds
    printf directives; the system log shows them as they stand, since the line is never
    the format."""
    site, _ = syslog_site(args, "notice")
    with site:
        site.install_example("contact")
        log = LogSocket(site.root)
        env = dict(post_env("contact.tpl%n%s%x%s"), REQUEST_METHOD="GET")
        try:
            pid, out, err = run_in_namespace(site, log, env)
            check(out.startswith(b"Status: 405 "), "the 405 page: %s" % _show(out[:200]))
            check_logged(log, pid, err,
                         b'template=contact.tpl%n%s%x%s remote=127.0.0.1 outcome=failed status=405 '
                         b'page="Form Submit Error" record=none',
                         "notice", "a GET")
        finally:
            log.close()


CASES = {
    "info_sent": case_info_sent,
    "warning_unreachable": case_warning_unreachable,
    "error_template_fault": case_error_template_fault,
    "notice_not_post": case_notice_not_post,
}

if __name__ == "__main__":
    sys.exit(main(CASES))
