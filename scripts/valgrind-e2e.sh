#!/usr/bin/env bash
# Runs representative requests through the built program under valgrind's memcheck: every
# failure page, the error page, a whole mail transaction with automatic reply and data file,
# the debug page, refused and broken mail servers, the largest bodies and templates, and the
# administrator's tool. Any memcheck error (invalid access, uninitialised value, a leak that
# is definitely or indirectly lost) fails the run.
#
#   scripts/valgrind-e2e.sh [PROGRAM]     (default build/postlark; not a sanitizer build)
#
# Build the program with g++ (or clang with -gdwarf-4): Debian 12's valgrind cannot read the
# DWARF 5 that clang 14 writes, and says so in place of a memcheck result.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$(realpath "${1:-$root/build/postlark}")"
python=/usr/bin/python3

valgrind="$(command -v valgrind || true)"
[ -n "$valgrind" ] || { echo "valgrind-e2e.sh: valgrind is not installed" >&2; exit 2; }
[ -x "$program" ] || { echo "valgrind-e2e.sh: no program at $program (build it first)" >&2; exit 2; }
if nm -C "$program" 2>/dev/null | grep -q __asan_init; then
  echo "valgrind-e2e.sh: $program is a sanitizer build; valgrind needs a plain one" >&2
  exit 2
fi

site="$(mktemp -d "${TMPDIR:-/tmp}/postlark-valgrind-XXXXXX")"
peer_pids=()
cleanup() {
  for pid in "${peer_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$site"
}
trap cleanup EXIT
ln -s "$program" "$site/postlark"

# A mail server on loopback that plays one part for every connection: accept (a whole
# dialogue), refuse-helo (550 to HELO) or close (closes after the greeting).
cat >"$site/peer.py" <<'EOF'
import socket, sys, threading
mode, port_file = sys.argv[1], sys.argv[2]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
open(port_file, "w").write(str(listener.getsockname()[1]))
def serve(conn):
    f = conn.makefile("rb")
    conn.sendall(b"220 peer.test ESMTP <greeting>\r\n")
    if mode == "close":
        conn.close(); return
    data = False
    for line in f:
        if data:
            if line == b".\r\n":
                data = False; conn.sendall(b"250 2.0.0 queued\r\n")
            continue
        verb = line[:4].upper()
        if verb == b"HELO":
            conn.sendall(b"550 no <b>thanks</b>\r\n" if mode == "refuse-helo" else b"250 peer.test\r\n")
        elif verb == b"DATA":
            data = True; conn.sendall(b"354 go ahead\r\n")
        elif verb == b"QUIT":
            conn.sendall(b"221 bye\r\n"); break
        else:
            conn.sendall(b"250 ok\r\n")
    conn.close()
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
for mode in accept refuse-helo close; do
  "$python" "$site/peer.py" "$mode" "$site/port-$mode" </dev/null >"$site/peer-$mode.log" 2>&1 &
  peer_pids+=($!)
done
port_of() {
  for _ in $(seq 200); do [ -s "$site/port-$1" ] && break; sleep 0.05; done
  cat "$site/port-$1"
}
accept_port="$(port_of accept)"
refuse_port="$(port_of refuse-helo)"
close_port="$(port_of close)"
unused_port="$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

template() {  # template SERVER: the contact template of the tests, with its mail server
  sed "s/127\.0\.0\.1:25/$1/" "$root/tests/data/hostile/contact.tpl"
}
template "127.0.0.1:$accept_port" >"$site/contact.tpl"
{ template "127.0.0.1:$accept_port"; printf '<DEBUG>on</DEBUG>\n'; } >"$site/debug.tpl"
template "127.0.0.1:$refuse_port" >"$site/refuse.tpl"
template "127.0.0.1:$close_port" >"$site/close.tpl"
template "127.0.0.1:$unused_port" >"$site/unused.tpl"
template "127.0.0.1:$accept_port" | sed 's/<RECIPIENTS>owner@ok.test<\/RECIPIENTS>//' >"$site/norecipients.tpl"
printf '<SENDER>a@b.c</SENDER>\n<SUBJECT>no server</SUBJECT>\n' >"$site/broken.tpl"
{
  printf '<SENDER>forms@ok.test</SENDER><SMTPSERVER>127.0.0.1:%s</SMTPSERVER>' "$accept_port"
  printf '<RECIPIENTS>owner@ok.test</RECIPIENTS><SUBJECT>many</SUBJECT><MSGBODY>$f0$ $f9999$</MSGBODY>'
  printf '<SUCCEEDMSG>All 10000 fields arrived</SUCCEEDMSG><ERRTEMPLATE>missing:$err$</ERRTEMPLATE><FORMDATA>\n'
  for i in $(seq 0 9999); do printf '<NAME="f%d" REQUIRED>\n' "$i"; done
  printf '<NAME="recipient" SENDTO>\n</FORMDATA>\n'
} >"$site/many.tpl"
many_body="$(for i in $(seq 0 9999); do printf 'f%d=v&' "$i"; done)recipient=owner%40ok.test"
good='name=Ann+%3Cb%3E&email=Visitor%40ok.test&message=Hi%0D%0A.%0D%0A.NET%0A%0Dend&recipient=owner%40ok.test'
big="pad=$(head -c 1048500 /dev/zero | tr '\0' x)&name=Tail"

failures=0
count=0
# check NAME EXPECTED_TEXT [ENV=VALUE...] -- [program arguments]; stdin from $site/in
check() {
  local name="$1" expected="$2"
  shift 2
  local env=() args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do env+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  args=("$@")
  count=$((count + 1))
  local status=0
  (cd "$site" && env -i "${env[@]}" "$valgrind" --quiet --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --log-file="$site/valgrind.log" ./postlark "${args[@]}" <"$site/in" >"$site/out" 2>"$site/err") || status=$?
  local verdict=ok
  if grep -q "debuginfo reader" "$site/valgrind.log"; then
    verdict="VALGRIND CANNOT READ THE PROGRAM'S DEBUG INFORMATION (use g++ or -gdwarf-4)"
  elif [ "$status" -eq 99 ] || [ -s "$site/valgrind.log" ]; then
    verdict="MEMCHECK ERRORS"
  elif ! grep -qF -- "$expected" "$site/out"; then
    verdict="UNEXPECTED OUTPUT"
  fi
  printf '%-40s %s\n' "$name" "$verdict"
  if [ "$verdict" != ok ]; then
    failures=$((failures + 1))
    sed 's/^/    /' "$site/valgrind.log" | head -40
    echo "    expected: $expected"
    echo "    stdout:   $(head -c 400 "$site/out" | tr '\r\n' '  ')"
  fi
}
post() {  # post NAME EXPECTED QUERY BODY [ENV...]
  local name="$1" expected="$2" query="$3" body="$4"
  shift 4
  printf '%s' "$body" >"$site/in"
  check "$name" "$expected" REQUEST_METHOD=POST CONTENT_LENGTH="${#body}" QUERY_STRING="$query" "$@"
}

echo "valgrind-e2e.sh: memcheck on $program"
: >"$site/in"
check "command prompt" "It must be run as part of a cgi call"
check "GET" "<TITLE>Form Submit Error</TITLE>" REQUEST_METHOD=GET
check "no CONTENT_LENGTH" "Is it not POST capable?" REQUEST_METHOD=POST
check "negative CONTENT_LENGTH" "did not send any data" REQUEST_METHOD=POST CONTENT_LENGTH=-3
check "CONTENT_LENGTH past 1 MiB" "The form data is too large." REQUEST_METHOD=POST CONTENT_LENGTH=1048577
post "bad escape" "Invalid escape sequence" contact.tpl "name=%G1"
post "no query string" "Error loading template file" "" "$good"
post "template path climbing out" "Error loading template file" "../contact.tpl" "$good"
post "missing template" "Error loading template file" "none.tpl" "$good"
post "tag missing" "&lt;SMTPSERVER&gt; is missing" broken.tpl "$good"
post "error page" "<li>Please give your e-mail address." contact.tpl "name=%3Cscript%3E"
post "%00 in the body" "The form data could not be read." contact.tpl "name=Ann%00&email=a%40b.c"
post "whole transaction and data file" "<h1>Thank you, Ann &lt;b&gt;</h1>" contact.tpl "$good" HTTP_USER_AGENT=test
post "a name given twice, a longer name" "<h1>Thank you, Ann, Bo</h1>" contact.tpl "name=Ann&xname=Zed&name=Bo&email=Visitor%40ok.test&message=rcpt%3Dx&recipient=owner%40ok.test"
post "debug page" "<TITLE>rfc821 mail transaction process</TITLE>" "debug.tpl&debug" "$good"
post "debug switch not allowed" "<h1>Thank you, Ann &lt;b&gt;</h1>" "contact.tpl&debug" "$good"
post "data file as a template" "Error loading template file" "contact-log.txt" "$good"
post "refused HELO" "SENDTO's HELO" refuse.tpl "$good"
post "server closes after greeting" "SENDTO's HELO" close.tpl "$good"
post "no mail server" "<TITLE>Socket Error</TITLE>" unused.tpl "$good"
post "recipient not listed" "is not allowed" norecipients.tpl "$good"
post "smuggling in every value" "<h1>Thank you" contact.tpl \
  "name=a%0A.%0Ab&email=v%40ok.test&message=x%0D%0A.%0Dy%0D.%0D%0A.%0D&recipient=owner%40ok.test"
post "1 MiB body" "<h1>Not sent, Tail</h1>" contact.tpl "$big"
post "10,000 declarations" "All 10000 fields arrived" many.tpl "$many_body"
post "100,000 dollar signs" "Your message body is over 15k" contact.tpl "name=$(head -c 100000 /dev/zero | tr '\0' '$')"
: >"$site/in"
# The hostile fixture replies without a LIMIT, with the visitor's text: the warnings' code runs too.
check "tool: --check" "warning: automatic replies without a LIMIT" -- --check contact.tpl
check "tool: --render" "--- SMTP (nothing was sent) ---" -- --render contact.tpl --form "$good"

grep -q "Ann" "$site/contact-log.txt" || { echo "the data file record is missing"; failures=$((failures + 1)); }
echo "valgrind-e2e.sh: $count requests, $failures failed"
[ "$failures" -eq 0 ]
