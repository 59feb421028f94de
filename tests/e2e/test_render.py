"""The administrator's --render beside a real submission: the same template and form go
once through lighttpd, the program and aiosmtpd, and once through `postlark --render`;
what --render prints must be exactly what the mail server received and what the browser
got (the Date and Message-ID lines, and the date and time, aside: they differ per run).

    test_render.py --program BUILD/postlark --source-dir SRC CASE
"""

import re
import socket
import subprocess
import sys
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Site, check, check_equal, helo_name, main  # noqa: E402

# What differs from one run to the next, masked in both texts before they are compared.
VARYING = [
    (rb"Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n",
     b"Date: DATE\r\n"),
    (rb"Message-ID: <[^>\r\n]+>\r\n", b"Message-ID: ID\r\n"),
    (rb"[0-9]{2}/[0-9]{2}/[0-9]{2}", b"MM/DD/YY"),
    (rb"[0-9]{2}:[0-9]{2}:[0-9]{2}", b"HH:MM:SS"),
]


def masked(data):
    for pattern, replacement in VARYING:
        data = re.sub(pattern, replacement, data)
    return data


def parse_render(output):
    """The three parts of --render's output: the SMTP bytes, the record, the page."""
    smtp_head, data_head, page_head = b"--- SMTP (nothing was sent) ---\n", b"--- data file ---\n", b"--- page ---\n"
    check(output.startswith(smtp_head), "render output starts with %r" % output[:80])
    smtp, rest = output[len(smtp_head):].split(data_head, 1)
    record, page = rest.split(page_head, 1)
    return smtp, record, page


def split_dialogue(smtp):
    """Commands and message texts of a dry run's SMTP bytes, in order."""
    commands, messages = [], []
    pos = 0
    while pos < len(smtp):
        end = smtp.index(b"\r\n", pos) + 2
        line = smtp[pos:end]
        commands.append(line)
        pos = end
        if line == b"DATA\r\n":
            stop = smtp.index(b"\r\n.\r\n", pos)
            messages.append(smtp[pos:stop + 2])
            pos = stop + 5
    return commands, messages


def undotted(text):
    """What a receiver stores of a message text: the first dot of every line taken off."""
    return b"".join(line[1:] if line.startswith(b".") else line for line in text.splitlines(keepends=True))


def compare(args, stem, query, fields, env):
    with Site(args.program, args.source_dir, "render_" + stem) as site:
        site.start_smtp()
        site.install_program()
        site.install_example(stem, allow_debug="&debug" in query)
        site.start_web()
        body = urllib.parse.urlencode(fields)
        status, _, page = site.post("/cgi-bin/postlark?" + query, body.encode("ascii"))
        check(status == 200, "HTTP status %d" % status)
        mails = site.mails()
        check(mails, "no mail arrived")

        command = [str(site.cgi_bin / "postlark"), "--render", stem + ".tpl", "--form", body]
        for name, value in env:
            command += ["--env", "%s=%s" % (name, value)]
        if "&debug" in query:
            command.append("--debug")
        # A command prompt: no REQUEST_METHOD; the data file must stay as the request left it.
        before = site.data_file("contact-log.txt")
        run = subprocess.run(command, cwd=site.cgi_bin, capture_output=True, env={"PATH": "/usr/bin:/bin"},
                             timeout=60)
        check_equal(site.data_file("contact-log.txt"), before, "data file after --render")
        smtp, record, rendered_page = parse_render(run.stdout)
        commands, messages = split_dialogue(smtp)

        check_equal(len(messages), len(mails), "number of message texts")
        for number, (text, mail) in enumerate(zip(messages, mails), 1):
            # The server keeps the text without the end-of-data sequence, whose first CR LF
            # belongs to the data: the text as formatted, dots taken off.
            check_equal(masked(undotted(text)), masked(mail.raw), "message %d" % number)
            mail_from = [c for c in commands if c.startswith(b"MAIL FROM:")][number - 1]
            check_equal(mail_from, b"MAIL FROM:<%s>\r\n" % mail.envelope["mail_from"].encode(),
                        "MAIL FROM of message %d" % number)
        rcpts = [c[len(b"RCPT TO:<"):-3].decode() for c in commands if c.startswith(b"RCPT TO:")]
        check_equal(rcpts, [r for m in mails for r in m.envelope["rcpt_tos"]], "RCPT TO commands")

        # lighttpd takes the CGI header off the page; the rest is byte for byte the same.
        header = b"Status: 200 OK\r\nContent-type: text/html; charset=UTF-8\r\n\r\n"
        check(rendered_page.startswith(header), "rendered page starts with %r" % rendered_page[:60])
        rendered_page = rendered_page[len(header):]
        if "&debug" in query:
            # The transcript page shows the server's own replies; a dry run has replies of its own.
            reply = rb"(?m)(?:^|(?<=<pre>))[0-9]{3}[ -][^\r\n]*\r\n"
            rendered_page, page = re.sub(reply, b"REPLY\r\n", rendered_page), re.sub(reply, b"REPLY\r\n", page)
            # A host without a fully qualified name gives the address literal of its
            # connection, which a dry run has not got: it gives the host name in its place.
            if helo_name().startswith("["):
                rendered_page = rendered_page.replace(b"HELO %s\r" % socket.gethostname().encode(),
                                                      b"HELO %s\r" % helo_name().encode())
        check_equal(masked(rendered_page), masked(page), "page")

        written = site.data_file("contact-log.txt")
        if written is not None:
            shown = record.split(b"\n", 1)[1]
            # --render shows the record with the line ends it has in the file.
            check_equal(masked(shown), masked(written), "data file record")


def case_render_contact(args):
    message = "Hello,\r\nplease call me back.\r\n.\r\n.NET question\r\nGr\u00fc\u00dfe, Zo\u00eb & Co <b>"
    compare(args, "contact", "contact.tpl",
            [("recipient", "owner@example.com"), ("name", "Zo\u00eb O'Lark"), ("email", "Zoe@Example.org"),
             ("message", message)],
            [("REMOTE_ADDR", "127.0.0.1")])


def case_render_order(args):
    compare(args, "order", "order.tpl&debug",
            [("shop", "orders@example.com"), ("total", "24"), ("item", "Larks of Europe"), ("copies", "2"),
             ("customer", "Bo Berg"), ("email", "Bo@Example.SE"), ("phone", "030/123-45")],
            [])


if __name__ == "__main__":
    sys.exit(main({"render_contact": case_render_contact, "render_order": case_render_order}))
