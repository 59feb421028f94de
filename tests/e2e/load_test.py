"""Load: 200 visitors submit the contact form at the same moment, through lighttpd running the
built program as CGI, to aiosmtpd.

    load_test.py --program BUILD/postlark --source-dir SRC [--artifacts DIR] CASE

`load`: the example without its LIMIT, all from 127.0.0.1. Every visitor must get the
success page with their own name; every message (the one to the owner and the automatic
reply) must arrive exactly once, with its exact body; the data file must hold one whole
record per visitor, none twice, none mixed with another.

`limit`: the example as it stands (five submissions an hour per remote address), the 200
visitors coming from 20 addresses, ten from each, which lighttpd's mod_extforward takes from
each request's X-Forwarded-For line. Exactly five per address get through, with everything
`load` asks of them; the other five get "Too many submissions" with status 429 and a
Retry-After, and nothing of theirs is sent or recorded. The state file keeps no address.
"""

import re
import sys
import threading
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Site, check, check_equal, main, program_page  # noqa: E402
from test_e2e import (DATE_AND_TIME, OWNER, SENDER, contact_body, contact_success_page,  # noqa: E402
                      reply_body)

VISITORS = 200
LIMIT = "<LIMIT>5 per hour</LIMIT>"
PER_ADDRESS = 5

# The remote addresses of the `limit` case, each as the spellings its visitors send in
# X-Forwarded-For, in turn. lighttpd hands the text on to REMOTE_ADDR as it came (letter
# case, leading zeros and all), so the main message shows the visitor's own spelling; the
# program counts the address, not the text: an IPv6 address by its /64, an IPv4-mapped one
# as its IPv4 address.
ADDRESSES = [
    ("192.0.2.1",), ("192.0.2.2",), ("192.0.2.3",), ("192.0.2.4",), ("192.0.2.5",),
    ("198.51.100.1",), ("198.51.100.2",), ("198.51.100.3",), ("198.51.100.4",),
    ("203.0.113.1",), ("203.0.113.2",), ("203.0.113.3",), ("203.0.113.4",),
    ("192.0.2.9", "::ffff:192.0.2.9"),
    ("2001:db8:0:1::7",), ("2001:db8:0:2::7",), ("2001:db8:0:3::7",),
    ("2001:DB8:0:4:0:0:0:7",),
    ("2001:db8:0:5::7", "2001:0db8:0000:0005:0000:0000:0000:0007"),
    ("2001:db8:ffff:1::7",),
]
TOO_MANY_PAGE = program_page(b"Too many submissions", b"Please try again later.")


def visitor(i):
    name = "Visitor %03d" % i
    email = "visitor%03d@example.org" % i
    # A textarea's lines arrive with CR LF; a line that begins with a dot must arrive whole.
    message = "Message number %03d\r\n.line %03d\r\nend of %03d" % (i, i, i)
    return name, email, message


def address_of(i):
    """The `limit` case's visitor i: the index of their address and the spelling they send."""
    group = i % len(ADDRESSES)
    spellings = ADDRESSES[group]
    return group, spellings[(i // len(ADDRESSES)) % len(spellings)]


def submit_all(site, headers_of=lambda i: None):
    """Every visitor's submission at the same moment, each from its own thread. Returns the
    (status, headers, body) of each and the time taken."""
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
            results[i] = site.post("/cgi-bin/postlark?contact.tpl", fields, headers=headers_of(i))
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

    events = sorted([(a, 1) for a, _ in spans] + [(b, -1) for _, b in spans])
    in_flight = peak = 0
    for _, step in events:
        in_flight += step
        peak = max(peak, in_flight)
    return results, elapsed, peak


def check_delivered(site, accepted, main_body_of):
    """Every message of the `accepted` visitors exactly once, one to the owner with the body
    `main_body_of(i)` and one reply to the address the visitor typed, and nobody else's;
    every record of theirs whole and exactly once, and nothing else in the data file.
    Returns the messages and the number of records."""
    mails = site.mails()
    main_bodies = {main_body_of(i).encode(): i for i in range(VISITORS)}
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
            check_equal(mail.body, reply_body().encode(), "reply to visitor %d" % i)
            reply_seen[i] += 1
    expected = [(i, 1) for i in sorted(accepted)]
    check_equal(sorted(main_seen.items()), expected, "messages per visitor")
    check_equal(sorted(reply_seen.items()), expected, "replies per visitor")
    check(all(n == 1 for n in message_ids.values()), "a Message-ID used twice")
    check_equal(len(mails), 2 * len(accepted), "messages received")

    data = site.data_file("contact-log.txt")
    check(data is not None, "the data file was not written")
    check(data.endswith(b"\r\n"), "the data file ends inside a record")
    records = Counter()
    for line in data[:-2].split(b"\r\n"):
        match = re.fullmatch(rb"contact;" + DATE_AND_TIME + rb";Visitor ([0-9]{3});visitor([0-9]{3})@example\.org",
                             line)
        check(match is not None and match.group(1) == match.group(2), "a broken record: %r" % line[:300])
        records[int(match.group(1))] += 1
    check_equal(sorted(records.items()), expected, "records per visitor")
    return mails, sum(records.values())


def case_load(args):
    with Site(args.program, args.source_dir, "load") as site:
        site.start_smtp()
        site.install_program()
        # 200 submissions from one address: the example's limit would refuse all but five.
        site.install_example("contact", **{LIMIT: ""})
        site.start_web()

        results, elapsed, peak = submit_all(site)

        # Every visitor gets the success page with their own name.
        for i, (status, headers, body) in enumerate(results):
            name, email, _ = visitor(i)
            site.check_page(status, headers, body, contact_success_page(name, email), "visitor %d" % i)

        mails, records = check_delivered(site, range(VISITORS), lambda i: contact_body(*visitor(i)))
        print("load: %d submissions at once in %.1f s (at most %d in flight): %d success pages, "
              "%d messages, %d records" % (VISITORS, elapsed, peak, len(results), len(mails), records))


def case_limit(args):
    with Site(args.program, args.source_dir, "limit") as site:
        site.start_smtp()
        site.install_program()
        site.install_example("contact")
        template = (site.cgi_bin / "contact.tpl").read_text()
        check(LIMIT in template and "<STATEFILE>%s/contact-state</STATEFILE>" % site.data in template,
              "examples/contact.tpl has no %s with its state file in the data folder" % LIMIT)
        # The request's own X-Forwarded-For becomes REMOTE_ADDR; the test itself is the proxy.
        site.start_web(modules=["mod_extforward"],
                       config=['extforward.forwarder = ( "127.0.0.1" => "trust" )',
                               'extforward.headers = ( "X-Forwarded-For" )'])

        results, elapsed, peak = submit_all(site, lambda i: {"X-Forwarded-For": address_of(i)[1]})

        # Each visitor gets either the success page with their own name or the limit's page.
        accepted, limited = [], []
        for i, (status, headers, body) in enumerate(results):
            name, email, _ = visitor(i)
            what = "visitor %d from %s" % (i, address_of(i)[1])
            if status == 200:
                site.check_page(status, headers, body, contact_success_page(name, email), what)
                accepted.append(i)
            else:
                site.check_page(status, headers, body, TOO_MANY_PAGE, what, 429)
                retry = headers.get("retry-after")
                check(retry is not None and re.fullmatch(r"[0-9]+", retry) and 1 <= int(retry) <= 3600,
                      "%s: Retry-After %r, expected whole seconds within the hour" % (what, retry))
                limited.append(i)
        per_address = Counter(address_of(i)[0] for i in accepted)
        check_equal(sorted(per_address.items()), [(a, PER_ADDRESS) for a in range(len(ADDRESSES))],
                    "success pages per remote address")
        check_equal(len(accepted), len(ADDRESSES) * PER_ADDRESS, "success pages")
        check_equal(len(limited), VISITORS - len(ADDRESSES) * PER_ADDRESS, "pages of status 429")

        # The main message names the address as lighttpd put it into REMOTE_ADDR.
        def main_body(i):
            body = contact_body(*visitor(i))
            return body.replace("\r\nSent from: 127.0.0.1\r\n", "\r\nSent from: %s\r\n" % address_of(i)[1])
        mails, records = check_delivered(site, accepted, main_body)
        address_for = {s: a for a, spellings in enumerate(ADDRESSES) for s in spellings}
        sent_from = Counter()
        for mail in mails:
            if mail.envelope["rcpt_tos"] == [OWNER]:
                match = re.search(rb"\r\nSent from: ([^\r\n]*)\r\n", mail.body)
                check(match is not None and match.group(1).decode() in address_for,
                      "a message to the owner from an unknown address: %r" % mail.body[:300])
                sent_from[address_for[match.group(1).decode()]] += 1
        check_equal(sorted(sent_from.items()), [(a, PER_ADDRESS) for a in range(len(ADDRESSES))],
                    "messages to the owner per remote address")

        # The state file is the fixed size and holds keyed hashes, never an address.
        state_path = site.data / "contact-state"
        check(state_path.exists(), "the state file was not written")
        state = state_path.read_bytes()
        check_equal(len(state), 1048576, "size of the state file")
        for text in [s for spellings in ADDRESSES for s in spellings] + [visitor(i)[1] for i in range(VISITORS)]:
            check(text.encode() not in state and text.lower().encode() not in state,
                  "the state file holds %r" % text)

        print("limit: %d submissions at once from %d addresses in %.1f s (at most %d in flight): "
              "%d success pages, %d refused, %d messages, %d records"
              % (VISITORS, len(ADDRESSES), elapsed, peak, len(accepted), len(limited), len(mails), records))


if __name__ == "__main__":
    sys.exit(main({"load": case_load, "limit": case_limit}))
