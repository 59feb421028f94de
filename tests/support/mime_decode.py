#!/usr/bin/python3
"""Decodes message texts with Python's standard `email` package, for the MIME tests.

Usage: mime_decode.py FILE...  For each FILE (one message text) it prints a block of lines
"key=value", bytes as hex, ending with "end":
  file=FILE
  charset=the Content-Type charset    cte=the Content-Transfer-Encoding
  subject=the Subject's bytes, decoded by email.header.decode_header (compat32)
  body=the body's bytes, decoded by get_payload(decode=True) (compat32)
  text_subject= / text_body= what policy.default decodes to text, encoded back in the charset
                (or "error:" and the reason when that charset cannot be used)
  defects=the names of the defects the default policy found, separated by commas
"""

import email
import email.policy
import sys
from email.header import decode_header


def header_bytes(value):
    parts = []
    for chunk, _charset in decode_header(value):
        if isinstance(chunk, str):
            chunk = chunk.encode("ascii", "surrogateescape")
        parts.append(chunk)
    return b"".join(parts)


def text_back(make_text, charset):
    try:
        return make_text().encode(charset).hex()
    except (LookupError, UnicodeError) as e:
        return "error:" + type(e).__name__


def decode(path):
    with open(path, "rb") as f:
        raw = f.read()
    old = email.message_from_bytes(raw, policy=email.policy.compat32)
    new = email.message_from_bytes(raw, policy=email.policy.default)
    charset = new.get_content_charset() or ""
    subject = new["subject"]
    defects = [type(d).__name__ for d in new.defects]
    if subject is not None:
        defects += [type(d).__name__ for d in subject.defects]
    print("file=" + path)
    print("charset=" + charset)
    print("cte=" + (old["Content-Transfer-Encoding"] or ""))
    print("subject=" + header_bytes(old["Subject"] or "").hex())
    print("body=" + old.get_payload(decode=True).hex())
    print("text_subject=" + text_back(lambda: str(subject or ""), charset))
    print("text_body=" + text_back(lambda: new.get_content(), charset))
    print("defects=" + ",".join(defects))
    print("end")


def main():
    for path in sys.argv[1:]:
        decode(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
