"""Postlark against real TLS mail servers on loopback: aiosmtpd with STARTTLS, implicit TLS
and AUTH, and small hand-written servers for what a hostile or broken server does. The
certificates come from a test CA made at test time with the openssl command: a good one
(localhost and 127.0.0.1), one for another host name, an expired one, one from an unknown CA.

    test_tls.py --program BUILD/postlark --source-dir SRC [--runner WINE64] CASE

The program runs as a CGI process (a real environment and standard input) in a scratch
folder that holds it, its template and its credentials file. In every case the password
and its base64 forms must appear nowhere: standard output, standard error, the data file.

With --runner, the program is the Windows build (postlark.exe) and runs as [runner, program]
under wine, with the test's own WINEPREFIX and WINEDEBUG; where that build answers otherwise,
by design or through wine's Schannel, WINDOWS_DIFFERENCES below says so.
"""

import base64
import logging
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Failure, Skip, check, check_equal, free_port, main, require_aiosmtpd, require_program  # noqa: E402

# aiosmtpd logs every refused handshake with its traceback; the checks say what matters.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

# The wine64 loader when the program under test is the Windows build (--runner), else None.
RUNNER = None


def run_program(command, **kwargs):
    """subprocess.run of the program, made once more when wine ended the run before the program
    started: status 1 and not a byte on either stream, which now and then happens under many
    runs at once. The program never ends so (a request always answers, the tool says why)."""
    result = subprocess.run(command, **kwargs)
    if RUNNER and result.returncode == 1 and not result.stdout and not result.stderr:
        result = subprocess.run(command, **kwargs)
    return result

# --- Where the Windows build answers otherwise --------------------------------------------
# The one list of the rows that the Windows build (postlark.exe, run with --runner under wine)
# answers otherwise, each with its reason; every other row must give the same result from both
# builds. The process tests keep their list in tests/support/windows_build.h, where the
# credentials check is Difference::kCredentialsCheck. A row asks windows_differs() or
# by_build() with its key.
# "design" is a difference of the Windows build itself; "wine" one of wine 8's Schannel (GnuTLS
# underneath), which the Windows build uses as it would use Windows' own.
# The Windows build's reason for a credentials file that others may read (the same words as
# WINDOWS_SHARED_SECRET in tests/support/windows_build.h).
WINDOWS_SHARED_SECRET = "others may read it (allow only its owner and the web server's account)"
WINDOWS_DIFFERENCES = {
    "credentials others may read": (
        "design", "Windows checks the credentials file's access list, not a mode: a file that Everyone, Users or "
        "Authenticated Users may read (0644 under wine) is refused, with the reason '%s'" % WINDOWS_SHARED_SECRET),
    "credentials its group may write": (
        "design", "an access list has no owning group to compare with the mode's: a file its group may write (0620) "
        "is used like any file only its owner may read, and the mail goes out"),
    "TLS 1.2 AES-CBC with HMAC-SHA-2": (
        "wine", "wine's Schannel offers GnuTLS's NORMAL priority (fixed, 'NORMAL:%LATEST_RECORD_VERSION' plus the "
        "versions), and GnuTLS 3.7 keeps AES-CBC there with HMAC-SHA1 only: ECDHE-RSA-AES256-SHA is offered, "
        "ECDHE-RSA-AES256-SHA384 and ECDHE-RSA-AES128-SHA256 are not, so a server that takes only those ends the "
        "request at the handshake; the AES-CBC row runs with the SHA-1 suite"),
    "TLS 1.3": (
        "wine", "wine 8's Schannel has no TLS 1.3: its protocol table stops at TLS 1.2 and it does not read the "
        "TLS parameters of SCH_CREDENTIALS, so the ClientHello offers TLS 1.2 at most and a server that takes "
        "only TLS 1.3 ends the request at the handshake; ECDSA is shown over TLS 1.2"),
}


def windows_differs(difference):
    """True when the program under test is the Windows build and so answers the rows of
    `difference` (a key of WINDOWS_DIFFERENCES) otherwise."""
    if difference not in WINDOWS_DIFFERENCES:
        raise KeyError("not a listed difference of the Windows build: %s" % difference)
    return RUNNER is not None


def by_build(difference, posix, windows):
    """`posix` on the POSIX build, `windows` on the Windows build, for a row of `difference`."""
    return windows if windows_differs(difference) else posix


USER = "forms@example.com"
PASSWORD = "S3cr3t-p\u00e4ssw\u00f6rd"
FORM = "name=Ann&email=ann@example.org&message=Hello&to=owner@example.com"

TEMPLATE = """<SENDER>forms@example.com</SENDER>
<SMTPSERVER>{server}</SMTPSERVER>
{extra}
<RECIPIENTS>owner@example.com</RECIPIENTS>
<SUBJECT>Contact from $name$</SUBJECT>
<MSGBODY>$name$ wrote:
$message$
</MSGBODY>
<RSUBJECT>We got your message</RSUBJECT>
<RMSGBODY>Dear $name$, thank you.</RMSGBODY>
<DFILE>data/log.txt</DFILE>
<DFILEFORMAT>$name$;$email$</DFILEFORMAT>
<SUCCEEDMSG>Thank you, $name$.</SUCCEEDMSG>
<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>
<FORMDATA>
<NAME="name" REQUIRED>
<NAME="email" TYPE="EMAIL" RESPONDTO>
<NAME="message">
<NAME="to" SENDTO>
</FORMDATA>
"""


def secret_forms():
    """The password as it could leak: plain, and in every base64 form AUTH may send."""
    pw = PASSWORD.encode()
    forms = [pw, base64.b64encode(pw), base64.b64encode(b"\0" + USER.encode() + b"\0" + pw)]
    return forms + [f[:12] for f in forms[1:]]


# --- The test CA --------------------------------------------------------------------------

class Certificates:
    """A CA and server certificates signed by it, made with the openssl command."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.openssl = require_program("openssl")
        self.ca = self._make_ca("ca", "Postlark Test CA")
        self.other_ca = self._make_ca("other-ca", "Unknown Test CA")
        self.good = self._make_server("good", self.ca, "DNS:localhost,IP:127.0.0.1")
        self.other_host = self._make_server("other-host", self.ca, "DNS:other.test")
        self.expired = self._make_server("expired", self.ca, "DNS:localhost,IP:127.0.0.1", expired=True)
        self.unknown = self._make_server("unknown", self.other_ca, "DNS:localhost,IP:127.0.0.1")
        self.good_ec = self._make_server("good-ec", self.ca, "DNS:localhost,IP:127.0.0.1", key="ec")

    def _run(self, *args):
        result = subprocess.run([self.openssl] + list(args), cwd=self.folder, capture_output=True, timeout=60)
        check(result.returncode == 0, "openssl %s: %s" % (" ".join(args[:2]), result.stderr.decode(errors="replace")))

    def _make_ca(self, name, subject):
        self._run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                  "-days", "30", "-subj", "/CN=" + subject, "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return name

    def _make_server(self, name, ca, names, expired=False, key="rsa"):
        new_key = ["-newkey", "rsa:2048"] if key == "rsa" else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
        self._run("req", *new_key, "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                  "-subj", "/CN=" + names.split(",")[0].split(":")[1])
        (self.folder / (name + ".ext")).write_text("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % names)
        if expired:
            # openssl ca takes explicit dates; x509 -req cannot date a certificate back.
            (self.folder / "db").mkdir(exist_ok=True)
            (self.folder / "db" / "index.txt").write_text("")
            (self.folder / "db" / "serial").write_text("1000\n")
            (self.folder / "ca.cnf").write_text(
                "[ca]\ndefault_ca=test\n[test]\ndatabase=db/index.txt\nserial=db/serial\nnew_certs_dir=db\n"
                "default_md=sha256\npolicy=any\ncopy_extensions=copy\n[any]\ncommonName=supplied\n")
            self._run("ca", "-batch", "-config", "ca.cnf", "-cert", ca + ".pem", "-keyfile", ca + ".key",
                      "-in", name + ".csr", "-out", name + ".pem", "-startdate", "20200101000000Z",
                      "-enddate", "20200201000000Z", "-extfile", name + ".ext", "-notext")
        else:
            self._run("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                      "-CAcreateserial", "-out", name + ".pem", "-days", "30", "-extfile", name + ".ext")
        return name

    def context(self, name, versions=None, ciphers=None):
        """A server context for certificate `name`; `versions` (minimum, maximum) and
        `ciphers` (TLS 1.2 cipher list) narrow what it accepts."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(self.folder / (name + ".pem")), str(self.folder / (name + ".key")))
        if versions:
            with warnings.catch_warnings():
                # TLS 1.0 and 1.1 are deprecated: which is what the rows with them show.
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version, context.maximum_version = versions
        if ciphers:
            context.set_ciphers(ciphers)
        return context

    def old_server_context(self, version):
        """A server context that speaks only `version` (TLS 1.0 or 1.1), or None when this
        system's OpenSSL cannot make one that completes a handshake at that version."""
        context = self.context("good", (version, version), "DEFAULT:@SECLEVEL=0")
        client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client.check_hostname, client.verify_mode = False, ssl.CERT_NONE
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            client.minimum_version = client.maximum_version = version
        client.set_ciphers("DEFAULT:@SECLEVEL=0")
        a, b = socket.socketpair()
        a.settimeout(30)
        b.settimeout(30)
        outcome = []

        def serve():
            try:
                with context.wrap_socket(a, server_side=True) as tls:
                    outcome.append(tls.version())
            except (OSError, ssl.SSLError):
                pass
        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        try:
            with client.wrap_socket(b) as tls:
                outcome.append(tls.version())
        except (OSError, ssl.SSLError):
            b.close()
        thread.join(30)
        a.close()
        return context if len(outcome) == 2 else None


# --- Servers ------------------------------------------------------------------------------

class Capture:
    """aiosmtpd handler that keeps every message."""

    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
        return "250 OK"


class Authenticator:
    def __init__(self):
        self.logins = []

    def __call__(self, server, session, envelope, mechanism, auth_data):
        from aiosmtpd.smtp import AuthResult, LoginPassword
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER.encode() and \
            auth_data.password == PASSWORD.encode()
        self.logins.append((mechanism, ok))
        return AuthResult(success=ok, handled=False)


class AioServer:
    """aiosmtpd's Controller on a free port: STARTTLS with `starttls` (a certificate name),
    implicit TLS with `implicit`, AUTH required over TLS."""

    def __init__(self, certs, starttls=None, implicit=None, mechanisms=None, port=None, context=None):
        require_aiosmtpd()
        from aiosmtpd.controller import Controller
        self.capture, self.auth = Capture(), Authenticator()
        self.port = port or free_port()
        options = dict(hostname="127.0.0.1", port=self.port, authenticator=self.auth, auth_require_tls=True,
                       server_hostname="mail.test")
        if starttls:
            options.update(tls_context=context or certs.context(starttls), require_starttls=True)
        if implicit:
            # aiosmtpd does not count an implicit TLS connection as TLS for AUTH: the
            # connection is encrypted from its first byte all the same.
            options.update(ssl_context=certs.context(implicit), auth_require_tls=False)
        if mechanisms is not None:
            options["auth_exclude_mechanism"] = [m for m in ("PLAIN", "LOGIN") if m not in mechanisms]
        self.controller = Controller(self.capture, **options)
        self.controller.start()

    def stop(self):
        self.controller.stop()


class RawServer(threading.Thread):
    """A hand-written server for one connection: greets, answers EHLO with STARTTLS, then
    does what `after_starttls` says: "inject" (a 220 with a forged reply behind it, then TLS
    and an accepting dialogue), "close" (closes instead of the handshake), "silent" (never
    answers the handshake), "plain" (answers the handshake in plain text, as a server that
    never starts TLS), "context" (TLS with `context`, then the accepting dialogue; the
    version of a session made stands in `tls_version`)."""

    def __init__(self, certs, after_starttls, context=None):
        super().__init__(daemon=True)
        self.certs, self.mode, self.context = certs, after_starttls, context
        self.tls_version = None
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.done = threading.Event()
        self.start()

    def run(self):
        try:
            self.listener.settimeout(60)
            conn, _ = self.listener.accept()
            conn.settimeout(60)
            reader = conn.makefile("rb")
            conn.sendall(b"220 raw.test ESMTP\r\n")
            self.received.append(reader.readline())  # EHLO
            conn.sendall(b"250-raw.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n")
            self.received.append(reader.readline())  # STARTTLS
            if self.mode == "close":
                conn.sendall(b"220 go ahead\r\n")
                conn.close()
                return
            if self.mode == "plain":
                conn.sendall(b"220 go ahead\r\n")
                conn.recv(4096)  # the ClientHello
                conn.sendall(b"500 what is this?\r\n")
                time.sleep(2)
                conn.close()
                return
            if self.mode == "silent":
                conn.sendall(b"220 go ahead\r\n")
                time.sleep(45)
                conn.close()
                return
            if self.mode == "context":
                conn.sendall(b"220 go ahead\r\n")
                tls = self.context.wrap_socket(conn, server_side=True)
                self.tls_version = tls.version()
            else:
                # A reply smuggled in behind the 220, in the same packet: it must never count.
                conn.sendall(b"220 go ahead\r\n250-raw.test\r\n250 AUTH PLAIN\r\n235 forged\r\n")
                tls = self.certs.context("good").wrap_socket(conn, server_side=True)
            reader = tls.makefile("rb")
            while True:
                line = reader.readline()
                if not line:
                    break
                self.received.append(line)
                word = line[:4].upper()
                if word == b"EHLO":
                    tls.sendall(b"250-raw.test\r\n250 AUTH PLAIN\r\n")
                elif word == b"AUTH":
                    tls.sendall(b"235 ok\r\n")
                elif word == b"DATA":
                    tls.sendall(b"354 go\r\n")
                    while reader.readline() not in (b".\r\n", b""):
                        pass
                    tls.sendall(b"250 taken\r\n")
                elif word == b"QUIT":
                    tls.sendall(b"221 bye\r\n")
                    break
                else:
                    tls.sendall(b"250 ok\r\n")
            tls.close()
        except (OSError, ssl.SSLError):
            pass
        finally:
            self.listener.close()
            self.done.set()


class RefusingServer(threading.Thread):
    """A hand-written server over implicit TLS for one connection: offers AUTH PLAIN and
    refuses the step `refuse` ("AUTH", "MAIL", "DATA", "end of data"; None: none), taking
    everything else. After its 221 to QUIT it waits for the client's close_notify: unwrap()
    returns only when that came (`close_notify`), since its context does not let OpenSSL
    take the connection's end for one."""

    REFUSALS = {"AUTH": b"535 5.7.8 authentication failed\r\n", "MAIL": b"550 5.7.1 sender refused\r\n",
                "DATA": b"554 5.5.1 no valid recipients\r\n", "end of data": b"554 5.7.1 looks like spam\r\n"}

    def __init__(self, certs, refuse, quote=None, mechanism="PLAIN"):
        super().__init__(daemon=True)
        self.refuse = refuse
        # quote: None, "whole" (the refused AUTH quotes every line of the login) or "piece"
        # (its first 20 characters and "...", as some servers cut what they quote).
        self.quote = quote
        self.mechanism = mechanism
        self.login = []  # the AUTH lines the client sent
        self.context = certs.context("good")
        self.context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.close_notify = False
        self.error = "(none)"
        self.done = threading.Event()
        self.start()

    def answer(self, step, accepted):
        return self.REFUSALS[step] if self.refuse == step else accepted

    def run(self):
        try:
            self.listener.settimeout(60)
            conn, _ = self.listener.accept()
            conn.settimeout(60)
            tls = self.context.wrap_socket(conn, server_side=True)
            reader = tls.makefile("rb")
            tls.sendall(b"220 raw.test ESMTP\r\n")
            while True:
                line = reader.readline()
                if not line:
                    break
                self.received.append(line)
                word = line[:4].upper()
                if word == b"EHLO":
                    tls.sendall(b"250-raw.test\r\n250 AUTH %s\r\n" % self.mechanism.encode())
                elif word == b"AUTH":
                    login = [line.strip()]
                    if self.mechanism == "LOGIN":
                        for prompt in (b"334 VXNlcm5hbWU6\r\n", b"334 UGFzc3dvcmQ6\r\n"):
                            tls.sendall(prompt)
                            login.append(reader.readline().strip())
                            self.received.append(login[-1])
                    self.login = login
                    refusal = self.answer("AUTH", b"235 2.7.0 ok\r\n")
                    if self.quote and refusal.startswith(b"535"):
                        quoted = [q if self.quote == "whole" else q[:20] + b"..." for q in login]
                        refusal = b"".join(b"535-5.7.8 you sent: " + q + b"\r\n" for q in quoted) + refusal
                    tls.sendall(refusal)
                elif word == b"MAIL":
                    tls.sendall(self.answer("MAIL", b"250 ok\r\n"))
                elif word == b"DATA":
                    reply = self.answer("DATA", b"354 go\r\n")
                    tls.sendall(reply)
                    if reply.startswith(b"354"):
                        while reader.readline() not in (b".\r\n", b""):
                            pass
                        tls.sendall(self.answer("end of data", b"250 taken\r\n"))
                elif word == b"QUIT":
                    tls.sendall(b"221 bye\r\n")
                    reader.close()
                    tls.unwrap()
                    self.close_notify = True
                    break
                else:
                    tls.sendall(b"250 ok\r\n")
        except (OSError, ssl.SSLError) as error:
            self.error = repr(error)
        finally:
            self.listener.close()
            self.done.set()


# --- Running the program ------------------------------------------------------------------

class Site:
    def __init__(self, program, name):
        self.root = Path(tempfile.mkdtemp(prefix="postlark-tls-%s-" % name))
        self.program = self.root / "postlark"
        shutil.copy2(program, self.program)
        (self.root / "data").mkdir()
        (self.root / "secret").mkdir()
        self.credentials(USER + "\n" + PASSWORD + "\n")

    def credentials(self, text, mode=0o600, name="secret/smtp.txt"):
        path = self.root / name
        path.write_bytes(text.encode())
        path.chmod(mode)

    def template(self, server, extra="", ca=True):
        if ca:
            extra += "\n<SMTPCA>ca.pem</SMTPCA>"
        (self.root / "contact.tpl").write_text(TEMPLATE.format(server=server, extra=extra))

    def post(self, query="contact.tpl", form=FORM, extra_env=None):
        env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(form)), "QUERY_STRING": query,
               "REMOTE_ADDR": "127.0.0.1", "PATH": "/usr/bin:/bin"}
        env.update(extra_env or {})
        command = [str(self.program)]
        valgrind_log = self.root / "valgrind.log"
        if RUNNER:
            # The Windows build under wine: the prefix and wine's own logging come from the
            # test's environment (ctest's, or the shell's by hand).
            check(os.environ.get("POSTLARK_E2E_VALGRIND") != "1", "valgrind and --runner are not combined")
            command = [RUNNER] + command
            env.update({name: os.environ[name] for name in ("WINEPREFIX", "WINEDEBUG") if name in os.environ})
        elif os.environ.get("POSTLARK_E2E_VALGRIND") == "1":
            # memcheck over the TLS paths; any report fails the case.
            command = [require_program("valgrind"), "--quiet", "--error-exitcode=99", "--leak-check=full",
                       "--errors-for-leak-kinds=definite", "--log-file=%s" % valgrind_log] + command
        result = run_program(command, input=form.encode(), env=env, cwd=self.root, capture_output=True, timeout=240)
        if valgrind_log.exists():
            report = valgrind_log.read_text(errors="replace")
            valgrind_log.unlink()
            check(report.strip() == "", "valgrind report:\n" + report[-6000:])
        check(re.search(rb"Sanitizer|runtime error:", result.stderr) is None,
              "sanitizer report:\n" + result.stderr.decode(errors="replace")[-6000:])
        self.check_no_secret(result)
        return result

    def check_no_secret(self, result):
        record = self.root / "data" / "log.txt"
        places = [("stdout", result.stdout), ("stderr", result.stderr),
                  ("data file", record.read_bytes() if record.exists() else b"")]
        for where, text in places:
            for secret in secret_forms():
                check(secret not in text, "the password (%r) stands in %s:\n%s" % (secret, where, text[:3000]))

    def close(self, keep=False):
        if keep:
            print("tls: scratch folder kept: %s" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def page(result):
    return result.stdout.decode("utf-8", "replace")


def status(result):
    match = re.match(r"Status: (\d{3})", page(result))
    return int(match.group(1)) if match else 0


def check_sent(what, result, server, replies=1):
    check(status(result) == 200 and page(result).endswith("Thank you, Ann."),
          "%s: not the success page:\n%s\n%s" % (what, page(result), result.stderr.decode()))
    check_equal(len(server.capture.messages), 1 + replies, what + ": messages received")
    check(b"record=written" in result.stderr, what + ": " + result.stderr.decode())


def check_failed(what, result, title, text, nothing_sent_to=None):
    check(status(result) in (500, 502), "%s: status %d:\n%s" % (what, status(result), page(result)))
    check("<TITLE>%s</TITLE>" % title in page(result), "%s: not the page %r:\n%s" % (what, title, page(result)))
    check(text in page(result), "%s: the page does not say %r:\n%s" % (what, text, page(result)))
    if nothing_sent_to is not None:
        check_equal(len(nothing_sent_to.capture.messages), 0, what + ": messages received")


def with_site(args, name, body, site_class=None):
    """Runs `body(site, certs)` with a scratch Site (or `site_class`'s) that holds the test CA
    as ca.pem; the folder is kept when the body fails."""
    certs_dir = Path(tempfile.mkdtemp(prefix="postlark-tls-ca-"))
    site = (site_class or Site)(args.program, name)
    ok = False
    try:
        certs = Certificates(certs_dir)
        shutil.copy(certs_dir / "ca.pem", site.root / "ca.pem")
        body(site, certs)
        ok = True
    finally:
        site.close(keep=not ok)
        shutil.rmtree(certs_dir, ignore_errors=True)


AUTH = "<SMTPAUTH>secret/smtp.txt</SMTPAUTH>"


# --- Cases --------------------------------------------------------------------------------

def case_delivery(args):
    """STARTTLS with PLAIN, STARTTLS with LOGIN only, implicit TLS: the mail arrives, the
    transcript shows the hidden AUTH line, and a plain template's dialogue is unchanged."""
    def body(site, certs):
        for what, kwargs, security, mechanism in [
                ("starttls + PLAIN", dict(starttls="good"), "starttls", "PLAIN"),
                ("starttls + LOGIN only", dict(starttls="good", mechanisms=["LOGIN"]), "starttls", "LOGIN"),
                ("implicit tls", dict(implicit="good"), "tls", "PLAIN")]:
            server = AioServer(certs, **kwargs)
            try:
                for host in ("localhost", "127.0.0.1"):
                    server.capture.messages.clear()
                    site.template("%s:%d" % (host, server.port),
                                  "<SMTPSECURITY>%s</SMTPSECURITY>\n%s\n<DEBUG>on</DEBUG>" % (security, AUTH))
                    result = site.post()
                    check_sent("%s via %s" % (what, host), result, server)
                    check_equal(server.auth.logins[-1], (mechanism, True), what + ": the login")
                    mail_from, rcpts, content = server.capture.messages[0]
                    check_equal((mail_from, rcpts), ("forms@example.com", ["owner@example.com"]), what + ": envelope")
                    check(b"Ann wrote:\r\nHello" in content, what + ": message text:\n%r" % content)
                    # The debug page: the dialogue with the AUTH line hidden.
                    debug = site.post("contact.tpl&debug")
                    transcript = page(debug)
                    check("AUTH %s ****" % mechanism in transcript, what + ": no hidden AUTH line:\n" + transcript)
                    check(("STARTTLS" in transcript) == (security == "starttls"), what + ": STARTTLS:\n" + transcript)
                    check(transcript.count("EHLO ") == (2 if security == "starttls" else 1),
                          what + ": EHLO count:\n" + transcript)
            finally:
                server.stop()
        # A plain template: HELO, no EHLO, nothing added.
        server = AioServer(certs)
        try:
            site.template("127.0.0.1:%d" % server.port, "<DEBUG>on</DEBUG>", ca=False)
            result = site.post("contact.tpl&debug")
            transcript = page(result)
            check("HELO " in transcript and "EHLO" not in transcript and "STARTTLS" not in transcript,
                  "a plain template's dialogue changed:\n" + transcript)
            check_equal(len(server.capture.messages), 2, "plain: messages received")
        finally:
            server.stop()
    with_site(args, "delivery", body)


def case_faults(args):
    """Every fault ends before anything is sent, with the page of its step."""
    def body(site, certs):
        # The wrong password: 535.
        server = AioServer(certs, starttls="good")
        try:
            site.credentials(USER + "\nwrong\n")
            site.template("localhost:%d" % server.port, "<SMTPSECURITY>starttls</SMTPSECURITY>\n" + AUTH)
            result = site.post()
            check_failed("wrong password", result, "Mail error occured", "(SENDTO's AUTH)", server)
            check("535" in page(result), "wrong password: no 535 on the page:\n" + page(result))
            check(b"step=AUTH code=535" in result.stderr, "wrong password: log: " + result.stderr.decode())
            site.credentials(USER + "\n" + PASSWORD + "\n")
        finally:
            server.stop()

        # STARTTLS not offered: nothing in the clear.
        server = AioServer(certs)
        try:
            site.template("localhost:%d" % server.port, "<SMTPSECURITY>starttls</SMTPSECURITY>\n" + AUTH)
            result = site.post()
            check_failed("STARTTLS not offered", result, "Mail error occured", "(SENDTO's STARTTLS)", server)
            check("MAIL FROM" not in page(result) and "AUTH" not in page(result),
                  "STARTTLS not offered: more was sent:\n" + page(result))
        finally:
            server.stop()

        # Each certificate fault, STARTTLS and implicit.
        for cert, reason in [("other-host", "host name mismatch"), ("expired", "certificate has expired"),
                             ("unknown", "unable to get local issuer certificate")]:
            for security in ("starttls", "tls"):
                kwargs = {"starttls": cert} if security == "starttls" else {"implicit": cert}
                server = AioServer(certs, **kwargs)
                try:
                    site.template("localhost:%d" % server.port, "<SMTPSECURITY>%s</SMTPSECURITY>\n%s" % (security, AUTH))
                    result = site.post()
                    what = "%s over %s" % (cert, security)
                    check_failed(what, result, "Mail error occured", "(SENDTO's TLS handshake: %s)" % reason, server)
                    check_equal(server.auth.logins, [], what + ": logins")
                    check(b'step="TLS handshake"' in result.stderr, what + ": log: " + result.stderr.decode())
                finally:
                    server.stop()

        # Bytes behind STARTTLS's 220 are never taken as replies.
        raw = RawServer(certs, "inject")
        site.template("localhost:%d" % raw.port, "<SMTPSECURITY>starttls</SMTPSECURITY>\n" + AUTH)
        result = site.post()
        raw.done.wait(60)
        check(status(result) == 200, "bytes behind the 220: status %d:\n%s" % (status(result), page(result)))
        commands = [line[:10] for line in raw.received]
        check(commands.count(b"EHLO " + commands[0][5:10]) == 2 and any(c.startswith(b"AUTH PLAIN") for c in commands),
              "bytes behind the 220: the dialogue after TLS was not the client's own: %r" % raw.received)

        # A server that closes instead of the handshake.
        raw = RawServer(certs, "close")
        site.template("localhost:%d" % raw.port, "<SMTPSECURITY>starttls</SMTPSECURITY>\n" + AUTH)
        result = site.post()
        check_failed("closed during the handshake", result, "Mail error occured", "(SENDTO's TLS handshake: ")

        # The credentials file refused: mode 0644, its group may write it, missing, three paths
        # that leave the folder, an empty password; and AUTH with security none, an unknown
        # security value. The log gives the reason; where it is shown, in the build's words.
        server = AioServer(certs, starttls="good")
        try:
            refusals = [
                ("mode 0644", lambda: site.credentials(USER + "\n" + PASSWORD + "\n", 0o644), AUTH, "starttls",
                 by_build("credentials others may read", "others may read or write it (chmod 600)",
                          WINDOWS_SHARED_SECRET)),
                ("missing file", None, "<SMTPAUTH>secret/none.txt</SMTPAUTH>", "starttls", None),
                ("absolute path", None, "<SMTPAUTH>%s/secret/smtp.txt</SMTPAUTH>" % site.root, "starttls", None),
                ("a '..' component", None, "<SMTPAUTH>secret/../secret/smtp.txt</SMTPAUTH>", "starttls", None),
                ("a drive", None, "<SMTPAUTH>C:secret/smtp.txt</SMTPAUTH>", "starttls", None),
                ("empty password", lambda: site.credentials(USER + "\n\n"), AUTH, "starttls", None),
                ("security none", None, AUTH, "none", None),
            ]
            if not windows_differs("credentials its group may write"):
                refusals.insert(1, ("group may write", lambda: site.credentials(USER + "\n" + PASSWORD + "\n", 0o620),
                                    AUTH, "starttls", "its group may write it (chmod 600)"))
            for what, prepare, section, security, reason in refusals:
                site.credentials(USER + "\n" + PASSWORD + "\n")
                if prepare:
                    prepare()
                site.template("localhost:%d" % server.port, "<SMTPSECURITY>%s</SMTPSECURITY>\n%s" % (security, section))
                result = site.post()
                check_failed(what, result, "Mail error",
                             "The credentials file named in the &lt;smtpauth&gt; section cannot be used", server)
                check(b"auth_error=" in result.stderr, what + ": the log does not say why: " + result.stderr.decode())
                if reason:
                    check(('auth_error="cannot use secret/smtp.txt: %s"' % reason).encode() in result.stderr,
                          "%s: the log does not give the reason %r: %s" % (what, reason, result.stderr.decode()))
            if windows_differs("credentials its group may write"):
                # The Windows build uses the file (0620) and sends, logged in with it.
                site.credentials(USER + "\n" + PASSWORD + "\n", 0o620)
                site.template("localhost:%d" % server.port, "<SMTPSECURITY>starttls</SMTPSECURITY>\n" + AUTH)
                result = site.post()
                check_sent("group may write (the Windows build)", result, server)
                check(b"auth_error=" not in result.stderr, "group may write: " + result.stderr.decode())
                check_equal(server.auth.logins[-1], ("PLAIN", True), "group may write: the login")
                server.capture.messages.clear()
            site.credentials(USER + "\n" + PASSWORD + "\n")
            site.template("localhost:%d" % server.port, "<SMTPSECURITY>ssl</SMTPSECURITY>\n" + AUTH)
            result = site.post()
            check_failed("unknown security", result, "Mail error",
                         "The &lt;smtpsecurity&gt; section of the template file must be none, starttls or tls", server)
        finally:
            server.stop()
    with_site(args, "faults", body)


def case_silent_handshake(args):
    """A server that answers STARTTLS and then stays silent: the handshake's time-out ends
    the request with its page."""
    def body(site, certs):
        raw = RawServer(certs, "silent")
        site.template("localhost:%d" % raw.port, "<SMTPSECURITY>starttls</SMTPSECURITY>\n" + AUTH)
        started = time.monotonic()
        result = site.post()
        check_failed("silent during the handshake", result, "Mail error occured",
                     "(SENDTO's TLS handshake: timed out)")
        check(time.monotonic() - started < 100, "the request was held past its time-outs")
    with_site(args, "silent", body)


def case_versions(args):
    """TLS 1.2 with each kind of cipher the client offers (AES-GCM, ChaCha20-Poly1305, AES-CBC),
    an ECDSA certificate over TLS 1.2 and 1.3: the mail goes out in every case; a server that
    speaks only TLS 1.1 or 1.0 gets no session at all; a server that answers the handshake in
    plain text ends the request with OpenSSL's reason."""
    def body(site, certs):
        v10, v11 = ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1
        v12, v13 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3
        cbc = by_build("TLS 1.2 AES-CBC with HMAC-SHA-2", "ECDHE-RSA-AES256-SHA384", "ECDHE-RSA-AES256-SHA")
        # (what, certificate, versions, ciphers, whether the mail goes out)
        rows = [("TLS 1.2 AES-128-GCM", "good", (v12, v12), "ECDHE-RSA-AES128-GCM-SHA256", True),
                ("TLS 1.2 ChaCha20-Poly1305", "good", (v12, v12), "ECDHE-RSA-CHACHA20-POLY1305", True),
                ("TLS 1.2 AES-256-CBC (%s)" % cbc, "good", (v12, v12), cbc, True),
                ("TLS 1.2 ECDSA", "good-ec", (v12, v12), "ECDHE-ECDSA-AES256-GCM-SHA384", True),
                ("TLS 1.3 ECDSA", "good-ec", (v13, v13), None, not windows_differs("TLS 1.3"))]
        if windows_differs("TLS 1.2 AES-CBC with HMAC-SHA-2"):
            rows += [("TLS 1.2 ECDHE-RSA-AES256-SHA384 only", "good", (v12, v12), "ECDHE-RSA-AES256-SHA384", False),
                     ("TLS 1.2 ECDHE-RSA-AES128-SHA256 only", "good", (v12, v12), "ECDHE-RSA-AES128-SHA256", False)]
        for what, cert, versions, ciphers, sends in rows:
            context = certs.context(cert, versions, ciphers)
            server = AioServer(certs, starttls=cert, context=context)
            try:
                site.template("localhost:%d" % server.port, "<SMTPSECURITY>starttls</SMTPSECURITY>\n" + AUTH)
                result = site.post()
                if sends:
                    check_sent(what, result, server)
                else:
                    # What the Windows build under wine cannot offer (WINDOWS_DIFFERENCES): the
                    # request ends at the handshake with its page, nothing sent.
                    check_failed(what + " (the Windows build under wine)", result, "Mail error occured",
                                 "(SENDTO's TLS handshake: ", server)
                    check_equal(server.auth.logins, [], what + ": logins")
            finally:
                server.stop()
        # A server that speaks only an old version: the client offers TLS 1.2 and later only,
        # so no session is made at the old one, and nothing is sent.
        for version, name in [(v11, "TLS 1.1"), (v10, "TLS 1.0")]:
            context = certs.old_server_context(version)
            if context is None:
                print("tls: the %s row is not run: this system's OpenSSL makes no %s server" % (name, name))
                continue
            raw = RawServer(certs, "context", context)
            site.template("localhost:%d" % raw.port, "<SMTPSECURITY>starttls</SMTPSECURITY>\n" + AUTH)
            result = site.post()
            raw.done.wait(60)
            check_failed("a server of %s only" % name, result, "Mail error occured", "(SENDTO's TLS handshake: ")
            check(raw.tls_version is None, "a server of %s only: a session was made at %s" % (name, raw.tls_version))
            check(not any(line.startswith(b"AUTH") for line in raw.received),
                  "a server of %s only: more was sent: %r" % (name, raw.received))
        # A server that answers the handshake in plain text: OpenSSL's reason, in its words.
        raw = RawServer(certs, "plain")
        site.template("localhost:%d" % raw.port, "<SMTPSECURITY>starttls</SMTPSECURITY>\n" + AUTH)
        result = site.post()
        check_failed("plain text for a handshake", result, "Mail error occured",
                     "(SENDTO's TLS handshake: wrong version number)")
        # Implicit TLS named for a server that greets in plain text.
        server = AioServer(certs, starttls="good")
        try:
            site.template("localhost:%d" % server.port, "<SMTPSECURITY>tls</SMTPSECURITY>\n" + AUTH)
            check_failed("tls for a STARTTLS port", site.post(), "Mail error occured",
                         "(SENDTO's TLS handshake: wrong version number)", server)
        finally:
            server.stop()
    with_site(args, "versions", body)


def port_is_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def case_close_notify(args):
    """After a refused step the dialogue ends as RFC 5321 and RFC 8446 want: QUIT, then
    close_notify; so does a dialogue that succeeded. The page of a refusal shows the dialogue
    up to the refusal, without the QUIT."""
    def body(site, certs):
        for refuse, step in [("AUTH", "AUTH"), ("MAIL", "MAIL FROM"), ("DATA", "DATA"),
                             ("end of data", "end of data"), (None, None)]:
            what = "refused %s" % refuse if refuse else "nothing refused"
            server = RefusingServer(certs, refuse)
            site.template("localhost:%d" % server.port, "<SMTPSECURITY>tls</SMTPSECURITY>\n" + AUTH)
            result = site.post()
            server.done.wait(60)
            if refuse:
                check_failed(what, result, "Mail error occured", "(SENDTO's %s)" % step)
                refusal = RefusingServer.REFUSALS[refuse].decode().strip()
                check(re.search(re.escape(refusal) + r"[\r\n]+\.?<p> </main>\s*\Z", page(result)) is not None,
                      what + ": the page does not end with the refusal:\n" + page(result))
                check("QUIT" not in page(result), what + ": QUIT stands on the page:\n" + page(result))
            else:
                check(status(result) == 200 and page(result).endswith("Thank you, Ann."),
                      "%s: not the success page:\n%s\n%s" % (what, page(result), result.stderr.decode()))
                check_equal(server.received.count(b"DATA\r\n"), 2, what + ": messages sent")
            check(server.received and server.received[-1] == b"QUIT\r\n",
                  what + ": the dialogue did not end with QUIT: %r" % server.received)
            check(server.close_notify, what + ": no close_notify after QUIT (%s)" % server.error)
    with_site(args, "close-notify", body)


def case_default_ports(args):
    """No <SMTPSECURITY>: port 465 means implicit TLS, port 587 STARTTLS. Needs the two
    ports free on loopback, so root (the test command runs as root)."""
    if os.geteuid() != 0:
        raise Skip("needs root to listen on ports 465 and 587")
    for port in (465, 587):
        if not port_is_free(port):
            raise Skip("port %d is in use on 127.0.0.1" % port)

    def body(site, certs):
        for port, kwargs, uses_starttls in [(587, dict(starttls="good"), True), (465, dict(implicit="good"), False)]:
            server = AioServer(certs, port=port, **kwargs)
            try:
                site.template("localhost:%d" % port, AUTH + "\n<DEBUG>on</DEBUG>")
                result = site.post()
                check_sent("port %d" % port, result, server)
                check_equal(server.auth.logins[-1], ("PLAIN", True), "port %d: the login" % port)
                transcript = page(site.post("contact.tpl&debug"))
                check(("STARTTLS" in transcript) == uses_starttls and "EHLO " in transcript,
                      "port %d: not the dialogue of its default security:\n%s" % (port, transcript))
            finally:
                server.stop()
    with_site(args, "ports", body)


def case_address_spellings(args):
    """An SMTPSERVER address is one only as four decimal numbers: every other spelling that
    the system would take for 127.0.0.1 is refused before any connection, so a certificate
    for another name never gets the login; the canonical one meets the certificate check."""
    def body(site, certs):
        spellings = ["127.1", "127.0.1", "2130706433", "0x7f.0.0.1", "0x7f000001", "0177.0.0.1", "127.0.0.01"]
        for security in ("tls", "starttls"):
            kwargs = {"implicit": "other-host"} if security == "tls" else {"starttls": "other-host"}
            server = AioServer(certs, **kwargs)
            try:
                for spelling in spellings:
                    what = "%s over %s" % (spelling, security)
                    site.template("%s:%d" % (spelling, server.port),
                                  "<SMTPSECURITY>%s</SMTPSECURITY>\n%s" % (security, AUTH))
                    result = site.post()
                    check_failed(what, result, "Mail error",
                                 "The &lt;smtpserver&gt; section of the template file is not a usable address", server)
                    check("HELO" not in page(result) and b"step=" not in result.stderr,
                          what + ": a dialogue began:\n" + page(result) + result.stderr.decode())
                    check_equal(server.auth.logins, [], what + ": logins")
                    tool = subprocess.run([str(site.program), "--check", "contact.tpl"], cwd=site.root,
                                          capture_output=True, timeout=60,
                                          env={"PATH": "/usr/bin:/bin"}) if not RUNNER else None
                    if tool is not None:
                        check_equal(tool.returncode, 2, what + ": --check's exit status")
                        check(b"every request fails" in tool.stdout, what + ": --check:\n" + tool.stdout.decode())
                # The canonical spelling is checked against the certificate, which names
                # another host: the handshake fails, nothing follows it.
                site.template("127.0.0.1:%d" % server.port, "<SMTPSECURITY>%s</SMTPSECURITY>\n%s" % (security, AUTH))
                result = site.post()
                check_failed("127.0.0.1 over " + security, result, "Mail error occured",
                             "(SENDTO's TLS handshake: host name mismatch)", server)
                check_equal(server.auth.logins, [], "127.0.0.1 over %s: logins" % security)
            finally:
                server.stop()
    with_site(args, "spellings", body)


def case_quoted_secrets(args):
    """A server that quotes the login it refuses, whole or in pieces, in AUTH PLAIN and AUTH
    LOGIN: no form of the secret reaches the page, the JSON answer or the log."""
    def body(site, certs):
        user_base64 = base64.b64encode(USER.encode())
        for mechanism in ("PLAIN", "LOGIN"):
            for quote in ("whole", "piece"):
                for accept in ("text/html", "application/json"):
                    what = "AUTH %s quoted %s, %s" % (mechanism, quote, accept)
                    server = RefusingServer(certs, "AUTH", quote=quote, mechanism=mechanism)
                    site.template("localhost:%d" % server.port, "<SMTPSECURITY>tls</SMTPSECURITY>\n" + AUTH)
                    result = site.post(extra_env={"HTTP_ACCEPT": accept})
                    server.done.wait(60)
                    # Site.post has checked every form of the password; the user name's base64
                    # and the pieces are checked here.
                    check(status(result) == 502, "%s: status %d:\n%s" % (what, status(result), page(result)))
                    check("you sent: " in page(result), what + ": the server's quote is not on the page:\n" + page(result))
                    check("****" in page(result), what + ": nothing hidden:\n" + page(result))
                    # What the client sent to log in: AUTH PLAIN's argument, or AUTH LOGIN's two lines.
                    sent = [server.login[0].split(b" ")[-1]] if mechanism == "PLAIN" else server.login[1:]
                    check_equal(len(sent), 1 if mechanism == "PLAIN" else 2, what + ": the login lines")
                    for text in (result.stdout, result.stderr):
                        check(user_base64 not in text, "%s: the user name's base64 is shown:\n%s" % (what, text.decode()))
                        for secret in sent:
                            if len(secret) >= 8:
                                check(secret[:12] not in text, "%s: %r is shown:\n%s" % (what, secret, text.decode()))
    with_site(args, "quoted", body)


CASES = {"delivery": case_delivery, "faults": case_faults, "silent_handshake": case_silent_handshake,
         "versions": case_versions, "default_ports": case_default_ports, "close_notify": case_close_notify,
         "address_spellings": case_address_spellings, "quoted_secrets": case_quoted_secrets}

if __name__ == "__main__":
    # --runner is this script's own option; the harness takes the rest.
    import argparse
    own = argparse.ArgumentParser(add_help=False)
    own.add_argument("--runner", default=None)
    known, rest = own.parse_known_args()
    if known.runner is not None:
        if not os.access(known.runner, os.X_OK):
            print("FAILED: the runner %s cannot be run" % known.runner)
            sys.exit(1)
        RUNNER = known.runner
    sys.argv[1:] = rest
    sys.exit(main(CASES))
