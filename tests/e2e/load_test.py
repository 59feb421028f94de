"""Load: 200 visitors submit the contact form at the same moment, through lighttpd running the
built program as CGI, to aiosmtpd.

    load_test.py --program BUILD/postlark --source-dir SRC [--artifacts DIR] load

Every visitor must get the success page with their own name; every message (the one to the
owner and the automatic reply) must arrive exactly once, with its exact body; the data file
must hold one whole record per visitor, none twice, none mixed with another.
"""

import re
import sys
import threading
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Site, check, check_equal, main  # noqa: E402
from test_e2e import (DATE_AND_TIME, OWNER, SENDER, contact_body, contact_success_page,  # noqa: E402
                      reply_body)

VISITORS = 200


def visitor(i):
    name = "Visitor %03d" % i
    email = "visitor%03d@example.org" % i
    # A textarea's lines arrive with CR LF; a line that begins with a dot must arrive whole.
    message = "Message number %03d\r\n.line %03d\r\nend of %03d" % (i, i, i)
    return name, email, message


def case_load(args):
    with Site(args.program, args.source_dir, "load") as site:
        site.start_smtp()
        site.install_program()
        site.install_example("contact")
        site.start_web()

        results = [None] * VISITORS
        spans = [None] * VISITORS  # when each request was in flight, for the figures
        errors = []
        start = threading.Barrier(VISITORS)

        def submit(i):
            name, email, message = visitor(i)
            fields = [("recipient", OWNER), ("name", name), ("email", email), ("message", message)]
            try:
                start.wait(timeout=60)
                sent = time.monotonic()
                results[i] = site.post("/cgi-bin/postlark?contact.tpl", fields)
                spans[i] = (sent, time.monotonic())
            except Exception as error:  # a refused or broken connection is a finding
                errors.append("visitor %d: %r" % (i, error))

        threads = [threading.Thread(target=submit, args=(i,)) for i in range(VISITORS)]
        began = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        elapsed = time.monotonic() - began
        check(not any(t.is_alive() for t in threads), "submissions still running after 300 s")
        check(not errors, "%d submissions failed: %s" % (len(errors), "; ".join(errors[:5])))

        # Every visitor gets the success page with their own name.
        for i, (status, headers, body) in enumerate(results):
            name, email, _ = visitor(i)
            site.check_page(status, headers, body, contact_success_page(name, email), "visitor %d" % i)

        # Every message exactly once: one to the owner and one reply per visitor.
        mails = site.mails()
        main_bodies = {contact_body(*visitor(i)).encode(): i for i in range(VISITORS)}
        reply_for = {visitor(i)[1]: i for i in range(VISITORS)}
        main_seen, reply_seen = Counter(), Counter()
        message_ids = Counter()
        for mail in mails:
            check_equal(mail.envelope["mail_from"], SENDER.decode(), "MAIL FROM")
            message_ids[mail.message_id()] += 1
            rcpt = mail.envelope["rcpt_tos"]
            if rcpt == [OWNER]:
                check(mail.body in main_bodies, "a message to the owner that no visitor sent: %r" % mail.body[:300])
                i = main_bodies[mail.body]
                name = visitor(i)[0]
                mail.check_headers(
                    [b"From: " + SENDER, b"Sender: " + SENDER, b"Reply-To:  owner@example.com ",
                     b"Subject: Contact form: message from " + name.encode(), b"To:  owner@example.com",
                     b"X-Mailer: <Postlark 1.4>"], "message of visitor %d" % i)
                main_seen[i] += 1
            else:
                check(len(rcpt) == 1 and rcpt[0] in reply_for, "a message to an unknown address: %r" % rcpt)
                i = reply_for[rcpt[0]]
                check_equal(mail.body, reply_body(visitor(i)[0]).encode(), "reply to visitor %d" % i)
                reply_seen[i] += 1
        check_equal(sorted(main_seen.items()), [(i, 1) for i in range(VISITORS)], "messages per visitor")
        check_equal(sorted(reply_seen.items()), [(i, 1) for i in range(VISITORS)], "replies per visitor")
        check(all(n == 1 for n in message_ids.values()), "a Message-ID used twice")
        check_equal(len(mails), 2 * VISITORS, "messages received")

        # Every record whole and exactly once; nothing else in the file.
        data = site.data_file("contact-log.txt")
        check(data is not None, "the data file was not written")
        check(data.endswith(b"\r\n"), "the data file ends inside a record")
        records = Counter()
        for line in data[:-2].split(b"\r\n"):
            match = re.fullmatch(rb"contact;" + DATE_AND_TIME + rb";Visitor ([0-9]{3});visitor([0-9]{3})@example\.org",
                                 line)
            check(match is not None and match.group(1) == match.group(2), "a broken record: %r" % line[:300])
            records[int(match.group(1))] += 1
        check_equal(sorted(records.items()), [(i, 1) for i in range(VISITORS)], "records per visitor")

        events = sorted([(a, 1) for a, _ in spans] + [(b, -1) for _, b in spans])
        in_flight = peak = 0
        for _, step in events:
            in_flight += step
            peak = max(peak, in_flight)
        print("load: %d submissions at once in %.1f s (at most %d in flight): %d success pages, "
              "%d messages, %d records" % (VISITORS, elapsed, peak, len(results), len(mails), sum(records.values())))


if __name__ == "__main__":
    sys.exit(main({"load": case_load}))
