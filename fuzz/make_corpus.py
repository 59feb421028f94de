#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ from the templates
of examples/ and tests/data/ and from the edge cases the program is known to meet. Run it
again when fixtures change; every seed is a plain file named after what it holds.

    fuzz/make_corpus.py [SOURCE_DIR]
"""

import hashlib
import random
import re
import struct
import sys
import urllib.parse
from pathlib import Path

SOURCE = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
CORPUS = SOURCE / "fuzz" / "corpus"

CHUNK = b"\xff"       # smtp_reply: ends a chunk; two in a row: the server closes
REPEAT = b"\xfe"      # smtp_reply: the chunk before it, this many times more


def templates():
    found = []
    for folder in ("examples", "tests/data"):
        for path in sorted((SOURCE / folder).rglob("*.tpl")):
            found.append((path.stem, path.read_bytes()))
    return found


def declared_names(template):
    section = re.search(rb"(?is)<FORMDATA>(.*?)</FORMDATA>", template)
    return re.findall(rb'(?i)NAME="([^"]*)"', section.group(1)) if section else []


def form_for(template, value):
    """A body that gives every declared field `value` (the recipient fields the listed address)."""
    listed = re.search(rb"(?is)<RECIPIENTS>(.*?)</RECIPIENTS>", template)
    address = listed.group(1).split()[0] if listed and listed.group(1).split() else b"owner@example.com"
    pairs = []
    for name in declared_names(template):
        decl = re.search(rb'(?i)<NAME="' + re.escape(name) + rb'"[^>]*>', template).group(0).upper()
        if b"SENDTO" in decl:
            pairs.append((name, address))
        elif b"EMAIL" in decl:
            pairs.append((name, b"Visitor@Example.org"))
        elif b"INT" in decl:
            pairs.append((name, b"12"))
        else:
            pairs.append((name, value))
    return urllib.parse.urlencode(pairs).encode("ascii")


FORM_BODIES = [
    b"a+b%21", b"%41%42", b"%4a", b"%4A", b"%2B", b"%25", b"%G1", b"%1", b"x%", b"CITY=Rome",
    b"username=ann&name=bob", b"note=my+city%3Dparis&city=rome", b"a=1&a=2", b"name=&x=1", b"x=1",
    b"name=Ann%00&email=a@b.c", b"name=A\x00nn&x=1", b"name=Zo%C3%AB&message=Line+one%0D%0ALine+two",
    b"name=Ann\r\nBcc: x@y.z&x=1", b"&&&=&=&", b"name=a%26b%3Dc&b=2", b"text=%1a%1A\x1aafter",
]

SMTP_REPLIES = {
    "dialogue": CHUNK.join([b"220 peer.test ESMTP\r\n", b"250 peer.test\r\n", b"250 2.1.0 Ok\r\n",
                            b"250 2.1.5 Ok\r\n", b"354 End data with <CR><LF>.<CR><LF>\r\n",
                            b"250 2.0.0 Ok: queued\r\n", b"221 2.0.0 Bye\r\n"]),
    "greeting_in_chunks": CHUNK.join([b"220 rea", b"dy\r\n", b"250 ok\r\n"]),
    "multiline_one_chunk": b"220-first\r\n220-second\r\n220 last\r\n250 ok\r\n",
    "multiline_chunks": CHUNK.join([b"250-a\r\n", b"250-b\r", b"\n250 c", b"\r\n"]),
    "replies_in_one_chunk": b"220 hi\r\n250 a\r\n250 b\r\n354 go\r\n",
    "lf_only": b"220 hi\n250 ok\n\n-250 x\r\n",
    "no_line_end": b"220 never ends",
    "garbage": b"\x00\x01hello\r\n???\r\n9999999999999999999 x\r\n",
    "closes_early": b"220 hi\r\n" + CHUNK + CHUNK + b"250 never\r\n",
    "endless_continuation": b"220-more\r\n" + REPEAT + b"\xff" + REPEAT + b"\xff" + REPEAT + b"\x40",
    "megabyte_line": b"220 " + b"x" * 400 + REPEAT + b"\xff" + REPEAT + b"\xff",
    "code_421": CHUNK.join([b"220 hi\r\n", b"421 4.3.0 closing\r\n"]),
    "code_only": b"250\r\n354\r\n",
}

WIRE_TEXTS = [
    b"", b"a\n.\nb", b".x", b"a\n.\n.\nb", b".\nfirst", b"last\n.", b"a\r\nb", b"a\rb", b"\n", b".",
    b"\n.\n", b"\n.\r\n", b"\r.\r", b"\r\n.\r", b"x\r\n.\r\nMAIL FROM:<e@evil.test>\r\n",
    b"..\n...\n.NET", b"x" * 998, b"x" * 999, b"." + b"x" * 997, b"Zo\xc3\xab \xe2\x82\xac", b"caf\xe9",
    b"=?utf-8?B?x?=", b"trailing \nblank\t\n", b"\xed\xa0\x80 surrogate", b"a=b\r\n=\r\n",
]

# answer: one input for json_string, plain_text and accepts_json alike.
ANSWER_TEXTS = [
    b"", b"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80", b"\xff", b"a\x80b", b"\xc0\xaf", b"\xed\xa0\x80",
    b"\xf4\x90\x80\x80", b"ok\xe2\x82", b"caf\xe9", b"a\r\nb\x01\x7f\x00", b'say "hi" C:\\dir\\',
    b"<ul><li>a &lt;b&gt;<li>c &amp; d</ul>", b"&#233;&#xE9;&#0;&#xD800;&#x110000;&#12345678;&#;",
    b"a  \r\n b&nbsp;&nbsp;c", b"x < y", b"x > y < z", b"&foo; &amp &amp;lt;", b"&quot;&#39;&apos;&#32;&#9;",
    b"<H1>Error</H1>\n<P>Fill in <B>email</B>.", b"application/json", b"text/html, application/json",
    b"application/json, text/html", b"Application/JSON;q=0.9, */*", b"*/*", b"text/html",
    b"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", b" application/json ; charset=utf-8 ,",
]


# The state file (guard/state_file.h): the header's 48 bytes, then one bucket's slots, then
# the four bytes by which state_fuzz moves its clock (from 1750000000; none: no move).
STATE_TIME = 1750000000
BUCKET_SLOTS = 256
BUCKETS = 255
MASK = (1 << 64) - 1


def siphash24(key, data):
    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & MASK

    k0, k1 = struct.unpack("<QQ", key)
    v = [0x736F6D6570736575 ^ k0, 0x646F72616E646F6D ^ k1, 0x6C7967656E657261 ^ k0, 0x7465646279746573 ^ k1]

    def rounds(n):
        for _ in range(n):
            v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
            v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16) ^ v[2]
            v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21) ^ v[0]
            v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)

    whole = len(data) // 8 * 8
    blocks = [struct.unpack_from("<Q", data, i)[0] for i in range(0, whole, 8)]
    blocks.append(int.from_bytes(data[whole:], "little") | (len(data) & 0xFF) << 56)
    for m in blocks:
        v[3] ^= m
        rounds(2)
        v[0] ^= m
    v[2] ^= 0xFF
    rounds(4)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def state_header(key=bytes(range(16)), version=1, slot_size=16, slots=BUCKET_SLOTS, buckets=BUCKETS, check=None):
    checked = b"PLKSTATE" + struct.pack("<IIII", version, slot_size, slots, buckets) + key
    if check is None:
        check = siphash24(bytes(16), checked)
    return checked + struct.pack("<Q", check)


def state_slots(entries):
    return b"".join(struct.pack("<Qq", h, t) for h, t in entries)


def clock(offset):
    return struct.pack("<i", offset)


def state_seeds():
    rng = random.Random(11)
    live = [(rng.getrandbits(64) | 1, STATE_TIME - rng.randrange(3600)) for _ in range(12)]
    mixed = live[:4] + [(0, 0), (rng.getrandbits(64), STATE_TIME - 86400), (rng.getrandbits(64), STATE_TIME + 86399),
                        (rng.getrandbits(64), -(1 << 63)), (MASK, (1 << 63) - 1)] + live[4:8]
    full = [(rng.getrandbits(64) | 1, STATE_TIME - rng.randrange(3600)) for _ in range(BUCKET_SLOTS)]
    good = state_header()
    return {
        "fresh": good,
        "fresh_clock": good + bytes(16 * BUCKET_SLOTS) + clock(0),
        "live": good + state_slots(live),
        "mixed": good + state_slots(mixed),
        "mixed_next_day": good + state_slots(mixed + [(0, 0)] * (BUCKET_SLOTS - len(mixed))) + clock(86400),
        "slots_cut_short": good + state_slots(mixed)[:100],
        "full_bucket": good + state_slots(full) + clock(0),
        "header_truncated": good[:40],
        "magic_only": b"PLKSTATE",
        "future_version": state_header(version=2) + bytes(16),
        "old_version": state_header(version=0),
        "check_damaged": state_header(check=0) + bytes(16),
        "slot_size": state_header(slot_size=32),
        "bucket_slots": state_header(slots=BUCKET_SLOTS - 1),
        "buckets": state_header(buckets=BUCKETS + 1),
        "garbage": bytes(rng.getrandbits(8) for _ in range(200)),
        "garbage_magic": b"PLKSTATE" + bytes(rng.getrandbits(8) for _ in range(120)),
    }


REMOTES = [
    b"192.0.2.1", b"127.0.0.1", b"0.0.0.0", b"255.255.255.255", b"256.0.0.1", b"1.2.3", b"1.2.3.4.5",
    b"01.2.3.4", b"1..2.3", b"::", b"::1", b"2001:db8::1", b"2001:DB8:0:0:8:800:200C:417A",
    b"::ffff:192.0.2.1", b"::FFFF:c000:0201", b"fe80::1%eth0", b"fe80::1%", b"1:2:3:4:5:6:7:8",
    b"1::2:3.4.5.6", b"1:2:3:4:5:6:1.2.3.4", b"1:2:3:4:5:6:7::", b"::2:3:4:5:6:7:8", b"1:2:3:4:5:6:7:8::",
    b"1:::2", b":1::2", b"1:2", b"12345::", b"[::1]", b"::1.2.3.4", b"", b"unknown", b"unix:",
    b"192.0.2.1, 10.0.0.1", b"\x00\xff::1",
]

# mailbox: reply addresses in the spellings that the throttle keys as one mailbox, and those
# it keeps apart.
MAILBOXES = [
    b"victim@example.org", b"VICTIM+1@Example.ORG", b"victim@example.org.", b"victim@example.org...",
    b'"victim"@example.org', b'"vic\\tim+x"@example.org', b'"victim"+1@example.org', b'"vic tim"@example.org',
    b'"victim\\"@example.org', b'""@example.org', b'"a@b"@example.org', b"+@.", b"victim@[192.0.2.1]",
    b"victim%example.org@example.net", b"a!b@example.org", b"no address", b"", b"\"", b"@", b"a@b@c+d@e.",
    b'"v\xc3\xafctim"@example.org',
]


# multipart: the first byte is a boundary's length (0: a browser's boundary; its high bit: lone LF
# line ends), the bytes after it
# its characters (indexes into MULTIPART_BOUNDARY_CHARS); then, cut at each 0xff, a preamble,
# per part its name, a piece of flags (multipart_fuzz.cpp) and file name, and its value, then
# an epilogue. The first line is also read as a content type and the whole input as a body
# under the boundary "b0und": the raw bodies are seeds for those readings.
MULTIPART_BOUNDARY_CHARS = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=? "
FIELD, FILE, ISO_NAME, BOTH_NAMES = 0, 1, 2, 3
TYPE, LOWER, PADDING, SWAP, EXTRA, TOKEN = 0x04, 0x08, 0x10, 0x20, 0x40, 0x80


def multipart_model(boundary, parts, preamble=b"", epilogue=None):
    if boundary is None:
        out = b"\0"
    else:
        out = bytes([len(boundary)]) + bytes(MULTIPART_BOUNDARY_CHARS.index(c) for c in boundary)
    out += preamble
    for name, flags, filename, value in parts:
        out += b"\xff" + name + b"\xff" + bytes([flags]) + filename + b"\xff" + value
    if epilogue is not None:
        out += b"\xff" + epilogue
    return out


def multipart_body(parts, boundary=b"b0und", eol=b"\r\n"):
    out = b""
    for headers, value in parts:
        out += b"--" + boundary + eol + b"".join(h + eol for h in headers) + eol + value + eol
    return out + b"--" + boundary + b"--" + eol


def disposition(params):
    return b"Content-Disposition: form-data; " + params


def multipart_seeds():
    seeds = {
        "model_fields": multipart_model(b"b0und", [(b"name", 0, b"", b"Ann"),
                                                   (b"message", 0, b"", b"Line one\r\nLine two")]),
        "model_browser_files": multipart_model(None, [(b"title", 0, b"", b"x"),
                                                      (b"files", FILE | TYPE, b"a.jpg", b"\xd8\xe0"),
                                                      (b"files", FILE | TYPE, b"b.png", b"\x89PNG\r\n\x1a\n\0")]),
        "model_empty_file": multipart_model(b"b0und", [(b"upload", FILE | TYPE, b"", b"")]),
        "model_names": multipart_model(b"a b'()+_,-./:=?", [(b'say "hi"\\', FILE, b"C:\\dir\\a.txt", b"v"),
                                                             (b"line\r\nbreak", BOTH_NAMES | SWAP, b"Zo\xeb.txt", b""),
                                                             (b"token", TOKEN | LOWER | EXTRA, b"", b"t")]),
        "model_iso_name": multipart_model(b"xyz", [(b"f", ISO_NAME | PADDING, b"caf\xe9", b"data")]),
        "model_near_misses": multipart_model(b"b0und",
                                             [(b"f", FILE, b"x", b"--b0und\r\n--b0und--\n--b0und \r\nx--b0und\r\n")],
                                             preamble=b"--b0und\r\npreamble", epilogue=b"--b0und\r\nlate"),
        "model_long_line": multipart_model(b"b0und", [(b"n" * 990, FILE, b"f" * 20, b"v")]),
        "model_no_parts": multipart_model(b"b0und", [], preamble=b"only a preamble"),
    }
    raw = {
        "raw_chrome": multipart_body([([disposition(b'name="name"')], b"Ann"),
                                      ([disposition(b'name="f"; filename="a.txt"'), b"Content-Type: text/plain"],
                                       b"x\r\ny")]),
        "raw_lf": multipart_body([([disposition(b'name="a"')], b"first\nline")], eol=b"\n"),
        "raw_padding_preamble": (b"preamble\r\n--b0und \t\r\n" + disposition(b'name="a"') +
                                 b"\r\n\r\nx\r\n--b0und--  \r\nepilogue"),
        "raw_ext_filename": multipart_body([
            ([disposition(b"name=\"f\"; filename=\"EUR.txt\"; filename*=UTF-8''%e2%82%ac.txt")], b"x"),
            ([disposition(b"name=f; FILENAME*=iso-8859-1'fr'caf%E9")], b"y")]),
        "raw_nested": multipart_body([([disposition(b'name="a"'), b"Content-Type: multipart/mixed; boundary=in"],
                                       b"--in\r\n\r\n--in--")]),
        "raw_folded": multipart_body([([b"Content-Disposition: form-data;", b' name="a"'], b"x")]),
        "raw_twice": multipart_body([([disposition(b'name="a"; NAME="b"')], b"x")]),
        "raw_no_close": b"--b0und\r\n" + disposition(b'name="a"') + b"\r\n\r\nx\r\n--b0und-",
        "raw_long_header": multipart_body([([disposition(b'name="a"; filename="' + b"x" * 1001 + b'"')], b"x")]),
    }
    for name, body in list(raw.items()):
        raw[name + "_typed"] = b"multipart/form-data; boundary=b0und\n" + body
    raw["raw_quoted_type"] = (b'Multipart/Form-Data; BOUNDARY="a b"\n--a b\r\n' + disposition(b'name="a"') +
                              b"\r\n\r\nx\r\n--a b--\r\n")
    seeds.update(raw)
    return seeds


STATE_SERVERS = [
    b"redis://127.0.0.1:6379/0", b" REDIS://state.example.com/12 \n", b"redis://h:65535/9999", b"redis://h:/",
    b"redis://:pw@[::1]:0/x", b"rediss://h", b"redis://0177.0.0.1:1", b"redis://h:6379/1?x=y",
]

# redis_reply: the first byte chooses the size of the pieces fed (1 + byte % 64).
REDIS_REPLIES = {
    "mixed": b"\x07+OK\r\n:-42\r\n$-1\r\n*2\r\n$3\r\nabc\r\n*1\r\n:1\r\n",
    "admission": b"\x01*4\r\n:0\r\n:0\r\n:1\r\n:0\r\n",
    "limited": b"\x3f*2\r\n:1\r\n:1800000000\r\n",
    "key": b"\x20-ERR unknown command\r\n$16\r\n0123456789abcdef\r\n",
    "nested": b"\x02*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n",
    "huge_array": b"\x05*1000000000\r\n",
    "long_string": b"\x3f$70000\r\n" + b"x" * 1000,
    "no_protocol": b"\x10HTTP/1.1 400 Bad Request\r\n\r\n",
}


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    safe = re.sub(r"[^A-Za-z0-9_.-]", "_", name)[:60]
    (folder / ("%s-%s" % (safe, hashlib.sha1(data).hexdigest()[:8]))).write_bytes(data)


def main():
    for target in ("form", "template", "smtp_reply", "wire_text", "state", "remote", "answer", "multipart", "mailbox",
                   "state_server", "redis_reply"):
        folder = CORPUS / target
        if folder.exists():
            for old in folder.iterdir():
                old.unlink()
    for i, body in enumerate(FORM_BODIES):
        write("form", "edge%02d" % i, body)
    for stem, template in templates():
        write("template", stem + "_alone", template)
        for label, value in (("valid", b"Ann"), ("markup", b"<b>A&n</b> $name$"), ("lines", b"a\r\n.\r\nb")):
            body = form_for(template, value)
            write("template", "%s_%s" % (stem, label), template + b"\0" + body)
            write("form", "%s_%s" % (stem, label), body)
        write("template", stem + "_empty_form", template + b"\0")
        write("template", stem + "_debug", template + b"\0" + form_for(template, b"Ann") + b"&debug=1")
        for section in re.findall(rb"(?is)<(?:MSGBODY|RMSGBODY)>(.*?)</(?:MSGBODY|RMSGBODY)>", template):
            write("wire_text", stem + "_body", section)
        for section in re.findall(rb"(?is)<ERRTEMPLATE>(.*?)</ERRTEMPLATE>", template):
            write("answer", stem + "_error_page", section)
    for name, data in SMTP_REPLIES.items():
        write("smtp_reply", name, data)
    for i, text in enumerate(WIRE_TEXTS):
        write("wire_text", "edge%02d" % i, text)
    for name, data in state_seeds().items():
        write("state", name, data)
    for i, text in enumerate(ANSWER_TEXTS):
        write("answer", "edge%02d" % i, text)
    for remote in REMOTES:
        write("remote", remote.decode("latin-1") or "empty", remote)
    for name, data in multipart_seeds().items():
        write("multipart", name, data)
    for i, address in enumerate(MAILBOXES):
        write("mailbox", "edge%02d" % i, address)
    for i, text in enumerate(STATE_SERVERS):
        write("state_server", "edge%02d" % i, text)
    for name, data in REDIS_REPLIES.items():
        write("redis_reply", name, data)


if __name__ == "__main__":
    main()
