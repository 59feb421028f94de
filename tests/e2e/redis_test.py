"""Several web servers, one count: two lighttpd, each with its own program folder (cgi-bin)
and its copy of examples/contact.tpl whose STATESERVER names one private redis-server.

    redis_test.py --program BUILD/postlark --source-dir SRC CASE

`two_servers`: 200 visitors at the same moment from 20 remote addresses (X-Forwarded-For
through mod_extforward), each address's ten visitors split over both web servers, under
the example's "5 per hour". Exactly five per address get through in all, the rest get 429;
the visitors share 30 mailboxes, and each mailbox with an accepted submission gets exactly
one automatic reply in all. Redis holds no address and no mailbox.

`redis_stopped`: visitors keep submitting while Redis is stopped in the middle. Every
request gets a page and a log line: the success page with its message, or "Mail error"
with state_error= and nothing sent; every request begun after Redis has ended fails.
"""

import re
import subprocess
import sys
import threading
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Failure, Site, check, check_equal, main, program_page, require_program, with_style_named  # noqa: E402
from load_test import ADDRESSES, TOO_MANY_PAGE, address_of  # noqa: E402
from test_e2e import OWNER, contact_success_page, postlark_log_lines, reply_body  # noqa: E402

VISITORS = 200
MAILBOXES = 30
PER_ADDRESS = 5
STATE_FILE = "<STATEFILE>/var/lib/postlark/contact-state</STATEFILE>"
STATE_FAILURE_PAGE = program_page(b"Mail error",
                                  b"The state server named in the &lt;stateserver&gt; section cannot be used")


def visitor(i):
    name = "Visitor %03d" % i
    email = "box%02d@example.org" % (i % MAILBOXES)
    message = "Message number %03d" % i
    return name, email, message


def start_redis(site):
    """A private redis-server on a free loopback port, nothing kept on disk; its process is
    the site's, stopped by its PID. Returns (port, process)."""
    redis = require_program("redis-server")

    def command(port):
        return [redis, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                "--dir", str(site.root), "--daemonize", "no"]
    port = site.start_server("redis", command)
    return port, site.processes[-1]


def redis_cli(port, *args):
    cli = require_program("redis-cli")
    done = subprocess.run([cli, "-h", "127.0.0.1", "-p", str(port), "--raw"] + list(args),
                          capture_output=True, timeout=30)
    check(done.returncode == 0, "redis-cli %r: %r" % (args, done.stderr))
    return done.stdout


def web_site(program, source_dir, name, smtp_port, redis_port, **replacements):
    site = Site(program, source_dir, name)
    site.smtp_port = smtp_port
    site.install_program()
    site.install_example("contact", **{STATE_FILE: "<STATESERVER>redis://127.0.0.1:%d</STATESERVER>" % redis_port},
                         **replacements)
    site.start_web(modules=["mod_extforward"],
                   config=['extforward.forwarder = ( "127.0.0.1" => "trust" )',
                           'extforward.headers = ( "X-Forwarded-For" )'])
    return site


def post(site, i, spelling):
    name, email, message = visitor(i)
    fields = [("recipient", OWNER), ("name", name), ("email", email), ("message", message)]
    return site.post("/cgi-bin/postlark?contact.tpl", fields, headers={"X-Forwarded-For": spelling})


def case_two_servers(args):
    with Site(args.program, args.source_dir, "redis-shared") as shared:
        smtp_port = shared.start_smtp()
        redis_port, _ = start_redis(shared)
        with web_site(args.program, args.source_dir, "redis-a", smtp_port, redis_port) as a, \
                web_site(args.program, args.source_dir, "redis-b", smtp_port, redis_port) as b:
            results = [None] * VISITORS
            errors = []
            start = threading.Barrier(VISITORS)

            def submit(i):
                # Each address's visitors alternate between the two web servers.
                site = (a, b)[(i // len(ADDRESSES)) % 2]
                try:
                    start.wait(timeout=60)
                    results[i] = post(site, i, address_of(i)[1])
                except Exception as error:
                    errors.append("visitor %d: %r" % (i, error))

            threads = [threading.Thread(target=submit, args=(i,)) for i in range(VISITORS)]
            began = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=300)
            elapsed = time.monotonic() - began
            check(not errors, "%d submissions failed: %s" % (len(errors), "; ".join(errors[:5])))

            accepted = []
            for i, (status, headers, body) in enumerate(results):
                name, email, _ = visitor(i)
                what = "visitor %d from %s" % (i, address_of(i)[1])
                if status == 200:
                    a.check_page(status, headers, body, contact_success_page(name, email), what)
                    accepted.append(i)
                else:
                    a.check_page(status, headers, body, TOO_MANY_PAGE, what, 429)
            per_address = Counter(address_of(i)[0] for i in accepted)
            check_equal(sorted(per_address.items()), [(g, PER_ADDRESS) for g in range(len(ADDRESSES))],
                        "success pages per remote address over both web servers")
            by_server = Counter((i // len(ADDRESSES)) % 2 for i in accepted)
            check(by_server[0] > 0 and by_server[1] > 0, "both web servers accepted some: %r" % by_server)

            # One message to the owner per accepted visitor; one reply per mailbox in all.
            mails = shared.mails()
            main_seen, reply_seen = Counter(), Counter()
            names = {visitor(i)[0]: i for i in range(VISITORS)}
            for mail in mails:
                if mail.envelope["rcpt_tos"] == [OWNER]:
                    match = re.search(rb"Visitor ([0-9]{3})", mail.body)
                    check(match is not None, "a message to the owner of nobody: %r" % mail.body[:200])
                    main_seen[names[match.group(0).decode()]] += 1
                else:
                    check_equal(mail.body, reply_body().encode(), "a reply")
                    reply_seen[mail.envelope["rcpt_tos"][0]] += 1
            check_equal(sorted(main_seen.items()), [(i, 1) for i in sorted(accepted)], "messages to the owner")
            boxes = sorted({visitor(i)[1] for i in accepted})
            check_equal(sorted(reply_seen.items()), [(box, 1) for box in boxes], "replies per mailbox in all")

            # Redis keeps keyed hashes only.
            stored = redis_cli(redis_port, "KEYS", "*")
            for key in stored.split():
                stored += redis_cli(redis_port, "DUMP", key.decode())
            for text in [s for spellings in ADDRESSES for s in spellings] + [visitor(i)[1] for i in range(MAILBOXES)]:
                check(text.encode() not in stored and text.lower().encode() not in stored, "Redis holds %r" % text)
            check(not (a.data / "contact-state").exists() and not (b.data / "contact-state").exists(),
                  "a state file was written")
            print("two_servers: %d submissions at once over 2 web servers in %.1f s: %d accepted (%d and %d), "
                  "%d replies to %d mailboxes" % (VISITORS, elapsed, len(accepted), by_server[0], by_server[1],
                                                  sum(reply_seen.values()), len(boxes)))


def case_redis_stopped(args):
    with Site(args.program, args.source_dir, "redis-stopped") as shared:
        smtp_port = shared.start_smtp()
        redis_port, redis = start_redis(shared)
        with web_site(args.program, args.source_dir, "redis-web", smtp_port, redis_port,
                      **{"<LIMIT>5 per hour</LIMIT>": ""}) as site:
            outcomes = []  # (began, status, body, visitor)
            lock = threading.Lock()
            finished = threading.Event()
            stopped = {}
            counter = iter(range(1000000))

            def submit():
                while not finished.is_set():
                    with lock:
                        i = next(counter)
                    began = time.monotonic()
                    status, _, body = post(site, i, "192.0.2.%d" % (1 + i % 200))
                    with lock:
                        outcomes.append((began, status, body, i))

            def wait_for(count, what):
                # However slow the program is (under valgrind a request takes seconds).
                deadline = time.monotonic() + 180
                while time.monotonic() < deadline:
                    with lock:
                        if count() >= 16:
                            return
                    time.sleep(0.05)
                raise Failure("fewer than 16 requests %s within 180 s" % what)

            threads = [threading.Thread(target=submit) for _ in range(8)]
            for t in threads:
                t.start()
            try:
                wait_for(lambda: sum(1 for o in outcomes if o[1] == 200), "sent before the stop")
                redis.terminate()
                redis.wait(timeout=30)
                stopped["at"] = time.monotonic()
                wait_for(lambda: sum(1 for o in outcomes if o[0] > stopped["at"]), "answered after the stop")
            finally:
                finished.set()
                for t in threads:
                    t.join(timeout=180)

            sent = [o for o in outcomes if o[1] == 200]
            failed = [o for o in outcomes if o[1] != 200]
            after = [o for o in outcomes if o[0] > stopped["at"]]
            check(len(sent) > 0 and len(after) > 0, "requests before and after the stop: %d sent, %d after"
                  % (len(sent), len(after)))
            for began, status, body, i in outcomes:
                if status == 200:
                    check_equal(body, contact_success_page(*visitor(i)[:2]), "visitor %d" % i)
                else:
                    check_equal((status, with_style_named(body)), (500, STATE_FAILURE_PAGE), "visitor %d" % i)
            for began, status, body, i in after:
                check_equal(status, 500, "visitor %d, begun after Redis had stopped" % i)
            # Nothing is lost silently: each request has its log line, each failure its reason.
            lines = postlark_log_lines(site, len(outcomes))
            check_equal(len(lines), len(outcomes), "log lines")
            check_equal(sum("state_error=" in line for line in lines), len(failed), "log lines with state_error")
            mains = [m for m in shared.mails() if m.envelope["rcpt_tos"] == [OWNER]]
            check_equal(len(mains), len(sent), "messages to the owner")
            print("redis_stopped: %d requests, %d sent, %d failed (%d begun after Redis had stopped)"
                  % (len(outcomes), len(sent), len(failed), len(after)))


if __name__ == "__main__":
    sys.exit(main({"two_servers": case_two_servers, "redis_stopped": case_redis_stopped}))
