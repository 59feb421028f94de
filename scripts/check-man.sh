#!/usr/bin/env bash
# Checks the manual pages man/postlark.8 and man/postlark.tpl.5:
#   - both exist, are ASCII, and render without a single warning, with man-db's
#     `man --warnings` as a reader's man runs it and as lintian runs it;
#   - their NAME lines give whatis entries (lexgrog), their .TH sections match their names;
#   - every section that app/read_template.cpp reads, every keyword that
#     template/declarations.cpp looks for, every option of the tool (app/tool.cpp: its usage
#     text and the arguments it compares) and every variable the program reads (get_env)
#     has its own tagged paragraph, so that one added later without its documentation
#     fails here;
#   - with the program as the argument: the EXAMPLE template of postlark.tpl(5) passes
#     `--check` without warnings, and the page's `--render` command, run as printed,
#     gives what the page says (the dialogue, both messages, the record, the thank-you
#     page), and the error page without the name.
# Usage: bash scripts/check-man.sh [PROGRAM]. Prints each problem and exits 1 when there is one.
set -uo pipefail
program=${1:-}
if [ -n "$program" ]; then
  [ -x "$program" ] || { echo "check-man: $program is not a program" >&2; exit 1; }
  program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
fi
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

failures=0
fail() {
  echo "check-man: $*" >&2
  failures=$((failures + 1))
}

for tool in man lexgrog; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "check-man: $tool is missing: install man-db and groff-base (bash scripts/install-deps.sh build)" >&2
    exit 1
  fi
done

program_page=man/postlark.8
format_page=man/postlark.tpl.5
pages=("$program_page" "$format_page")

# The tags of a page's tagged paragraphs (the line behind each .TP), as plain text.
tags() {
  awk 'tp { print; tp = 0; next } /^\.TP/ { tp = 1 }' "$1" |
    sed -E 's/^\.(B|I|BI|BR|IB|IR|RB|RI)( |$)//; s/"//g; s/\\f[BIRP]//g; s/\\\(dq/"/g; s/\\\(aq/'"'"'/g;
            s/\\-/-/g; s/\\e/\\/g; s/\\ / /g; s/\\&//g'
}

# Whether WORD stands in one of the tags (given on standard input) as a whole word.
tagged() {
  local word=$1
  grep -qE "(^|[^A-Za-z0-9_-])$(printf '%s' "$word" | sed 's/[.[\*^$]/\\&/g')([^A-Za-z0-9_-]|$)"
}

for page in "${pages[@]}"; do
  if [ ! -s "$page" ]; then
    fail "$page is missing"
    continue
  fi
  if LC_ALL=C grep -n '[^[:print:][:space:]]' "$page" >/dev/null; then
    fail "$page holds characters that are not ASCII:"
    LC_ALL=C grep -n '[^[:print:][:space:]]' "$page" | head -5 >&2
  fi
  # An option written with plain hyphens renders with hyphens, not as what is typed.
  if grep -nE '(^|[^\\])--[a-z]' "$page" >/dev/null; then
    fail "$page writes an option without \\-\\-:"
    grep -nE '(^|[^\\])--[a-z]' "$page" | head -5 >&2
  fi
  # As a reader's man renders it, and as lintian does (manpage-has-errors-from-man).
  for run in reader lintian; do
    if [ "$run" = reader ]; then
      warnings=$(env -u COLUMNS MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    else
      warnings=$(env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    fi
    status=$?
    if [ $status -ne 0 ] || [ -n "$warnings" ]; then
      fail "$page: man --warnings ($run) exit status $status:"
      printf '%s\n' "$warnings" | head -20 >&2
    fi
  done
  whatis=$(lexgrog "$page" 2>&1) || fail "$page: no whatis entry in its NAME section: $whatis"
  name=$(basename "$page")
  section=${name##*.}
  th_section=$(awk '/^\.TH / { print $3; exit }' "$page")
  [ "$th_section" = "$section" ] || fail "$page: .TH gives section '$th_section', the file's name $section"
done
[ $failures -eq 0 ] || { echo "check-man: $failures problem(s)" >&2; exit 1; }

# What the program knows, each list checked for being found at all: a list that came out
# empty or short would check nothing.
mapfile -t sections < <(grep -oE '(optional|required)_section\((config, )?text, "[A-Z]+"\)' app/read_template.cpp |
  grep -oE '"[A-Z]+"' | tr -d '"' | sort -u)
mapfile -t keywords < <(grep -oE '"( )?[A-Z]{3,}(=\\")?"' template/declarations.cpp |
  sed -E 's/^" ?//; s/(=\\")?"$//' | sort -u)
mapfile -t options < <({
  awk '/USAGE =/ { on = 1 } on { print } on && /;[[:space:]]*$/ { exit }' app/tool.cpp | grep -oE -- '--[a-z]+'
  grep -oE 'args\[[a-z0-9]+\] == "-{1,2}[a-z]+"' app/tool.cpp | grep -oE -- '-{1,2}[a-z]+'
} | sort -u)
mapfile -t variables < <(grep -rhoE 'get_env\("[A-Z_]+"\)' app cgi template smtp guard | grep -oE '"[A-Z_]+"' |
  tr -d '"' | sort -u)

# found WHAT WHERE MINIMUM ONE... -- LIST...: the list has at least MINIMUM entries, the ONEs among them.
found() {
  local what=$1 where=$2 minimum=$3
  shift 3
  local wanted=()
  while [ "$1" != -- ]; do
    wanted+=("$1")
    shift
  done
  shift
  local ok=true w
  [ $# -ge "$minimum" ] || ok=false
  for w in "${wanted[@]}"; do printf '%s\n' "$@" | grep -qxF -- "$w" || ok=false; done
  $ok || fail "found only $# $what in $where ($*): has the way they are written there changed?"
}
found sections app/read_template.cpp 20 SENDER FORMDATA -- "${sections[@]}"
found keywords template/declarations.cpp 10 NAME REQUIRED -- "${keywords[@]}"
found options app/tool.cpp 6 --check --render -- "${options[@]}"
found variables "the get_env calls" 8 REQUEST_METHOD QUERY_STRING -- "${variables[@]}"

format_tags=$(tags "$format_page")
program_tags=$(tags "$program_page")
for s in "${sections[@]}"; do
  printf '%s\n' "$format_tags" | grep -qxF "<$s>" || fail "$format_page has no paragraph tagged <$s> (a section of app/read_template.cpp)"
done
for k in "${keywords[@]}"; do
  printf '%s\n' "$format_tags" | tagged "$k" || fail "$format_page has no paragraph tagged with $k (a keyword of template/declarations.cpp)"
done
for o in "${options[@]}"; do
  printf '%s\n' "$program_tags" | tagged "$o" || fail "$program_page has no paragraph tagged with $o (an option of app/tool.cpp)"
done
for v in "${variables[@]}"; do
  printf '%s\n' "$program_tags" | tagged "$v" || fail "$program_page has no paragraph tagged with $v (a variable the program reads)"
done

# The example of postlark.tpl(5), run as the page prints it.
if [ -n "$program" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  # The text of a page's .EX block, as a reader sees it.
  unroff() { sed -E 's/\\-/-/g; s/\\\(aq/'"'"'/g; s/\\\(dq/"/g; s/\\&//g; s/\\e/\\/g'; }
  awk '/^\.SH EXAMPLE/ { ex = 1 } ex && /^\.EX/ { on = 1; next } on && /^\.EE/ { exit } on { print }' "$format_page" |
    unroff >"$scratch/contact.tpl"
  command_text=$(awk '/^\.SH EXAMPLE/ { ex = 1 } ex && /^\.EX/ { on = 1; text = ""; next }
                      on && /^\.EE/ { on = 0; if (text ~ /^postlark \\-\\-render/) { printf "%s", text; exit } }
                      on { text = text $0 "\n" }' "$format_page" | unroff | sed -e ':a' -e '/\\$/N; s/\\\n//; ta')
  if [ ! -s "$scratch/contact.tpl" ] || ! grep -q '<FORMDATA>' "$scratch/contact.tpl"; then
    fail "$format_page: no template in the first .EX block of its EXAMPLE section"
  elif [ -z "$command_text" ]; then
    fail "$format_page: no 'postlark --render' command in its EXAMPLE section"
  else
    run() { (cd "$scratch" && env -u REQUEST_METHOD -u POSTLARK_FORMS "$program" "$@"); }
    out=$(run --check contact.tpl 2>&1)
    status=$?
    if [ $status -ne 0 ] || ! printf '%s\n' "$out" | grep -qx 'No warnings.'; then
      fail "the EXAMPLE template: --check exit status $status, not 0 with no warnings:"
      printf '%s\n' "$out" | tail -20 >&2
    fi
    eval "set -- $command_text"
    if [ "${1:-}" != postlark ]; then
      fail "the EXAMPLE command does not start with postlark: $command_text"
    else
      shift
      out=$(run "$@" 2>&1)
      status=$?
      [ $status -eq 0 ] || fail "the EXAMPLE command exits with $status, not 0"
      for expected in 'RCPT TO:<owner@example.com>' 'Subject: Contact form: message from Ann' 'RCPT TO:<ann@example.org>' \
        'Subject: Thank you for your message' 'contact;' 'Status: 200 OK' '<h1>Thank you, Ann!</h1>'; do
        printf '%s\n' "$out" | grep -qF -- "$expected" || fail "the EXAMPLE command's output lacks: $expected"
      done
      # The same form without the name: the error page of ERRTEMPLATE, nothing sent.
      args=("$@")
      for i in "${!args[@]}"; do
        [ "${args[i]}" = --form ] && args[i + 1]=${args[i + 1]/name=Ann&/}
      done
      out=$(run "${args[@]}" 2>&1)
      status=$?
      [ $status -eq 1 ] || fail "the EXAMPLE command without the name exits with $status, not 1"
      printf '%s\n' "$out" | grep -qF '<li>Please tell us your name.' ||
        fail "the EXAMPLE command without the name does not give the error page with its message"
      printf '%s\n' "$out" | grep -qF 'RCPT TO' && fail "the EXAMPLE command without the name sends mail"
    fi
  fi
fi

if [ $failures -ne 0 ]; then
  echo "check-man: $failures problem(s)" >&2
  exit 1
fi
echo "check-man: ${pages[*]} render without warnings; ${#sections[@]} sections, ${#keywords[@]} keywords," \
  "${#options[@]} options and ${#variables[@]} variables documented${program:+; the example works}"
