"""Postlark behind a local MTA that queues: a private Postfix instance on loopback, set up
as the guide's null client, relays to aiosmtpd over STARTTLS (the certificate verified,
`smtp_tls_security_level = secure`) with SASL AUTH. Postlark speaks plain SMTP to Postfix.

    test_postfix.py --program BUILD/postlark --source-dir SRC relay|strict_helo

`relay` submits once with the provider up (both messages arrive), then stops the
provider, submits again, sees both messages held in Postfix's queue, starts the provider,
flushes the queue and sees each message arrive exactly once.

`strict_helo` puts Postlark in front of a Postfix whose smtpd wants a valid, fully
qualified HELO name and refuses at once (no delayed reject, strict envelopes), relaying in
plain SMTP to aiosmtpd: the name Postlark finds (this host's fully qualified name, or the
address literal of the connection) and a HELONAME both pass, and the messages arrive; a
HELONAME without a dot is refused at HELO, and Postlark still ends with QUIT.

The instance has a configuration folder, queue and log of its own in a scratch folder
(`postfix -c`); the system's Postfix, if any, is not touched. Needs root (Postfix's master
starts as root) and the postfix package (scripts/install-deps.sh installs it).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Skip, _listening, check, check_equal, free_port, helo_name, main, require_aiosmtpd  # noqa: E402
from test_tls import PASSWORD, USER, AioServer, Certificates, Site, page, status  # noqa: E402

POSTFIX = "/usr/sbin/postfix"
POSTQUEUE = "/usr/sbin/postqueue"
POSTMAP = "/usr/sbin/postmap"

# The guide's main.cf lines, with the test's provider, CA and scratch folders; the rest
# keeps the instance private (its own queue, loopback only, no local delivery).
MAIN_CF = """compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = {root}/maillog
maillog_file_prefixes = {root}
myhostname = relay.postlark.test
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mydestination =
alias_maps =
alias_database =
local_transport = error:local delivery is off
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
relayhost = [localhost]:{provider}
smtp_host_lookup = native
smtp_connection_cache_on_demand = no
smtp_tls_security_level = secure
smtp_tls_CAfile = {root}/ca.pem
smtp_tls_loglevel = 1
smtp_sasl_auth_enable = yes
smtp_sasl_password_maps = hash:{root}/conf/sasl_passwd
smtp_sasl_security_options = noanonymous
smtp_sasl_tls_security_options = noanonymous
"""

# An instance that relays in plain SMTP and whose smtpd is as strict about the client's
# greeting and envelope as a careful site makes it.
STRICT_CF = MAIN_CF[:MAIN_CF.index("relayhost")] + """relayhost = [127.0.0.1]:{provider}
smtp_tls_security_level = none
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname
smtpd_sender_restrictions = reject_non_fqdn_sender
smtpd_recipient_restrictions = reject_non_fqdn_recipient
smtpd_delay_reject = no
strict_rfc821_envelopes = yes
"""


class Postfix:
    """A private Postfix instance: smtpd on 127.0.0.1:`port`, relaying to the provider."""

    def __init__(self, root, provider_port, certs_dir, main_cf=MAIN_CF):
        for program in (POSTFIX, POSTQUEUE, POSTMAP):
            if not os.path.exists(program):
                raise Skip("postfix is not installed (scripts/install-deps.sh installs it)")
        if os.geteuid() != 0:
            raise Skip("a Postfix instance needs root")
        self.root = Path(root)
        self.conf = self.root / "conf"
        self.conf.mkdir(parents=True)
        self.root.chmod(0o755)
        (self.root / "queue").mkdir(mode=0o755)
        (self.root / "data").mkdir(mode=0o700)
        shutil.chown(self.root / "data", "postfix", "postfix")
        self.port = free_port()
        shutil.copy(Path(certs_dir) / "ca.pem", self.root / "ca.pem")
        (self.conf / "main.cf").write_text(main_cf.format(root=self.root, provider=provider_port))
        (self.conf / "master.cf").write_text(self._master_cf())
        passwords = self.conf / "sasl_passwd"
        passwords.touch(mode=0o600)
        passwords.write_text("[localhost]:%d %s:%s\n" % (provider_port, USER, PASSWORD))
        self._run(POSTMAP, "-c", str(self.conf), "hash:%s" % passwords)
        self.started = False

    def _master_cf(self):
        """Debian's master.cf without chroot (the queue folder holds no copy of /etc), with
        the smtp listener on the test's port."""
        lines = []
        for line in Path("/etc/postfix/master.cf").read_text().splitlines():
            fields = line.split()
            if not fields or line.startswith("#") or line[0].isspace():
                continue
            if fields[0] == "smtp" and fields[1] == "inet":
                fields = ["127.0.0.1:%d" % self.port, "inet", "n", "-", "n", "-", "-", "smtpd"]
            elif len(fields) >= 8:
                fields[4] = "n"
            lines.append(" ".join(fields))
        return "\n".join(lines) + "\n"

    def _run(self, *command, check_rc=True):
        result = subprocess.run(list(command), capture_output=True, timeout=60, text=True)
        if check_rc:
            check(result.returncode == 0, "%s: %s%s\n%s" % (" ".join(command), result.stdout, result.stderr,
                                                          self.log()))
        return result

    def start(self):
        self._run(POSTFIX, "-c", str(self.conf), "start")
        self.started = True
        deadline = time.monotonic() + 30
        while not _listening(self.port):
            check(time.monotonic() < deadline, "Postfix does not listen on %d:\n%s" % (self.port, self.log()))
            time.sleep(0.1)

    def stop(self):
        if self.started:
            self._run(POSTFIX, "-c", str(self.conf), "stop", check_rc=False)
            self.started = False

    def queue(self):
        return self._run(POSTQUEUE, "-c", str(self.conf), "-p").stdout

    def flush(self):
        self._run(POSTQUEUE, "-c", str(self.conf), "-f")

    def log(self):
        path = self.root / "maillog"
        return path.read_text(errors="replace")[-6000:] if path.exists() else "(no mail log)"


def wait_for(condition, what, log, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        check(time.monotonic() < deadline, "%s, after %d s:\n%s" % (what, seconds, log()))
        time.sleep(0.2)


EXPECTED = [("forms@example.com", ["ann@example.org"]), ("forms@example.com", ["owner@example.com"])]


def envelopes(server):
    return sorted((mail_from, rcpts) for mail_from, rcpts, _ in server.capture.messages)


def submit(site, what):
    result = site.post()
    check(status(result) == 200 and page(result).endswith("Thank you, Ann."),
          "%s: not the success page:\n%s\n%s" % (what, page(result), result.stderr.decode()))
    check(b"record=written" in result.stderr, "%s: %s" % (what, result.stderr.decode()))


def clean_up(provider, postfix, site, scratch, ok):
    """Stops what a case started; its scratch folder goes too unless the case failed."""
    if provider is not None:
        provider.stop()
    if postfix is not None:
        postfix.stop()
    site.close(keep=not ok)
    if ok:
        shutil.rmtree(scratch, ignore_errors=True)
    else:
        print("postfix: scratch folder kept: %s" % scratch)


def case_relay(args):
    require_aiosmtpd()
    scratch = Path(tempfile.mkdtemp(prefix="postlark-postfix-"))
    scratch.chmod(0o755)  # Postfix's daemons run as the postfix user
    certs_dir = scratch / "ca"
    certs_dir.mkdir()
    site = Site(args.program, "postfix")
    postfix = provider = None
    ok = False
    try:
        certs = Certificates(certs_dir)
        provider = AioServer(certs, starttls="good")
        provider_port = provider.port
        postfix = Postfix(scratch / "postfix", provider_port, certs_dir)
        postfix.start()
        site.template("127.0.0.1:%d" % postfix.port, "<DEBUG>on</DEBUG>", ca=False)
        # The provider up: both messages go through, over TLS, logged in. Postlark speaks
        # plain SMTP to the local MTA (the debug page shows its side of the dialogue).
        result = site.post("contact.tpl&debug")
        transcript = page(result)
        check(status(result) == 200 and "HELO " in transcript and "STARTTLS" not in transcript
              and "AUTH" not in transcript, "not a plain dialogue with the local MTA:\n" + transcript)
        wait_for(lambda: len(provider.capture.messages) >= 2, "the provider did not get both messages", postfix.log)
        time.sleep(1)
        check_equal(envelopes(provider), EXPECTED, "provider up: envelopes")
        check(provider.auth.logins and all(ok for _, ok in provider.auth.logins),
              "Postfix did not log in: %r\n%s" % (provider.auth.logins, postfix.log()))
        check(re.search(r"Verified TLS connection established to localhost", postfix.log()) is not None,
              "Postfix did not verify the provider's certificate:\n" + postfix.log())

        # The provider down: Postlark still succeeds, and Postfix holds both messages.
        provider.stop()
        provider = None
        submit(site, "provider down")
        wait_for(lambda: postfix.queue().count("forms@example.com") == 2 and "refused" in postfix.queue(),
                 "Postfix does not hold both messages as deferred", lambda: postfix.queue() + postfix.log())

        # The provider back: a flush delivers each held message exactly once.
        provider = AioServer(certs, starttls="good", port=provider_port)
        postfix.flush()
        wait_for(lambda: "Mail queue is empty" in postfix.queue(), "the queue does not empty",
                 lambda: postfix.queue() + postfix.log())
        time.sleep(2)  # room for a second copy, if one were coming
        check_equal(envelopes(provider), EXPECTED, "after the flush: envelopes")
        for _, _, content in provider.capture.messages:
            check(b"Ann" in content, "a relayed message lost its text: %r" % content[:500])
        ok = True
    finally:
        clean_up(provider, postfix, site, scratch, ok)


def case_strict_helo(args):
    require_aiosmtpd()
    scratch = Path(tempfile.mkdtemp(prefix="postlark-postfix-helo-"))
    scratch.chmod(0o755)  # Postfix's daemons run as the postfix user
    certs_dir = scratch / "ca"
    certs_dir.mkdir()
    site = Site(args.program, "postfix-helo")
    postfix = provider = None
    ok = False
    try:
        Certificates(certs_dir)  # main.cf names a CA file, which this instance never uses
        provider = AioServer(None)
        postfix = Postfix(scratch / "postfix", provider.port, certs_dir, STRICT_CF)
        postfix.start()
        found = helo_name()
        for what, section, name in [("the name found", "", found),
                                    ("HELONAME", "<HELONAME>\n forms.example.com\n</HELONAME>", "forms.example.com")]:
            provider.capture.messages.clear()
            site.template("127.0.0.1:%d" % postfix.port, "<DEBUG>on</DEBUG>\n" + section, ca=False)
            result = site.post("contact.tpl&debug")
            transcript = page(result)
            check(status(result) == 200 and "HELO %s\r" % name in transcript and "\r\n221 " in transcript,
                  "%s: not the dialogue of a greeting Postfix took:\n%s\n%s" % (what, transcript, postfix.log()))
            wait_for(lambda: len(provider.capture.messages) >= 2, what + ": the provider did not get both messages",
                     postfix.log)
            check_equal(envelopes(provider), EXPECTED, what + ": envelopes")
            # Postfix writes the client's HELO name into its Received line.
            for _, _, content in provider.capture.messages:
                check(re.search(rb"Received: from " + re.escape(name.encode()) + rb" \(localhost \[127\.0\.0\.1\]\)",
                                content) is not None, "%s: Received line: %r" % (what, content[:600]))
                check(re.search(rb"Message-ID: <[^>]+@" + re.escape(name.encode()) + rb">", content) is not None,
                      "%s: Message-ID: %r" % (what, content[:600]))

        # A name without a dot passes Postlark's check but not this server: refused at HELO,
        # and the dialogue still ends with QUIT (Postfix counts it in its disconnect line).
        site.template("127.0.0.1:%d" % postfix.port, "<HELONAME>www</HELONAME>", ca=False)
        result = site.post()
        check(status(result) == 502 and "(SENDTO's HELO)" in page(result) and "504 5.5.2 &lt;www&gt;" in page(result),
              "a HELO name without a dot: not refused at HELO:\n" + page(result))
        check(b"step=HELO code=504" in result.stderr, "a HELO name without a dot: log: " + result.stderr.decode())
        wait_for(lambda: re.search(r"disconnect from \S+ helo=0/1 quit=1 commands=1/2", postfix.log()) is not None,
                 "Postfix did not see QUIT after the refused HELO", postfix.log)
        ok = True
    finally:
        clean_up(provider, postfix, site, scratch, ok)


CASES = {"relay": case_relay, "strict_helo": case_strict_helo}

if __name__ == "__main__":
    sys.exit(main(CASES))
