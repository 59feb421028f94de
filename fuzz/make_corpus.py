#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ from the templates
of examples/ and tests/data/ and from the edge cases the program is known to meet. Run it
again when fixtures change; every seed is a plain file named after what it holds.

    fuzz/make_corpus.py [SOURCE_DIR]
"""

import hashlib
import re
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


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    safe = re.sub(r"[^A-Za-z0-9_.-]", "_", name)[:60]
    (folder / ("%s-%s" % (safe, hashlib.sha1(data).hexdigest()[:8]))).write_bytes(data)


def main():
    for target in ("form", "template", "smtp_reply", "wire_text"):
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
    for name, data in SMTP_REPLIES.items():
        write("smtp_reply", name, data)
    for i, text in enumerate(WIRE_TEXTS):
        write("wire_text", "edge%02d" % i, text)


if __name__ == "__main__":
    main()
