#!/usr/bin/env bash
# The demo: builds Postlark and serves the example forms of examples/ on 127.0.0.1 through
# a real web server (lighttpd, running postlark as CGI) and a real mail server (aiosmtpd,
# which keeps every message it receives as a file). Nothing leaves the machine.
#   bash scripts/demo.sh
# Stops both servers on Ctrl-C, or when its input ends. Works as root and as any user.
#   bash scripts/demo.sh --site DIR PROGRAM
# only writes the demo's site into DIR (a new folder), with PROGRAM as its CGI program, and
# ends: no packages, no build, no servers (tests/scripts/demo_site.sh checks that site).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=/usr/bin/python3   # Debian's Python, the one that has aiosmtpd
export PATH="$PATH:/usr/sbin:/sbin"

site_only=false
if [ "${1:-}" = "--site" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 [--site DIR PROGRAM]" >&2; exit 2; }
  site_only=true
  site=$2
  program=$3
  mkdir "$site"
else
  [ $# -eq 0 ] || { echo "usage: $0 [--site DIR PROGRAM]" >&2; exit 2; }
  bash "$repo/scripts/install-deps.sh" demo

  echo "demo: building Postlark in $repo/build"
  cmake -S "$repo" -B "$repo/build" >/dev/null
  cmake --build "$repo/build" -j "$(nproc 2>/dev/null || echo 4)" --target postlark >/dev/null
  program=$repo/build/postlark
  site=$(mktemp -d "${TMPDIR:-/tmp}/postlark-demo.XXXXXX")
fi
mkdir -p "$site/htdocs" "$site/cgi-bin" "$site/mail"

free_port() {
  "$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
smtp_port=$(free_port)
web_port=$(free_port)
while [ "$web_port" = "$smtp_port" ]; do web_port=$(free_port); done

# The site: the program and its templates in cgi-bin (the query string names a template
# relative to the program's folder), the forms in htdocs.
cp "$program" "$site/cgi-bin/postlark"
chmod 755 "$site/cgi-bin/postlark"
# Data files go to data/, outside every folder the web server maps, as /var/lib/postlark/ does
# on a real site; the order form may show the SMTP dialogue (its template allows the debug switch).
mkdir -p "$site/data"
for tpl in "$repo"/examples/*.tpl; do
  sed -e "s|<SMTPSERVER>[^<]*</SMTPSERVER>|<SMTPSERVER>127.0.0.1:$smtp_port</SMTPSERVER>|I" \
    -e "s|/var/lib/postlark/|$site/data/|g" "$tpl" >"$site/cgi-bin/$(basename "$tpl")"
done
printf '<DEBUG>on</DEBUG>\n' >>"$site/cgi-bin/order.tpl"
cp "$repo"/examples/*.html "$site/htdocs/"
# The fetch() form posts to the address of its POSTLARK line, in the example another site's:
# here the demo's own server, as the other forms do. The page and the program then share one
# origin, which needs no ORIGINS entry, whatever name the browser uses for the server.
fetch_line='const POSTLARK = "/cgi-bin/postlark?contact.tpl";'
sed -e "s|^const POSTLARK = \"[^\"]*\";\$|$fetch_line|" "$repo/examples/contact-fetch.html" \
  >"$site/htdocs/contact-fetch.html"
[ "$(grep -c '^const POSTLARK = ' "$site/htdocs/contact-fetch.html")" = 1 ] &&
  grep -qxF "$fetch_line" "$site/htdocs/contact-fetch.html" ||
  { echo "demo: examples/contact-fetch.html has no single POSTLARK line to point at the demo" >&2; exit 1; }
cat >"$site/htdocs/index.html" <<'EOF'
<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Postlark demo</title>
<style>body { font-family: sans-serif; max-width: 36em; margin: 2em auto; padding: 0 1em; line-height: 1.4; }</style>
</head>
<body><main><h1>Postlark demo</h1>
<ul><li><a href="/contact.html">Contact form</a> (mail to the owner, automatic reply, data file)</li>
<li><a href="/contact-fetch.html">Contact form with fetch()</a> (the same form posted by a script: Postlark's JSON answers shown on the page)</li>
<li><a href="/order.html">Order form</a> (with the debug switch: shows the SMTP dialogue)</li>
<li><a href="/apply.html">Application form</a> (a CV as a file: mailed as an attachment, its name in the data file)</li></ul>
</main></body></html>
EOF

# The body limit in KiB: the 6M of apply.tpl's MAXUPLOAD, the largest form of the examples.
cat >"$site/lighttpd.conf" <<EOF
server.document-root = "$site/htdocs"
server.bind = "127.0.0.1"
server.port = $web_port
server.max-request-size = 6144
server.errorlog = "$site/error.log"
server.modules = ( "mod_indexfile", "mod_alias", "mod_cgi" )
index-file.names = ( "index.html" )
mimetype.assign = ( ".html" => "text/html; charset=utf-8" )
alias.url = ( "/cgi-bin/" => "$site/cgi-bin/" )
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ( "" => "" ) }
EOF
if $site_only; then
  echo "demo: the site is in $site"
  exit 0
fi
lighttpd -tt -f "$site/lighttpd.conf"

smtp_pid=
web_pid=
input_pid=
stop() {
  trap - INT TERM HUP EXIT
  echo
  echo "demo: stopping the servers"
  for pid in $web_pid $smtp_pid $input_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $web_pid $smtp_pid $input_pid; do
    wait "$pid" 2>/dev/null || true
  done
  echo "demo: stopped.  The captured mail stays in $site/mail"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# -n: aiosmtpd must not switch to the user nobody (as root it would lose access to the
# mail folder; as any other user it cannot switch at all).
PYTHONPATH="$repo/tests/e2e" "$PYTHON" -m aiosmtpd -n -l "127.0.0.1:$smtp_port" \
  -c capture_handler.CaptureHandler "$site/mail" </dev/null >"$site/aiosmtpd.log" 2>&1 &
smtp_pid=$!
lighttpd -D -f "$site/lighttpd.conf" </dev/null >"$site/lighttpd.log" 2>&1 &
web_pid=$!

listening() { "$PYTHON" -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null; }
for _ in $(seq 100); do
  listening "$smtp_port" && listening "$web_port" && break
  kill -0 "$smtp_pid" 2>/dev/null || { cat "$site/aiosmtpd.log" >&2; echo "demo: aiosmtpd did not start" >&2; exit 1; }
  kill -0 "$web_pid" 2>/dev/null || { cat "$site/lighttpd.log" "$site/error.log" >&2 2>/dev/null; echo "demo: lighttpd did not start" >&2; exit 1; }
  sleep 0.1
done
listening "$web_port" && listening "$smtp_port" || { echo "demo: the servers did not come up" >&2; exit 1; }

cat <<EOF

Postlark demo is running (scratch folder $site).

  Contact form:   http://127.0.0.1:$web_port/contact.html
  With fetch():   http://127.0.0.1:$web_port/contact-fetch.html   (the same form, Postlark's JSON answers on the page)
  Order form:     http://127.0.0.1:$web_port/order.html   (debug switch on: shows the SMTP dialogue)
  Application:    http://127.0.0.1:$web_port/apply.html   (a CV of at most 5 MB, mailed as an attachment)
  Captured mail:  $site/mail/   (NNNN.eml as received, NNNN.json its envelope)
  Data files:     $site/data/contact-log.txt, apply-log.txt
                  (one line per message; an application's line names its CV, never its bytes)
  State files:    $site/data/contact-state, order-state, apply-state
                  (each form's limit: 5 an hour per address, 20 for the order form; one
                  automatic reply per address a day; delete one to start counting afresh)
  Templates:      $site/cgi-bin/contact.tpl, order.tpl, apply.tpl   (SMTPSERVER points at 127.0.0.1:$smtp_port)
  Server logs:    $site/error.log, $site/aiosmtpd.log

Press Ctrl-C, or end the input (Ctrl-D), to stop both servers.
EOF

# Wait for the end of the input, Ctrl-C, or a server that ends by itself. A job started
# with & reads /dev/null unless told otherwise, so the input is handed over explicitly.
cat <&0 >/dev/null &
input_pid=$!
wait -n "$input_pid" "$smtp_pid" "$web_pid" || true
kill -0 "$smtp_pid" 2>/dev/null || echo "demo: aiosmtpd has ended; see $site/aiosmtpd.log" >&2
kill -0 "$web_pid" 2>/dev/null || echo "demo: lighttpd has ended; see $site/error.log" >&2
