"""Name look-ups of the program, end to end: the static program in a chroot that holds
nothing but the program, its template, /etc/hosts, /etc/resolv.conf and /dev/urandom (c-ares
takes its DNS query ids from it), so no shared library and no NSS module of the system can
help it, run as the web server runs a CGI program.

    test_resolver.py --program BUILD/postlark --source-dir SRC CASE

Each request runs in a UTS namespace of its own whose host name is "relay", without a dot,
so the program looks up its fully qualified name for HELO as well (the machine's own name is
left alone).

The cases:
  no_system_lookups  the program calls none of glibc's own look-ups (getaddrinfo and the
                     rest, which need glibc's NSS modules at run time): the static program
                     holds none of them, the dynamic one imports none
  chroot_hosts       SMTPSERVER names a host that only the chroot's /etc/hosts knows; the
                     mail reaches the capture server, and HELO names the first name of the
                     hosts line of "relay"
  chroot_dns         SMTPSERVER names a host that only a private dnsmasq knows, on a loopback
                     address's port 53 named by the chroot's /etc/resolv.conf; the mail
                     reaches the capture server, and HELO names the end of the CNAME chain
                     that "relay" with the search domain of resolv.conf leads to
  chroot_unknown     SMTPSERVER names a host that the DNS server says does not exist: the
                     Socket Error page, no connection
  chroot_silent_dns  the only DNS server never answers (its resolv.conf asks for 30 seconds a
                     try, five tries: minutes for one look-up): the program's own limit of 10
                     seconds ends each look-up, and the request ends with the Socket Error page

The chroot cases need root (chroot, the device node, port 53), and chroot_dns and
chroot_unknown need dnsmasq (scripts/install-deps.sh installs it); without them a case
reports itself skipped, as it does when port 53 is taken on every loopback address it tries.
The servers listen on loopback only, and the DNS server answers only its own zone.
"""

import ctypes
import os
import random
import re
import shutil
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import (Failure, Site, Skip, _die_with_parent, _stop, check, check_equal, find_program, main,  # noqa: E402
                     program_page, with_style_named)

SENDER = "forms@example.com"
OWNER = "owner@example.com"
HOSTS_NAME = "mail.hosts-only.invalid"
DNS_NAME = "mail.dns-only.invalid"
UNKNOWN_NAME = "nobody-knows.dns-only.invalid"
HOST_NAME = "relay"  # the host name of the requests' UTS namespace
CLONE_NEWUTS = 0x04000000
# Every page's opening behind the CGI header lines.
HEAD = (b'<!DOCTYPE html>\r\n<HTML>\r\n<meta charset="UTF-8">\r\n'
        b'<meta name="viewport" content="width=device-width, initial-scale=1">\r\n')
# The request must end by itself long before this: the program gives a look-up 10 seconds
# and makes at most two (its own name, the server's). It only keeps a hung program from
# holding the test until ctest's time-out.
WATCHDOG_SECONDS = 90
# glibc's own look-ups; each goes through NSS.
SYSTEM_LOOKUPS = ("getaddrinfo", "freeaddrinfo", "getnameinfo", "gethostbyname", "gethostbyname_r",
                  "gethostbyname2", "gethostbyname2_r", "gethostbyaddr", "gethostbyaddr_r", "getservbyname",
                  "getservbyname_r", "getservbyport", "getservbyport_r", "gethostent")


def template(server, token):
    return ("<SENDER>%s</SENDER>\n<SMTPSERVER>%s</SMTPSERVER>\n<RECIPIENTS>%s</RECIPIENTS>\n"
            "<SUBJECT>Resolver %s</SUBJECT>\n<MSGBODY>token=$token$</MSGBODY>\n"
            "<SUCCEEDMSG>Sent: $token$</SUCCEEDMSG>\n<ERRTEMPLATE>$err$</ERRTEMPLATE>\n"
            "<FORMDATA>\n<NAME=\"token\" REQUIRED REQUIREDERR=\"token\">\n<NAME=\"recipient\" SENDTO>\n</FORMDATA>\n"
            % (SENDER, server, OWNER, token))


# --- The chroot ---------------------------------------------------------------------------

def require_root():
    if os.geteuid() != 0:
        raise Skip("the chroot cases need root (chroot, a device node, port 53)")
    chroot = find_program("chroot")
    if chroot is None:
        raise Skip("chroot is not installed (coreutils)")
    return chroot


def _own_host_name(name):
    """preexec_fn: a UTS namespace of the child's own with host name `name`."""
    def enter():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWUTS) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWUTS)")
        if libc.sethostname(name.encode(), len(name)) != 0:
            raise OSError(ctypes.get_errno(), "sethostname")
        _die_with_parent()
    return enter


def require_static(program):
    if has_interpreter(program):
        raise Skip("%s is linked dynamically: the chroot holds no shared libraries" % program)


def has_interpreter(program):
    """True when the ELF file names a program interpreter (the dynamic loader)."""
    readelf = find_program("readelf")
    if readelf is None:
        raise Skip("readelf is not installed (binutils)")
    headers = subprocess.run([readelf, "--program-headers", "--wide", str(program)], capture_output=True)
    check(headers.returncode == 0, "readelf cannot read %s: %r" % (program, headers.stderr))
    return re.search(rb"^\s*INTERP\s", headers.stdout, re.MULTILINE) is not None


class Chroot:
    """ROOT/ with the program, mail.tpl, etc/hosts, etc/resolv.conf and dev/urandom, inside
    the site's scratch folder (removed with it)."""

    def __init__(self, site, program, hosts, resolv_conf, server, token):
        self.chroot = require_root()
        require_static(program)
        self.root = site.root / "chroot"
        (self.root / "etc").mkdir(parents=True)
        (self.root / "dev").mkdir()
        shutil.copy2(program, self.root / "postlark")
        (self.root / "postlark").chmod(0o755)
        (self.root / "mail.tpl").write_text(template(server, token))
        (self.root / "etc" / "hosts").write_text(hosts)
        (self.root / "etc" / "resolv.conf").write_text(resolv_conf)
        os.mknod(self.root / "dev" / "urandom", 0o444 | stat.S_IFCHR, os.makedev(1, 9))
        found = sorted(str(p.relative_to(self.root)) for p in self.root.rglob("*") if not p.is_dir())
        check_equal(found, ["dev/urandom", "etc/hosts", "etc/resolv.conf", "mail.tpl", "postlark"],
                    "the chroot's files")

    def post(self, token):
        """Runs one request in the chroot, as a web server runs a CGI program. Returns the
        standard output and the standard error."""
        body = ("token=%s&recipient=%s" % (token, OWNER.replace("@", "%40"))).encode("ascii")
        env = {"REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body)),
               "CONTENT_TYPE": "application/x-www-form-urlencoded", "QUERY_STRING": "mail.tpl",
               "REMOTE_ADDR": "127.0.0.1", "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1"}
        try:
            run = subprocess.run([self.chroot, str(self.root), "/postlark"], input=body, env=env,
                                 capture_output=True, timeout=WATCHDOG_SECONDS, preexec_fn=_own_host_name(HOST_NAME))
        except subprocess.TimeoutExpired:
            raise Failure("the request in the chroot had not ended after %d seconds" % WATCHDOG_SECONDS)
        check(run.returncode == 0, "the program's exit status is %d; standard error: %r" % (run.returncode, run.stderr))
        return run.stdout, run.stderr.decode("utf-8", "replace")


def check_sent(site, chroot_site, token, helo):
    out, err = chroot_site.post(token)
    check_equal(out, b"Status: 200 OK\r\nContent-type: text/html; charset=UTF-8\r\n\r\n" + HEAD +
                b"Sent: " + token.encode(), "the success page")
    check("outcome=sent" in err, "the log line names no outcome=sent: %r" % err)
    mails = site.mails()
    check(len(mails) == 1, "the capture server holds %d messages, expected 1" % len(mails))
    mail = mails[0]
    check_equal(mail.envelope["mail_from"], SENDER, "the envelope's sender")
    check_equal(mail.envelope["rcpt_tos"], [OWNER], "the envelope's recipients")
    check_equal(mail.envelope["helo"], helo, "the HELO name")
    check_equal(mail.header_text("Subject"), "Resolver " + token, "the Subject")
    check(mail.body.startswith(("token=" + token + "\r\n").encode()), "the body: %r" % mail.body)


def check_socket_error(site, chroot_site, token, what):
    out, err = chroot_site.post(token)
    check(with_style_named(out).startswith(b"Status: 502 Bad Gateway\r\nContent-type: text/html; charset=UTF-8\r\n\r\n" +
                                           program_page(b"Socket Error", b"")[:-len(b"</main>\r\n")]),
          "%s: not the Socket Error page: %r" % (what, out[:400]))
    check('page="Socket Error" step=connect' in err, "%s: the log line: %r" % (what, err))
    check(site.mails() == [], "%s: a message arrived" % what)


# --- Servers on a loopback address's port 53 -----------------------------------------------

def _port_53_free(address):
    """True when both UDP and TCP port 53 of `address` can be bound."""
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind((address, 53))
            except OSError:
                return False
    return True


def loopback_address_with_port_53():
    """A loopback address (127.53.x.y, chosen at random, so that runs in parallel do not
    meet) whose port 53 is free; skips the case when ten tries find none (a DNS server that
    listens on every address, or on all of 127.0.0.0/8)."""
    tried = []
    for attempt in range(10):
        address = "127.53.%d.%d" % (random.randint(0, 255), random.randint(1, 254))
        if _port_53_free(address):
            return address
        tried.append(address)
    raise Skip("port 53 is taken on every loopback address tried (%s): a DNS server listens there"
               % ", ".join(tried))


class Dnsmasq:
    """A private dnsmasq on `address` port 53: answers from its own records only (`records`,
    name and address; `aliases`, alias and name), without /etc/hosts, /etc/resolv.conf or an
    upstream server: NXDOMAIN for every other name under .invalid, REFUSED for the rest."""

    def __init__(self, root, address, records, aliases=()):
        dnsmasq = find_program("dnsmasq")
        if dnsmasq is None:
            raise Skip("dnsmasq is not installed (scripts/install-deps.sh installs it)")
        self.log = Path(root) / "dnsmasq.log"
        command = [dnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                   "--no-poll", "--bind-interfaces", "--listen-address=" + address, "--port=53",
                   "--local=/invalid/", "--log-queries", "--log-facility=" + str(self.log), "--pid-file=",
                   "--user=root", "--cache-size=0"]
        command += ["--host-record=%s,%s" % (name, ip) for name, ip in records]
        command += ["--cname=%s,%s" % (alias, name) for alias, name in aliases]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(Path(root) / "dnsmasq.err", "wb"), preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection((address, 53), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        _stop(self.process)
        raise Failure("dnsmasq did not start on %s port 53; see %s" % (address, Path(root) / "dnsmasq.err"))

    def queries(self):
        return self.log.read_text() if self.log.exists() else ""

    def stop(self):
        _stop(self.process)


# --- The cases ----------------------------------------------------------------------------

def case_no_system_lookups(args):
    nm = find_program("nm")
    if nm is None:
        raise Skip("nm is not installed (binutils)")
    if has_interpreter(args.program):
        # The dynamic program: none of them among the symbols it takes from shared libraries.
        listing = subprocess.run([nm, "--dynamic", "--undefined-only", args.program], capture_output=True)
        what = "imports"
    else:
        # The static program: none of them anywhere in it (nor the code behind them).
        listing = subprocess.run([nm, args.program], capture_output=True)
        what = "holds"
    check(listing.returncode == 0, "nm cannot read %s: %r" % (args.program, listing.stderr))
    symbols = set(re.findall(rb"^\s*(?:[0-9a-f]+\s+)?[A-Za-z]\s+(\S+?)(?:@\S*)?$", listing.stdout, re.MULTILINE))
    check(len(symbols) > 10, "nm listed almost nothing: %r" % listing.stdout[:400])
    found = sorted(name.decode() for name in symbols if name.decode() in SYSTEM_LOOKUPS)
    check(found == [], "the program %s glibc's look-ups %s" % (what, ", ".join(found)))


def case_chroot_hosts(args):
    with Site(args.program, args.source_dir, "resolver-hosts") as site:
        port = site.start_smtp()
        hosts = "127.0.0.1 %s\n127.0.0.1 relay.hosts-only.invalid %s\n" % (HOSTS_NAME, HOST_NAME)
        chroot = Chroot(site, args.program, hosts,
                        # No DNS server listens here: a name outside /etc/hosts finds nothing.
                        "nameserver 127.53.255.254\n", "%s:%d" % (HOSTS_NAME, port), "hosts")
        check_sent(site, chroot, "hosts", "relay.hosts-only.invalid")


def case_chroot_dns(args):
    with Site(args.program, args.source_dir, "resolver-dns") as site:
        require_root()
        port = site.start_smtp()
        address = loopback_address_with_port_53()
        # relay.dns-only.invalid is an alias of an alias of the host's name.
        dns = Dnsmasq(site.root, address, [(DNS_NAME, "127.0.0.1"), ("host-7.dns-only.invalid", "127.0.0.7")],
                      [("relay.dns-only.invalid", "front.dns-only.invalid"),
                       ("front.dns-only.invalid", "host-7.dns-only.invalid")])
        try:
            chroot = Chroot(site, args.program, "127.0.0.1 localhost\n",
                            "nameserver %s\nsearch dns-only.invalid\n" % address, "%s:%d" % (DNS_NAME, port), "dns")
            check_sent(site, chroot, "dns", "host-7.dns-only.invalid")
            check("query[A] %s from 127.0.0.1" % DNS_NAME in dns.queries(),
                  "dnsmasq was not asked for %s: %s" % (DNS_NAME, dns.queries()))
        finally:
            dns.stop()


def case_chroot_unknown(args):
    with Site(args.program, args.source_dir, "resolver-unknown") as site:
        require_root()
        port = site.start_smtp()
        address = loopback_address_with_port_53()
        dns = Dnsmasq(site.root, address, [(DNS_NAME, "127.0.0.1")])
        try:
            chroot = Chroot(site, args.program, "127.0.0.1 %s\n" % HOSTS_NAME, "nameserver %s\n" % address,
                            "%s:%d" % (UNKNOWN_NAME, port), "unknown")
            check_socket_error(site, chroot, "unknown", "a name that does not exist")
            queries = dns.queries()
            check("query[A] %s from 127.0.0.1" % UNKNOWN_NAME in queries and
                  "config %s is NXDOMAIN" % UNKNOWN_NAME in queries,
                  "dnsmasq did not answer NXDOMAIN for %s: %s" % (UNKNOWN_NAME, queries))
        finally:
            dns.stop()


def case_chroot_silent_dns(args):
    with Site(args.program, args.source_dir, "resolver-silent") as site:
        require_root()
        port = site.start_smtp()
        address = loopback_address_with_port_53()
        # A server that takes the queries and never answers: a bound UDP socket never read.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            silent.bind((address, 53))
            chroot = Chroot(site, args.program, "127.0.0.1 %s\n" % HOSTS_NAME,
                            # 30 seconds a try, five tries, in glibc's words and in
                            # c-ares 1.18's (retrans in milliseconds).
                            "nameserver %s\noptions timeout:30 attempts:5 retrans:30000 retry:5\n" % address,
                            "%s:%d" % (DNS_NAME, port), "silent")
            check_socket_error(site, chroot, "silent", "a DNS server that never answers")
            silent.setblocking(False)
            asked = []
            while True:
                try:
                    asked.append(silent.recv(4096))
                except BlockingIOError:
                    break
            wanted = b"".join(bytes([len(label)]) + label.encode() for label in DNS_NAME.split("."))
            check(any(wanted in query for query in asked), "the DNS server was never asked for %s" % DNS_NAME)
        finally:
            silent.close()


CASES = {
    "no_system_lookups": case_no_system_lookups,
    "chroot_hosts": case_chroot_hosts,
    "chroot_dns": case_chroot_dns,
    "chroot_unknown": case_chroot_unknown,
    "chroot_silent_dns": case_chroot_silent_dns,
}

if __name__ == "__main__":
    sys.exit(main(CASES))
