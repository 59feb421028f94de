#!/usr/bin/python3
"""Writes the benchmark's templates and form bodies.

cases.py BASE_TEMPLATE SMTP_ADDRESS TEMPLATE_DIR BODY_DIR [TLS_EC_ADDRESS TLS_RSA_ADDRESS]

From the base template (bench/templates/request.tpl) it makes every variant that run.sh
measures, and lists them in BODY_DIR/cases.tsv (group, x, template, body file, size):
  request          the complete request
  body   x=bytes   the same template, the body padded from 1 KiB to 1 MiB
  fields x=count   templates of 10 to 1,000 declared fields, the form holding every one
  target x=bytes   200 declared fields against a body of exactly 1 MiB
  text   x=chars  MSGBODY, RMSGBODY, SUCCEEDMSG and DFILEFORMAT each substituted to x characters
  hostile x=fields templates of 24 to 1,000 extra fields whose names all differ in length,
                   against 1 MiB of distinct fifteen-letter names each followed by '=' (one text
                   of every declared length to look up at every '='), the form's fields behind it
  tls    x=0       the complete request to the TLS sinks: in plain SMTP to the ECDSA sink
                   (tls-plain), and over STARTTLS with AUTH to the ECDSA and the RSA sink
                   (tls-ec, tls-rsa), the login and the CA from files beside the template
  limit  x=0       the complete request with a submission limit (the highest LIMIT, so that
                   no run is held back) counted in the state file limit-state.dat beside the
                   template; its automatic reply goes through the reply throttle
  upload x=bytes   the complete request posted as multipart/form-data with one file of 10 MiB
                   (random bytes named cv.pdf) in a FILE field, mailed as an attachment of the
                   main message; the template's MAXUPLOAD is 12M
Every variant leads to the success page (it holds "BENCH-OK"); run.sh checks that. A body
that is not URL-encoded has its Content-Type in a file beside it: BODY.type.
"""
import os
import random
import re
import sys
import urllib.parse

MAX_BODY = 1048576
MAX_TEXT_CHARS = 15359

NAME = "Ada Lovelace"
EMAIL = "ada@x.test"
BASE_FIELDS = [
    ("to1", "a%40x.test"),
    ("to2", "b%40x.test"),
    ("name", "Ada+Lovelace"),
    ("email", "ada%40x.test"),
    ("message", "The+analytical+engine+weaves+algebraic+patterns%0D%0Ajust+as+the+Jacquard+loom+weaves+flowers."),
]
# A textarea's worth of prose as a browser encodes it: blanks as '+', line breaks as %0D%0A.
FILLER = ("The+analytical+engine+has+no+pretensions+whatever+to+originate+anything.+It+can+do+"
          "whatever+we+know+how+to+order+it+to+perform%2C+and+nothing+more.%0D%0A")


def encode_pairs(pairs):
    return "&".join(f"{k}={v}" for k, v in pairs)


def padded_body(pairs, size):
    """The form with an undeclared 'comment' field in front, padded to exactly `size` bytes.
    The padding comes first so that every field lookup has to cross it."""
    rest = "&" + encode_pairs(pairs)
    room = size - len("comment=") - len(rest)
    if room < 0:
        raise SystemExit(f"body of {size} bytes is too small for its fields")
    pad = (FILLER * (room // len(FILLER) + 1))[:room]
    # Never cut an escape in two: a broken %XX would give the escape error page.
    cut = pad.rfind("%", max(0, len(pad) - 2))
    if cut != -1:
        pad = pad[:cut] + "+" * (len(pad) - cut)
    body = "comment=" + pad + rest
    assert len(body) == size
    return body


def replace_section(text, tag, content):
    pattern = re.compile(f"<{tag}>.*?</{tag}>", re.S)
    assert pattern.search(text), tag
    return pattern.sub(lambda _: f"<{tag}>{content}</{tag}>", text, count=1)


def fields_variant(base, count):
    """`count` declared fields in all: the five of the base and count-5 more, every one listed
    in the message body."""
    extra = [f"f{i:04d}" for i in range(1, count - len(BASE_FIELDS) + 1)]
    declarations = []
    for i, name in enumerate(extra):
        kind = i % 3
        if kind == 0:
            declarations.append(f'<NAME="{name}" REQUIRED>')
        elif kind == 1:
            declarations.append(f'<NAME="{name}" TYPE="INT">')
        else:
            declarations.append(f'<NAME="{name}">')
    formdata = re.search(r"<FORMDATA>(.*?)</FORMDATA>", base, re.S).group(1)
    text = replace_section(base, "FORMDATA", formdata + "\n".join(declarations) + "\n")
    msgbody = re.search(r"<MSGBODY>(.*?)</MSGBODY>", base, re.S).group(1)
    listing = "".join(f"{name}: ${name}$\n" for name in extra)
    text = replace_section(text, "MSGBODY", msgbody + listing)
    pairs = BASE_FIELDS + [(name, str(4700 + i % 100)) for i, name in enumerate(extra)]
    return text, pairs


def sized_text(length, marker=""):
    """A text whose substituted form has exactly `length` characters: prose with a $name$ and
    an $email$ reference in every line."""
    line_raw = "Dear $name$, we answer you at $email$ as soon as we can.\n"
    line_out = len(line_raw) - len("$name$") - len("$email$") + len(NAME) + len(EMAIL)
    out = [marker]
    size = len(marker)
    while size + line_out <= length:
        out.append(line_raw)
        size += line_out
    out.append("x" * (length - size))
    return "".join(out)


def text_variant(base, length):
    text = base
    text = replace_section(text, "MSGBODY", sized_text(length))
    text = replace_section(text, "RMSGBODY", sized_text(length))
    text = replace_section(text, "SUCCEEDMSG", sized_text(length, "BENCH-OK\n"))
    record = "contact;$systemdate$;$systemtime$;"  # 8 + 8 characters once substituted
    fixed = len(record) - 2 * len("$systemdate$") + 16
    text = replace_section(text, "DFILEFORMAT", record + sized_text(length - fixed).replace("\n", ";"))
    return text


def hostile_variant(base, count):
    """`count` extra declared fields named 9, 99, 999, ...: none is in the body, so every lookup
    crosses all of it."""
    formdata = re.search(r"<FORMDATA>(.*?)</FORMDATA>", base, re.S).group(1)
    names = "".join(f'<NAME="{"9" * n}">\n' for n in range(1, count + 1))
    return replace_section(base, "FORMDATA", formdata + names)


def hostile_body(pairs):
    """1 MiB of distinct fifteen-letter names with '=' behind each, then the form. The letters
    leave out 'e', so that no name of the form (name, email, message, to1, to2) stands in them."""
    rest = "&" + encode_pairs(pairs)
    letters = "abcdfghijklmnopqrstuvwxyz"
    rng = random.Random(7)
    pieces = []
    size = len(rest)
    while size + 16 <= MAX_BODY:
        pieces.append("".join(rng.choice(letters) for _ in range(15)) + "=")
        size += 16
    return "".join(pieces) + rest


UPLOAD_SIZE = 10 * 1024 * 1024
UPLOAD_BOUNDARY = "----PostlarkBenchBoundary5f3a9c1e"


def upload_variant(base):
    """The base template with MAXUPLOAD, a FILE field for the CV and its name in the message."""
    text = base.replace("<SMTPSERVER>", "<MAXUPLOAD>12M</MAXUPLOAD>\n<SMTPSERVER>", 1)
    formdata = re.search(r"<FORMDATA>(.*?)</FORMDATA>", text, re.S).group(1)
    text = replace_section(text, "FORMDATA",
                           formdata + '<NAME="cv" FILE REQUIRED MAXSIZE="11M" TYPES="pdf doc docx odt">\n')
    msgbody = re.search(r"<MSGBODY>(.*?)</MSGBODY>", text, re.S).group(1)
    return replace_section(text, "MSGBODY", msgbody + "CV:      $cv$\n")


def upload_body(pairs, size):
    """The form's fields as a browser posts them with enctype="multipart/form-data", then one
    file of `size` random bytes (the same bytes every run)."""
    boundary = UPLOAD_BOUNDARY.encode()
    body = bytearray()
    for name, value in pairs:
        body += b'--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (
            boundary, name.encode(), urllib.parse.unquote_plus(value).encode("utf-8"))
    data = random.Random(11).randbytes(size)
    assert boundary not in data
    body += (b'--%s\r\nContent-Disposition: form-data; name="cv"; filename="cv.pdf"\r\n'
             b"Content-Type: application/pdf\r\n\r\n" % boundary)
    body += data + b"\r\n--%s--\r\n" % boundary
    return bytes(body)


def main():
    base_path, smtp, template_dir, body_dir = sys.argv[1:5]
    with open(base_path, encoding="ascii") as f:
        base = f.read().replace("@SMTP@", smtp)
    os.makedirs(template_dir, exist_ok=True)
    os.makedirs(body_dir, exist_ok=True)
    rows = []

    def write(group, x, template_name, template_text, body_name, body, content_type=None):
        if template_text is not None:
            with open(os.path.join(template_dir, template_name), "w", encoding="ascii", newline="\n") as f:
                f.write(template_text)
        path = os.path.join(body_dir, body_name)
        with open(path, "wb") as f:
            f.write(body if isinstance(body, bytes) else body.encode("ascii"))
        if content_type is not None:
            with open(path + ".type", "w", encoding="ascii") as f:
                f.write(content_type)
        rows.append((group, str(x), template_name, path, str(len(body))))

    write("request", 0, "request.tpl", base, "request.body", encode_pairs(BASE_FIELDS))
    size = 1024
    while size <= MAX_BODY:
        write("body", size, "request.tpl", None, f"body-{size}.body", padded_body(BASE_FIELDS, size))
        size *= 2
    for count in (10, 20, 40, 80, 160, 320, 640, 1000):
        text, pairs = fields_variant(base, count)
        write("fields", count, f"fields-{count}.tpl", text, f"fields-{count}.body", encode_pairs(pairs))
    text, pairs = fields_variant(base, 200)
    write("target", MAX_BODY, "fields-200.tpl", text, "fields-200-1m.body", padded_body(pairs, MAX_BODY))
    for length in (1024, 2048, 4096, 8192, MAX_TEXT_CHARS):
        write("text", length, f"text-{length}.tpl", text_variant(base, length), "request-text.body",
              encode_pairs(BASE_FIELDS))
    if len(sys.argv) > 6:
        tls_ec, tls_rsa = sys.argv[5:7]
        body = encode_pairs(BASE_FIELDS)
        secure = ("<SMTPSECURITY>starttls</SMTPSECURITY>\n<SMTPAUTH>bench-login.txt</SMTPAUTH>\n"
                  "<SMTPCA>bench-ca.pem</SMTPCA>\n")
        with_tls = base.replace("<SMTPSERVER>", secure + "<SMTPSERVER>", 1)
        write("tls", 0, "tls-plain.tpl", base.replace(smtp, tls_ec), "request.body", body)
        write("tls", 0, "tls-ec.tpl", with_tls.replace(smtp, tls_ec), "request.body", body)
        write("tls", 0, "tls-rsa.tpl", with_tls.replace(smtp, tls_rsa), "request.body", body)
    limited = base.replace("<SMTPSERVER>", "<LIMIT>200 per day</LIMIT>\n<STATEFILE>limit-state.dat</STATEFILE>\n"
                           "<SMTPSERVER>", 1)
    write("limit", 0, "limit.tpl", limited, "request.body", encode_pairs(BASE_FIELDS))
    write("upload", UPLOAD_SIZE, "upload.tpl", upload_variant(base), "upload-10m.body",
          upload_body(BASE_FIELDS, UPLOAD_SIZE), "multipart/form-data; boundary=" + UPLOAD_BOUNDARY)
    body = hostile_body(BASE_FIELDS)
    for count in (24, 254, 1000):
        write("hostile", count, f"hostile-{count}.tpl", hostile_variant(base, count), "hostile.body", body)
    with open(os.path.join(body_dir, "cases.tsv"), "w", encoding="ascii") as f:
        for row in rows:
            f.write("\t".join(row) + "\n")


if __name__ == "__main__":
    main()
