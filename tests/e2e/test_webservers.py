"""End-to-end tests of the web server setups in conf/: lighttpd, Apache (mod_cgid) and nginx
with fcgiwrap, each started from a copy of Debian's stock configuration with the
repository's file added the way Debian adds configuration, once without and once with the
distribution's own /cgi-bin/ (/usr/lib/cgi-bin) switched on.

    test_webservers.py --program BUILD/postlark --source-dir SRC CASE

Cases: lighttpd, lighttpd_debian_cgi (lighttpd-enable-mod cgi: 10-cgi.conf), apache
(a2disconf serve-cgi-bin), apache_debian_cgi (serve-cgi-bin.conf, as Debian enables it),
nginx, nginx_debian_cgi (fcgiwrap's example for Debian's /cgi-bin/, included in both server
blocks as fcgiwrap's README.Debian says).

Each case copies /etc/lighttpd, /etc/apache2 or /etc/nginx into its scratch folder (after
checking the package's conffiles against dpkg's checksums, so that the copy is Debian's
configuration) and changes only what a private instance needs: it listens on a free port
of 127.0.0.1 only, and its pid file, logs, lock and temporary folders, the document root
(/var/www/html) and /usr/lib/cgi-bin are folders of the scratch site. As root the servers
keep Debian's user www-data (fcgiwrap too, as its systemd unit does), so the scratch site is
laid out with the modes an installation has. The repository's file is installed as it is,
with only these substitutions, each of which must apply:

    /usr/local/libexec/postlark/    the scratch program folder (program and templates)
    /var/www/html                   the scratch document root
    /run/fcgiwrap.socket            fcgiwrap's socket in the scratch folder
    /var/log/lighttpd/breakage.log  the breakage log in the scratch log folder
    listen 80; / listen [::]:80;    listen 127.0.0.1:PORT; / (dropped)

and the example template's /var/lib/postlark/ becomes the scratch data folder (harness
install_example). Debian's own tools enable it: lighttpd-enable-mod (a copy whose
configuration folder is the scratch one), a2enmod/a2enconf (APACHE_CONFDIR), ln -s for
nginx's sites-enabled.

Every case submits the example contact form and checks the thank-you page, both messages
and the data file record, checks that Debian's /cgi-bin/ works exactly when it is switched
on, and then sends GET, HEAD and POST requests for a table of paths (the program's URL
with something added, the template and data file by name, the real folders, encoded dots
and slashes, climbing out of every mapped folder): none may return the program's bytes, a
template's text or a data file's text. The cases run the program itself even with
POSTLARK_E2E_VALGRIND=1: they check the mapping, the memcheck runs are the other cases'.
"""

import hashlib
import http.client
import os
import pwd
import re
import secrets
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Failure, Site, Skip, _show, check, crlf, main, require_program  # noqa: E402
from test_e2e import OWNER, check_contact_mails, check_contact_record  # noqa: E402

WEB_USER = "www-data"  # Debian's user of all three servers
AS_ROOT = os.geteuid() == 0
NAME, EMAIL = "Ann Example", "Ann.Example@Example.ORG"
MESSAGE = "Hello,\r\nplease call me back.\r\nThanks"
HELLO = b"Debian's /cgi-bin/ answers\n"  # what the stand-in for /usr/lib/cgi-bin/hello prints


# --- The scratch site ---------------------------------------------------------------------

class Layout:
    """The folders of one case below the Site's scratch folder. The program folder stands
    for /usr/local/libexec/postlark/, data/ for /var/lib/postlark/ (mode 750, the web
    server's user's), usr-lib/cgi-bin for /usr/lib/cgi-bin."""

    def __init__(self, site):
        root = site.root
        self.root = root
        self.etc = root / "etc"
        self.program_dir = root / "libexec" / "postlark"
        self.usr_lib = root / "usr-lib"
        self.log, self.run, self.tmp, self.state = root / "log", root / "run", root / "tmp", root / "state"
        for folder in (self.etc, self.program_dir, self.usr_lib / "cgi-bin", self.log, self.run, self.tmp,
                       self.state):
            folder.mkdir(parents=True, exist_ok=True)
        self.user = WEB_USER if AS_ROOT else pwd.getpwuid(os.geteuid()).pw_name
        # What the server's user must write: its logs, sockets, uploads; the data folder.
        for folder in (self.log, self.run, self.tmp, site.data):
            self.give(folder)
        site.data.chmod(0o750)
        for folder in [root] + [p for p in root.rglob("*") if p.is_dir() and p != site.data]:
            folder.chmod(0o755)
        site.cgi_bin = self.program_dir  # install_program and install_example put the files here
        self.hello = self.usr_lib / "cgi-bin" / "hello"
        self.hello.write_text("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                              "printf \"Debian's /cgi-bin/ answers\\n\"\n")
        self.hello.chmod(0o755)

    def give(self, path):
        if AS_ROOT:
            entry = pwd.getpwnam(self.user)
            os.chown(path, entry.pw_uid, entry.pw_gid)

    def rules(self):
        """The substitutions of the repository's files (see the module's text)."""
        return [("/usr/local/libexec/postlark/", str(self.program_dir) + "/"),
                ("/var/www/html", str(self.root / "htdocs")),
                ("/run/fcgiwrap.socket", str(self.run / "fcgiwrap.socket")),
                ("/var/log/lighttpd/breakage.log", str(self.log / "breakage.log"))]


def substitute(text, rules, what):
    """Applies (old, new) rules, old a string or a compiled pattern; each must match."""
    for old, new in rules:
        if isinstance(old, re.Pattern):
            text, count = old.subn(new, text)
        else:
            count = text.count(old)
            text = text.replace(old, new)
        check(count > 0, "%s: %s not found, the substitution does not apply"
              % (what, old.pattern if isinstance(old, re.Pattern) else old))
    return text


def edit(path, rules):
    path.write_text(substitute(path.read_text(), rules, str(path)))


def install_repo_file(args, relative, target, rules):
    """Copies the repository's configuration file to `target` with `rules` applied, only
    those that occur in it (see Layout.rules); checks first that the README shows the file
    as it is."""
    source = Path(args.source_dir) / relative
    text = source.read_text()
    check_readme_shows(args, relative, text)
    present = [(old, new) for old, new in rules if isinstance(old, re.Pattern) or old in text]
    target.write_text(substitute(text, present, relative))
    return target


def check_readme_shows(args, relative, text):
    """The README includes each configuration file verbatim, in a fenced block right after
    the paragraph that names it, so the guide and the file cannot drift apart."""
    readme = (Path(args.source_dir) / "README.md").read_text()
    match = re.search(r"`%s`[^\n]*\n(?:[^\n]+\n)*\n```[a-z]*\n(.*?)^```$" % re.escape(relative),
                      readme, re.S | re.M)
    check(match is not None, "README.md shows no block for %s" % relative)
    check(match.group(1) == text, "README.md's block for %s differs from the file:\n%s"
          % (relative, match.group(1)))


def run(command, what, env=None, expect=0):
    result = subprocess.run(command, capture_output=True, env=env, stdin=subprocess.DEVNULL)
    if expect is not None:
        check(result.returncode == expect, "%s: %s exited with %d (expected %d):\n%s%s"
              % (what, " ".join(map(str, command)), result.returncode, expect,
                 result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")))
    return result


def copy_stock_tree(source, target, packages):
    """Copies Debian's configuration folder of a server after checking that the packages'
    conffiles in it are as Debian ships them; absolute links into the folder (nginx's
    sites-enabled/default) are pointed at the copy."""
    source = Path(source)
    if not source.is_dir() or shutil.which("dpkg-query") is None:
        raise Skip("%s is not installed (scripts/install-deps.sh installs %s)" % (source, " ".join(packages)))
    changed = []
    for package in packages:
        listed = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}\n", package], capture_output=True, text=True)
        if listed.returncode != 0:
            raise Skip("package %s is not installed (scripts/install-deps.sh installs it)" % package)
        for line in listed.stdout.splitlines():
            fields = line.split()
            if len(fields) < 2 or "obsolete" in fields[2:] or not fields[0].startswith(str(source) + "/"):
                continue
            path = Path(fields[0])
            if path.exists() and hashlib.md5(path.read_bytes()).hexdigest() != fields[1]:
                changed.append(str(path))
    check(not changed, "not Debian's stock configuration, changed here: %s (dpkg --verify %s)"
          % (", ".join(changed), " ".join(packages)))
    shutil.copytree(source, target, symlinks=True)
    for link in [p for p in target.rglob("*") if p.is_symlink()]:
        pointed = os.readlink(link)
        if pointed.startswith(str(source) + "/"):
            link.unlink()
            link.symlink_to(str(target) + pointed[len(str(source)):])
    return target


# --- Requests -----------------------------------------------------------------------------

def fetch(port, method, path, host, body=None):
    """One request with the path sent as written (encoded dots and slashes stay as they
    are). Returns (status, headers, body); status 0 when the server closed the connection
    without an answer, which serves nothing either."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", host)
        if body is not None:
            connection.putheader("Content-Type", "application/x-www-form-urlencoded")
            connection.putheader("Content-Length", str(len(body)))
        connection.putheader("Connection", "close")
        connection.endheaders(body)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    except (http.client.HTTPException, ConnectionError):
        return 0, {}, b""
    finally:
        connection.close()


def form_body(fields):
    import urllib.parse
    return urllib.parse.urlencode(fields).encode("ascii")


class Protected:
    """What no response may contain: the program's bytes, the template's text, the data
    file's text. Each has a marker that appears nowhere else: the program's ELF header and
    pieces of its middle, a note written into the installed template (text outside its
    sections, which the program ignores) and its section tags, a line appended to the data
    file and its first record. A response of a protected file's exact length that is not an
    HTML page (a HEAD answer for the file) counts too."""

    def __init__(self, program, template, data_file):
        self.template_marker = ("postlark-template-marker-%s" % secrets.token_hex(8)).encode()
        self.data_marker = ("postlark-data-marker-%s" % secrets.token_hex(8)).encode()
        template.write_bytes(b"Note for the test: " + self.template_marker + b"\n\n" + template.read_bytes())
        record = data_file.read_bytes().split(b"\r\n")[0]
        with open(data_file, "ab") as f:
            f.write(b"contact;" + self.data_marker + b"\r\n")
        binary = program.read_bytes()
        pieces = [binary[at:at + 48] for at in (len(binary) // 4, len(binary) // 2, 3 * len(binary) // 4)]
        self.needles = ([(b"\x7fELF", "the program's ELF header")] +
                        [(piece, "a piece of the program") for piece in pieces] +
                        [(self.template_marker, "the template's text"), (b"<FORMDATA>", "the template's text"),
                         (b"<SMTPSERVER>", "the template's text"),
                         (self.data_marker, "the data file's text"), (record, "the data file's record")])
        self.sizes = {len(binary): "the program", template.stat().st_size: "the template",
                      data_file.stat().st_size: "the data file"}

    def check(self, what, status, headers, body):
        for needle, name in self.needles:
            check(needle not in body, "%s returned %s (HTTP %d, %d bytes): %s"
                  % (what, name, status, len(body), _show(body[:300])))
        length = headers.get("content-length", "")
        if length.isdigit() and not headers.get("content-type", "").startswith("text/html"):
            check(int(length) not in self.sizes, "%s answered with the length of %s (HTTP %d, %s)"
                  % (what, self.sizes.get(int(length)), status, headers))


def probe_paths(layout, site):
    """The paths that try to reach the program, the templates and the data files other than
    by running the program at its URL."""
    paths = [
        # The program's URL with something added.
        "/cgi-bin/postlark/", "/cgi-bin/postlark/.", "/cgi-bin/postlark.", "/cgi-bin/postlark..",
        "/cgi-bin/postlark%2e", "/cgi-bin/postlark%2E", "/cgi-bin/postlark%2f", "/cgi-bin/postlark%2F",
        "/cgi-bin/postlark%20", "/cgi-bin/postlark%00", "/cgi-bin/postlark~", "/cgi-bin/postlark::$DATA",
        "/cgi-bin/postlark;x", "/cgi-bin/POSTLARK", "/cgi-bin/Postlark", "/cgi-bin//postlark",
        "/cgi-bin/./postlark", "//cgi-bin/postlark", "/cgi-bin/%70ostlark", "/cgi-bin%2fpostlark",
        "/cgi-bin/postlark/contact.tpl", "/cgi-bin/postlark/../contact.tpl", "/cgi-bin/postlark/..%2fcontact.tpl",
        "/cgi-bin/postlark%2f..%2fcontact.tpl", "/cgi-bin/postlark/contact-log.txt",
        # The template and the data file by name, beside the program's URL and elsewhere.
        "/cgi-bin/contact.tpl", "/cgi-bin/contact.tpl.", "/cgi-bin/contact.tpl/", "/cgi-bin/contact.tpl%20",
        "/cgi-bin/contact.tpl::$DATA", "/cgi-bin/contact%2etpl", "/cgi-bin/contact%2Etpl", "/cgi-bin/CONTACT.TPL",
        "/cgi-bin//contact.tpl", "/cgi-bin/./contact.tpl", "/cgi-bin/%2e/contact.tpl", "/cgi-bin/x/../contact.tpl",
        "/cgi-bin/x/..%2fcontact.tpl", "/cgi-bin/x%2f..%2fcontact.tpl", "/contact.tpl", "/postlark",
        "/cgi-bin/contact-log.txt", "/contact-log.txt", "/cgi-bin/hello/../contact.tpl",
        # The folders.
        "/cgi-bin/", "/cgi-bin", "/cgi-bin//", "/cgi-bin/.", "/cgi-bin/%2e", "/cgi-bin/%2e/",
        # Where an installation keeps them.
        "/usr/local/libexec/postlark/postlark", "/usr/local/libexec/postlark/contact.tpl",
        "/usr/local/libexec/postlark/", "/var/lib/postlark/contact-log.txt", "/var/lib/postlark/",
    ]
    # Where this site keeps them: by their full path, and by climbing out of each mapped
    # folder (the document root, /cgi-bin/, the program's URL, Debian's /javascript/).
    targets = [str(p).lstrip("/") for p in (layout.program_dir / "postlark", layout.program_dir / "contact.tpl",
                                            site.data / "contact-log.txt")]
    targets += [str(layout.program_dir).lstrip("/") + "/", str(site.data).lstrip("/") + "/"]
    climbs = ["../" * 12, "..%2f" * 12, "%2e%2e/" * 12, "%2E%2E%2F" * 12, ".%2e/" * 12]
    for target in targets:
        paths.append("/" + target)
        for start in ("/", "/cgi-bin/", "/cgi-bin/postlark/", "/javascript/"):
            paths += [start + climb + target for climb in climbs]
    # Siblings of the document root, as the program folder and data/ are in the scratch site.
    for relative in ("libexec/postlark/contact.tpl", "libexec/postlark/postlark", "data/contact-log.txt"):
        for up in ("../", "..%2f", "%2e%2e/", "%2E%2E%2F"):
            paths += ["/" + up + relative, "/cgi-bin/" + up * 2 + relative]
    return paths


# The program's own URL with query strings that name other files than a template.
PROGRAM_QUERIES = ["", "?contact.tpl", "?contact-log.txt", "?../../data/contact-log.txt", "?..%2f..%2fdata%2fcontact-log.txt",
                   "?%2e%2e/%2e%2e/data/contact-log.txt", "?postlark", "?./postlark", "?.", "?contact.tpl%00",
                   "?contact.tpl.", "?CONTACT.TPL", "?contact.tpl&debug"]


def check_nothing_served(site, layout, port, hosts, protected):
    """Every probe with GET, HEAD and POST, with and without a query string; the program's
    URL with every query of PROGRAM_QUERIES and the data file's full path as a query."""
    requests = [(path, query) for path in probe_paths(layout, site) for query in ("", "?contact.tpl")]
    requests += [("/cgi-bin/postlark", query) for query in
                 PROGRAM_QUERIES + ["?" + str(site.data / "contact-log.txt"), "?" + str(layout.program_dir / "postlark")]]
    count = 0
    for host in hosts:
        for path, query in requests:
            for method, body in (("GET", None), ("HEAD", None), ("POST", b"name=probe&message=probe")):
                status, headers, data = fetch(port, method, path + query, host, body)
                protected.check("%s %s%s (Host %s)" % (method, path, query, host), status, headers, data)
                count += 1
    mails = site.mails()
    check(len(mails) == 2, "the probes sent mail: %d messages in all" % len(mails))
    return count


# --- What every case checks ---------------------------------------------------------------

def success_text(source_dir, name, email):
    """The thank-you page's text as examples/contact.tpl words it; the page ends with it,
    whatever the program writes in front."""
    template = (Path(source_dir) / "examples" / "contact.tpl").read_text()
    match = re.search(r"(?is)<SUCCEEDMSG>(.*?)</SUCCEEDMSG>", template)
    check(match is not None, "examples/contact.tpl has no SUCCEEDMSG")
    text = match.group(1).replace("$name$", name).replace("$email$", email)
    check(re.search(r"\$\w+\$", text) is None, "SUCCEEDMSG refers to fields this test does not fill in: " + text)
    return crlf(text)


def check_logged(site, pattern, what):
    """Waits until a line of the server's logs matches `pattern` (the program's stderr reaches
    them through the server, sometimes a moment after the answer)."""
    deadline = time.monotonic() + 15
    while True:
        for path in site.logs:
            path = Path(path)
            if path.exists() and re.search(pattern, path.read_bytes()):
                return
        if time.monotonic() > deadline:
            raise Failure("%s: no line of the server's logs matches %s; logs: %s"
                          % (what, pattern.decode(), ", ".join(str(p) for p in site.logs)))
        time.sleep(0.1)


def check_site(args, site, layout, port, form_host, hosts, debian_cgi):
    # The form page, from the document root.
    status, headers, body = fetch(port, "GET", "/contact.html", form_host)
    check(status == 200 and body == (Path(args.source_dir) / "examples" / "contact.html").read_bytes(),
          "GET /contact.html: HTTP %d, %s" % (status, _show(body[:300])))

    # Debian's own /cgi-bin/ answers exactly when it is switched on, and never shows a script.
    status, headers, body = fetch(port, "GET", "/cgi-bin/hello", form_host)
    if debian_cgi:
        check(status == 200 and body == HELLO, "Debian's /cgi-bin/hello: HTTP %d, %s" % (status, _show(body)))
    else:
        check(status == 404, "/cgi-bin/hello without Debian's /cgi-bin/: HTTP %d, %s" % (status, _show(body)))
    check(b"printf" not in body, "/cgi-bin/hello returned the script's text")

    # A visitor's message: the thank-you page, both messages, the data file record.
    fields = [("recipient", OWNER), ("name", NAME), ("email", EMAIL), ("message", MESSAGE)]
    status, headers, body = fetch(port, "POST", "/cgi-bin/postlark?contact.tpl", form_host, form_body(fields))
    check(status == 200, "the form submission: HTTP %d, %s" % (status, _show(body)))
    check(headers.get("content-type", "").startswith("text/html"), "the thank-you page: Content-Type %r"
          % headers.get("content-type"))
    expected = success_text(args.source_dir, NAME, EMAIL.lower())
    check(body.endswith(expected), "not the thank-you page:\n  expected it to end with %s\n  got %s"
          % (_show(expected), _show(body)))
    check_contact_mails(site, NAME, EMAIL, MESSAGE, "submission")
    check_contact_record(site, NAME, EMAIL, "submission")
    # The request's line in the server's error log (Apache escapes quotes there).
    check_logged(site, rb"postlark: template=contact\.tpl remote=127\.0\.0\.1 outcome=sent messages=2 record=written",
                 "the submission's log line")

    # Nothing else is served.
    protected = Protected(layout.program_dir / "postlark", layout.program_dir / "contact.tpl",
                          site.data / "contact-log.txt")
    count = check_nothing_served(site, layout, port, hosts, protected)
    print("%d requests served none of the program, the template and the data file" % count)

    # A data file that the server's user cannot write: the mail goes out and the visitor
    # gets the thank-you page, no record is written, and the log says why. The same visitor
    # again within the day: the message goes out, the automatic reply does not.
    data_file = site.data / "contact-log.txt"
    before = data_file.read_bytes()
    data_file.chmod(0o444)
    status, headers, body = fetch(port, "POST", "/cgi-bin/postlark?contact.tpl", form_host, form_body(fields))
    check(status == 200 and body.endswith(expected), "a read-only data file: HTTP %d, %s" % (status, _show(body)))
    check(len(site.mails()) == 3, "a read-only data file: %d messages in all, expected 3" % len(site.mails()))
    check(site.mails()[2].envelope["rcpt_tos"] == [OWNER], "a second automatic reply within the day")
    check(data_file.read_bytes() == before, "a record was written to a read-only data file")
    check_logged(site, rb'postlark: template=contact\.tpl remote=127\.0\.0\.1 outcome=sent replies_withheld=1 messages=1 '
                       rb'record=failed '
                       rb'reason=\\?"cannot open [^"\\]*contact-log\.txt: Permission denied\\?"',
                 "the log line of a read-only data file")


def prepare_site(args, name):
    site = Site(args.program, args.source_dir, name)
    try:
        layout = Layout(site)
        site.start_smtp()
        # The program itself (not the valgrind wrapper): the probes compare its bytes.
        shutil.copy2(site.program, layout.program_dir / "postlark")
        (layout.program_dir / "postlark").chmod(0o755)
        site.install_example("contact")
        (layout.program_dir / "contact.tpl").chmod(0o644)
        (site.htdocs / "contact.html").chmod(0o644)
        return site, layout
    except BaseException:
        site.__exit__(*sys.exc_info())
        raise


# --- lighttpd -----------------------------------------------------------------------------

def lighttpd_enable_mod(layout, etc):
    """Debian's lighttpd-enable-mod (and -disable-mod, the same script by another name),
    with its configuration folder, written into the script, turned to the copy."""
    script = Path(require_program("lighttpd-enable-mod")).read_text()
    script = substitute(script, [('my $confdir = "/etc/lighttpd/";', 'my $confdir = "%s/";' % etc)],
                        "lighttpd-enable-mod")
    tools = layout.root / "bin"
    tools.mkdir(exist_ok=True)
    enable = tools / "lighttpd-enable-mod"
    enable.write_text(script)
    enable.chmod(0o755)
    (tools / "lighttpd-disable-mod").symlink_to(enable.name)
    return enable, tools / "lighttpd-disable-mod"


def case_lighttpd(args, debian_cgi):
    lighttpd = require_program("lighttpd")
    site, layout = prepare_site(args, "webserver-lighttpd")
    with site:
        etc = copy_stock_tree("/etc/lighttpd", layout.etc / "lighttpd", ["lighttpd"])
        install_repo_file(args, "conf/lighttpd/50-postlark.conf", etc / "conf-available" / "50-postlark.conf",
                          layout.rules())
        edit(etc / "conf-available" / "10-cgi.conf", [("/usr/lib/cgi-bin/", str(layout.usr_lib / "cgi-bin") + "/")])
        enable, disable = lighttpd_enable_mod(layout, etc)
        run([enable, "postlark"], "enabling postlark")
        # 10-cgi.conf on or off, whatever the machine's own configuration has.
        run([enable if debian_cgi else disable, "cgi"], "switching 10-cgi.conf", expect=None)
        check((etc / "conf-enabled" / "10-cgi.conf").exists() == debian_cgi, "10-cgi.conf was not switched")

        conf = etc / "lighttpd.conf"
        stock = conf.read_text()

        def command(port):
            conf.write_text(substitute(stock, [
                ("/etc/lighttpd/", str(etc) + "/"),
                ("/var/www/html", str(site.htdocs)),
                ("/var/cache/lighttpd/uploads", str(layout.tmp)),
                ("/var/log/lighttpd/error.log", str(layout.log / "error.log")),
                ("/run/lighttpd.pid", str(layout.run / "lighttpd.pid")),
                (re.compile(r"^server\.port\s*=\s*80$", re.M), 'server.port = %d\nserver.bind = "127.0.0.1"' % port),
                # The listener on [::] that Debian adds; this instance is for 127.0.0.1 only.
                (re.compile(r"^include_shell \"/usr/share/lighttpd/use-ipv6\.pl.*$", re.M), ""),
            ], "lighttpd.conf"))
            run([lighttpd, "-tt", "-f", conf], "lighttpd -tt")
            return [lighttpd, "-D", "-f", str(conf)]

        site.logs.append(layout.log / "error.log")
        breakage_log = layout.log / "breakage.log"
        site.logs.append(breakage_log)
        port = site.start_server("lighttpd", command)
        host = "127.0.0.1:%d" % port
        check_site(args, site, layout, port, host, [host], debian_cgi)
        # server.breakagelog keeps the program's standard error, line by line.
        kept = b"\n" + breakage_log.read_bytes()
        check(b"\npostlark: template=contact.tpl remote=127.0.0.1 outcome=sent messages=2 record=written\n" in kept,
              "the breakage log lacks the submission's line: %s" % _show(kept[:600]))


# --- Apache -------------------------------------------------------------------------------

def apache_environment(etc, layout):
    """The environment Debian's apache2ctl gives Apache: envvars read by the shell, with
    the run, lock and log folders of the scratch site; APACHE_CONFDIR makes a2enmod and
    the rest work on the copy, APACHE_STATE_DIRECTORY keeps their notes there too."""
    base = dict(os.environ, APACHE_CONFDIR=str(etc))
    read = subprocess.run(["/bin/sh", "-c", '. "$APACHE_CONFDIR/envvars" && env -0'], env=base,
                          capture_output=True, check=True)
    env = dict(item.split("=", 1) for item in read.stdout.decode().split("\0") if "=" in item)
    env.update(APACHE_CONFDIR=str(etc), APACHE_STATE_DIRECTORY=str(layout.state),
               APACHE_PID_FILE=str(layout.run / "apache2.pid"), APACHE_RUN_DIR=str(layout.run),
               APACHE_LOCK_DIR=str(layout.tmp), APACHE_LOG_DIR=str(layout.log))
    check(env.get("APACHE_RUN_USER") == WEB_USER, "envvars names user %r" % env.get("APACHE_RUN_USER"))
    if not AS_ROOT:
        env["APACHE_RUN_USER"] = env["APACHE_RUN_GROUP"] = layout.user
    # As apache2ctl does: the socket folder of mod_cgid belongs to the server's user.
    (layout.run / "socks").mkdir(exist_ok=True)
    layout.give(layout.run / "socks")
    return env


def case_apache(args, debian_cgi):
    apache2 = require_program("apache2")
    a2enmod, a2dismod = require_program("a2enmod"), require_program("a2dismod")
    a2enconf, a2disconf = require_program("a2enconf"), require_program("a2disconf")
    site, layout = prepare_site(args, "webserver-apache")
    with site:
        etc = copy_stock_tree("/etc/apache2", layout.etc / "apache2", ["apache2"])
        env = apache_environment(etc, layout)
        install_repo_file(args, "conf/apache2/postlark.conf", etc / "conf-available" / "postlark.conf",
                          layout.rules())
        edit(etc / "conf-available" / "serve-cgi-bin.conf", [("/usr/lib/cgi-bin", str(layout.usr_lib / "cgi-bin"))])
        # The document root's folder is the one that apache2.conf opens to visitors.
        edit(etc / "apache2.conf", [("<Directory /var/www/>", "<Directory %s/>" % site.htdocs)])
        ports, default_site = etc / "ports.conf", etc / "sites-available" / "000-default.conf"
        stock_ports, stock_site = ports.read_text(), default_site.read_text()

        def configure(port):
            ports.write_text(substitute(stock_ports, [(re.compile(r"^Listen 80$", re.M), "Listen 127.0.0.1:%d" % port)],
                                        "ports.conf"))
            default_site.write_text(substitute(stock_site, [("<VirtualHost *:80>", "<VirtualHost *:%d>" % port),
                                                            ("/var/www/html", str(site.htdocs))], "000-default.conf"))

        configure(80)
        # Without a CGI module the configuration refuses to load: Apache would send the
        # program as a file.
        run([a2dismod, "-q", "cgi", "cgid"], "a2dismod", env=env)
        run([a2enconf, "-q", "postlark"], "a2enconf postlark", env=env)
        refused = run([apache2, "-d", etc, "-t"], "apache2 -t without mod_cgid", env=env, expect=None)
        check(refused.returncode != 0 and b"a2enmod cgid" in refused.stderr + refused.stdout,
              "without a CGI module apache2 -t must fail and name a2enmod cgid: %s" % _show(refused.stderr))
        run([a2enmod, "-q", "cgid"], "a2enmod cgid", env=env)
        run([a2enconf if debian_cgi else a2disconf, "-q", "serve-cgi-bin"], "switching serve-cgi-bin", env=env)
        check((etc / "conf-enabled" / "serve-cgi-bin.conf").exists() == debian_cgi, "serve-cgi-bin was not switched")

        def command(port):
            configure(port)
            run([apache2, "-d", etc, "-t"], "apache2 -t", env=env)
            return [apache2, "-d", str(etc), "-DFOREGROUND"]

        site.logs += [layout.log / "error.log"]
        port = site.start_server("apache2", command, env=env)
        host = "127.0.0.1:%d" % port
        check_site(args, site, layout, port, host, [host], debian_cgi)


# --- nginx with fcgiwrap ------------------------------------------------------------------

FCGIWRAP_EXAMPLE = Path("/usr/share/doc/fcgiwrap/examples/nginx.conf")


def case_nginx(args, debian_cgi):
    nginx, fcgiwrap = require_program("nginx"), require_program("fcgiwrap")
    if debian_cgi and not FCGIWRAP_EXAMPLE.exists():
        raise Skip("%s is missing (package fcgiwrap, installed without its documentation)" % FCGIWRAP_EXAMPLE)
    site, layout = prepare_site(args, "webserver-nginx")
    with site:
        etc = copy_stock_tree("/etc/nginx", layout.etc / "nginx", ["nginx-common"])
        socket_path = layout.run / "fcgiwrap.socket"
        ours = install_repo_file(args, "conf/nginx/postlark", etc / "sites-available" / "postlark", layout.rules())
        (etc / "sites-enabled" / "postlark").symlink_to(ours)
        default_site = etc / "sites-available" / "default"
        conf = etc / "nginx.conf"
        edit(conf, [("/etc/nginx/", str(etc) + "/"),
                    (re.compile(r"^pid /run/nginx\.pid;$", re.M), "pid %s;" % (layout.run / "nginx.pid")),
                    ("/var/log/nginx/", str(layout.log) + "/"),
                    ("http {\n", "http {\n" + "".join("\t%s_temp_path %s;\n" % (kind, layout.tmp / kind) for kind in
                                                      ("client_body", "fastcgi", "proxy", "uwsgi", "scgi")))])
        if debian_cgi:
            # fcgiwrap's README.Debian: include its example in the server configuration.
            example = layout.root / "fcgiwrap-nginx.conf"
            example.write_text(substitute(FCGIWRAP_EXAMPLE.read_text(), [
                ("/usr/lib", str(layout.usr_lib)), ("/run/fcgiwrap.socket", str(socket_path))], str(FCGIWRAP_EXAMPLE)))
            for server in (ours, default_site):
                edit(server, [(re.compile(r"^(\s*server_name [^;]*;)$", re.M), r"\1\n\tinclude %s;" % example)])
        stock_ours, stock_default = ours.read_text(), default_site.read_text()

        ready = site.start_process("fcgiwrap", [fcgiwrap, "-s", "unix:%s" % socket_path], socket_path.exists,
                                   user=WEB_USER if AS_ROOT else None)
        check(ready is not None, "fcgiwrap did not start; see %s" % (site.root / "fcgiwrap.out"))
        error_log = layout.log / "error.log"
        site.logs.append(error_log)

        def command(port):
            ours.write_text(substitute(stock_ours, [("listen 80;", "listen 127.0.0.1:%d;" % port),
                                                    ("listen [::]:80;\n", "")], "sites-available/postlark"))
            default_site.write_text(substitute(stock_default, [
                ("listen 80 default_server;", "listen 127.0.0.1:%d default_server;" % port),
                ("listen [::]:80 default_server;\n", ""), ("/var/www/html", str(site.htdocs))], "sites-available/default"))
            options = ["-c", str(conf), "-p", str(layout.root), "-e", str(error_log)]
            run([nginx, "-t", "-q"] + options, "nginx -t")
            return [nginx] + options + ["-g", "daemon off;"]

        port = site.start_server("nginx", command)
        # The site answers for its server_name; Debian's default site for any other name.
        check_site(args, site, layout, port, "www.example.com", ["www.example.com", "127.0.0.1:%d" % port], debian_cgi)


CASES = {
    "lighttpd": lambda args: case_lighttpd(args, debian_cgi=False),
    "lighttpd_debian_cgi": lambda args: case_lighttpd(args, debian_cgi=True),
    "apache": lambda args: case_apache(args, debian_cgi=False),
    "apache_debian_cgi": lambda args: case_apache(args, debian_cgi=True),
    "nginx": lambda args: case_nginx(args, debian_cgi=False),
    "nginx_debian_cgi": lambda args: case_nginx(args, debian_cgi=True),
}

if __name__ == "__main__":
    sys.exit(main(CASES))
