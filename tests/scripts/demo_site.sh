#!/usr/bin/env bash
# The demo's site (scripts/demo.sh --site: the files it serves, no servers started): every
# form of examples/ is served and linked from the index page, and the fetch() form posts to
# the demo's own program, which takes a post of the page's own origin.
#   tests/scripts/demo_site.sh SOURCE_DIR PROGRAM
set -uo pipefail

source_dir=$1
program=$(realpath "$2")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/postlark-demo-site.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
site=$scratch/site
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! bash "$source_dir/scripts/demo.sh" --site "$site" "$program" >"$scratch/demo.out" 2>&1; then
  cat "$scratch/demo.out"
  echo "FAIL: demo.sh --site did not write the site"
  exit 1
fi

# Every example form is served, and the index links each of them.
forms=0
for example in "$source_dir"/examples/*.html; do
  name=$(basename "$example")
  forms=$((forms + 1))
  [ -f "$site/htdocs/$name" ] || fail "$name is not served"
  grep -qF "<a href=\"/$name\">" "$site/htdocs/index.html" || fail "the index page does not link $name"
done
[ "$forms" -ge 4 ] || fail "only $forms example forms in $source_dir/examples"

# The fetch() form: its one POSTLARK line names the demo's program and a template the demo
# has; the rest of the page is the example's, byte for byte.
page=$site/htdocs/contact-fetch.html
expected='const POSTLARK = "/cgi-bin/postlark?contact.tpl";'
lines=$(grep -c '^const POSTLARK = ' "$page")
[ "$lines" = 1 ] || fail "contact-fetch.html sets POSTLARK $lines times"
grep -qxF "$expected" "$page" || fail "contact-fetch.html posts elsewhere: $(grep '^const POSTLARK' "$page")"
! grep -q 'forms\.example\.com' "$page" || fail "contact-fetch.html still names forms.example.com"
diff <(grep -v '^const POSTLARK = ' "$source_dir/examples/contact-fetch.html") <(grep -v '^const POSTLARK = ' "$page") \
  >"$scratch/diff" || fail "contact-fetch.html differs from the example beyond its POSTLARK line: $(cat "$scratch/diff")"
# /cgi-bin/ is the demo's cgi-bin folder (its lighttpd.conf says so).
grep -qF "alias.url = ( \"/cgi-bin/\" => \"$site/cgi-bin/\" )" "$site/lighttpd.conf" ||
  fail "the demo's lighttpd.conf does not map /cgi-bin/ to $site/cgi-bin/"
[ -x "$site/cgi-bin/postlark" ] || fail "no program at $site/cgi-bin/postlark"
[ -f "$site/cgi-bin/contact.tpl" ] || fail "no contact.tpl beside the demo's program"

# The post the page's script makes, as lighttpd hands it to the program: the page's own
# origin is taken (the field checks answer as JSON), another one is refused.
post() {
  local origin=$1 body='recipient=owner%40example.com&name=&email=&message='
  printf '%s' "$body" | env -i PATH=/usr/bin:/bin REQUEST_METHOD=POST QUERY_STRING=contact.tpl \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#body} HTTP_ACCEPT=application/json \
    HTTP_HOST=127.0.0.1:8080 HTTP_ORIGIN="$origin" REMOTE_ADDR=127.0.0.1 "$site/cgi-bin/postlark" 2>/dev/null
}
answer=$(post http://127.0.0.1:8080)
case "$answer" in
  "Status: 400 Bad Request"*'{"ok":false,'*'"errors":[{"field":"name"'*) ;;
  *) fail "the page's own origin does not get the field checks' JSON answer: $answer" ;;
esac
answer=$(post http://127.0.0.1:8081)
case "$answer" in
  "Status: 403 Forbidden"*"does not accept submissions from that site"*) ;;
  *) fail "another origin is not refused: $answer" ;;
esac

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "the demo's site serves and links every form; contact-fetch.html posts to the demo's program"
