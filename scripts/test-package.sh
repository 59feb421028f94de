#!/usr/bin/env bash
# The Debian package, tried as an administrator gets it: builds it with dpkg-buildpackage
# in a scratch copy of the tree (the tree's parent is left alone), runs lintian on the .deb
# and the .changes (any error or warning fails), installs it with apt-get, and then, one
# server at a time, enables the package's setup for lighttpd, Apache (mod_cgid) and nginx
# (with fcgiwrap) as the guide says, starts the system's server on its port 80 and submits
# the example contact form at http://127.0.0.1/postlark/contact.html: the thank-you page,
# both messages at a private SMTP capture (the installed contact.tpl's SMTPSERVER pointed
# at it, as an administrator would), the record in /var/lib/postlark/, the log line in the
# server's error log (and in the system log when a syslog daemon runs), and that neither
# the templates, the data file nor the program is ever served. Then it purges the package
# with a setup still enabled and checks that nothing of it is left and that Apache's and
# lighttpd's configurations still load.
#
#   bash scripts/test-package.sh        # as root; about 25 s here, the build 10 s of it
#
# Needs port 80 free, the web servers stopped and no postlark package installed; it says
# so and stops otherwise. Whatever it starts, enables or installs is stopped, disabled and
# purged again when it ends, however it ends (a trap), and it checks that the services,
# the enabled setups and modules and Apache's state are as it found them. The web
# servers' logs are cut back to where they were. It changes /etc/lighttpd, /etc/apache2
# and /etc/nginx while it runs: do not run it beside the web server tests
# (tests/e2e/test_webservers.py), which copy those folders.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
SOURCE=$PWD
JOBS=$(nproc 2>/dev/null || echo 4)
PYTHON=/usr/bin/python3
LOGS=(/var/log/lighttpd /var/log/apache2 /var/log/nginx)
NGINX_SITE=/etc/nginx/sites-enabled/postlark-package-test
FCGIWRAP_SOCKET=/run/fcgiwrap.socket

started=$SECONDS
scratch=
installed_by_us=false
smtp_pid=
own_log_pid=   # the stage's own /dev/log, where no syslog daemon runs
running_servers=()       # the servers (and fcgiwrap) this script has started
cgid_enabled_by_us=false
apache_state_saved=false
fcgiwrap_socket_before=false
logs_recorded=false
passed=false

note() { printf 'test-package: %s\n' "$*"; }
fail() {
  printf 'test-package: FAILED: %s\n' "$*" >&2
  exit 1
}

have_systemd() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; }

# wait_until SECONDS WHAT COMMAND...: runs COMMAND until it succeeds, at most SECONDS long.
wait_until() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      printf 'test-package: gave up after %s s waiting for %s\n' "$limit" "$what" >&2
      return 1
    fi
    sleep 0.2
  done
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_closed() { ! port_open "$1"; }

port_80_taken() {
  if command -v ss >/dev/null 2>&1; then
    [ -n "$(ss -Hltn 'sport = :80')" ]
  else
    port_open 80
  fi
}

package_status() { dpkg-query -W -f='${db:Status-Abbrev}' postlark 2>/dev/null | tr -d ' '; }

# --- The services ------------------------------------------------------------------------------

# service_running NAME: lighttpd, apache2, nginx or fcgiwrap (whose init script says
# nothing useful without spawn-fcgi: its pid file or socket tells).
service_running() {
  if have_systemd; then
    if [ "$1" = fcgiwrap ]; then
      systemctl is-active --quiet fcgiwrap.socket || systemctl is-active --quiet fcgiwrap.service
    else
      systemctl is-active --quiet "$1"
    fi
  elif [ "$1" = fcgiwrap ]; then
    [ -S "$FCGIWRAP_SOCKET" ] || { [ -f /run/fcgiwrap.pid ] && kill -0 "$(cat /run/fcgiwrap.pid)" 2>/dev/null; }
  else
    timeout 30 service "$1" status >/dev/null 2>&1
  fi
}

start_service() {
  note "starting $1"
  running_servers+=("$1")
  # The daemons get none of the stage's own output (8 and 9: the saved stdout and stderr).
  if [ "$1" = fcgiwrap ] && have_systemd; then
    timeout 60 systemctl start fcgiwrap.socket
  else
    timeout 60 service "$1" start
  fi </dev/null >>"$scratch/services.log" 2>&1 8>&- 9>&-
}

stop_service() {
  note "stopping $1"
  if [ "$1" = fcgiwrap ] && have_systemd; then
    timeout 60 systemctl stop fcgiwrap.socket fcgiwrap.service
  else
    timeout 60 service "$1" stop
  fi </dev/null >>"$scratch/services.log" 2>&1
  local s kept=()
  for s in "${running_servers[@]}"; do [ "$s" = "$1" ] || kept+=("$s"); done
  running_servers=("${kept[@]}")
  if [ "$1" = fcgiwrap ] && ! $fcgiwrap_socket_before; then
    rm -f "$FCGIWRAP_SOCKET"
  fi
}

# What must be the same at the end as at the start: whether each service runs and starts
# at boot, the enabled setups, modules and sites, and Apache's record of who enabled what.
machine_view() {
  local s
  for s in lighttpd apache2 apache-htcacheclean nginx fcgiwrap; do
    if service_running "$s"; then echo "$s running"; else echo "$s stopped"; fi
  done
  if have_systemd; then
    for s in lighttpd apache2 apache-htcacheclean nginx fcgiwrap.service fcgiwrap.socket; do
      echo "$s $(systemctl is-enabled "$s" 2>/dev/null)"
    done
  fi
  find /etc/rc?.d /etc/lighttpd/conf-enabled /etc/apache2/mods-enabled /etc/apache2/conf-enabled \
    /etc/apache2/sites-enabled /etc/nginx/sites-enabled -mindepth 1 -maxdepth 1 -printf '%p %l\n' 2>/dev/null | sort
  find /var/lib/apache2 2>/dev/null | sort
  find /etc/postlark /var/lib/postlark /usr/lib/postlark 2>/dev/null
}

# --- The web servers' logs -----------------------------------------------------------------------

record_logs() {
  find "${LOGS[@]}" -maxdepth 1 -type f -printf '%s %p %T@\n' 2>/dev/null >"$scratch/log-sizes"
  logs_recorded=true
}

# log_offset FILE: its size when the stage began (0 for a file that was not there).
log_offset() {
  awk -v path="$1" '$2 == path { print $1; found = 1 } END { if (!found) print 0 }' "$scratch/log-sizes"
}

restore_logs() {
  local size path time
  while read -r size path time; do
    if [ -f "$path" ] && [ "$(stat -c %s "$path")" -gt "$size" ]; then
      truncate -s "$size" "$path" && touch -d "@$time" "$path"
    fi
  done <"$scratch/log-sizes"
  find "${LOGS[@]}" -maxdepth 1 -type f -printf '%p\n' 2>/dev/null | while read -r path; do
    awk -v path="$path" '$2 == path { found = 1 } END { exit !found }' "$scratch/log-sizes" || rm -f "$path"
  done
}

# --- Cleanup ------------------------------------------------------------------------------------

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  # A signal's trap runs inside whatever redirection the command it came in had.
  exec 1>&8 2>&9
  [ -n "$scratch" ] || exit "$status"
  local s
  for s in "${running_servers[@]}"; do stop_service "$s"; done
  if [ -n "$smtp_pid" ]; then
    kill "$smtp_pid" 2>/dev/null
    wait "$smtp_pid" 2>/dev/null
  fi
  if [ -n "$own_log_pid" ]; then
    kill "$own_log_pid" 2>/dev/null
    wait "$own_log_pid" 2>/dev/null
    rm -f /dev/log
  fi
  rm -f "$NGINX_SITE"
  if $installed_by_us; then
    if [ -L /etc/lighttpd/conf-enabled/50-postlark.conf ]; then
      lighty-disable-mod postlark >>"$scratch/services.log" 2>&1 </dev/null
      rm -f /etc/lighttpd/conf-enabled/50-postlark.conf
    fi
    if [ -L /etc/apache2/conf-enabled/postlark.conf ]; then
      a2disconf -q postlark >>"$scratch/services.log" 2>&1 </dev/null
      rm -f /etc/apache2/conf-enabled/postlark.conf
    fi
  fi
  if $cgid_enabled_by_us; then
    a2dismod -q cgid >>"$scratch/services.log" 2>&1 </dev/null
  fi
  if $apache_state_saved; then
    # a2enmod and a2enconf leave markers of who enabled or disabled what.
    rm -rf /var/lib/apache2
    if [ -f "$scratch/apache2-state.tar" ]; then
      tar -C /var/lib -xpf "$scratch/apache2-state.tar"
    fi
  fi
  if $installed_by_us && [ -n "$(package_status)" ] && [ "$(package_status)" != un ]; then
    note "purging the package"
    DEBIAN_FRONTEND=noninteractive timeout 600 apt-get purge -y -o DPkg::Lock::Timeout=120 postlark \
      </dev/null >>"$scratch/apt.log" 2>&1 8>&- 9>&-
  fi
  $logs_recorded && restore_logs
  if [ -f "$scratch/machine-before" ]; then
    machine_view >"$scratch/machine-after"
    if ! diff -u "$scratch/machine-before" "$scratch/machine-after" >"$scratch/machine.diff"; then
      echo "test-package: FAILED: the machine is not as the stage found it:" >&2
      cat "$scratch/machine.diff" >&2
      status=1
      passed=false
    fi
  fi
  if $passed && [ "$status" -eq 0 ]; then
    rm -rf "$scratch"
    note "passed ($((SECONDS - started)) s)"
  else
    rm -rf "$scratch/src"
    note "the logs, the mail and the packages are kept in $scratch"
    [ "$status" -eq 0 ] && status=1
  fi
  exit "$status"
}

# --- What is needed -----------------------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || fail "needs root: it installs and purges the package and starts the system's web servers"

missing=()
for command in dpkg-buildpackage dh lintian apt-get curl lighttpd lighty-enable-mod apache2ctl a2enmod \
    nginx /usr/sbin/fcgiwrap "$PYTHON"; do
  command -v "$command" >/dev/null 2>&1 || missing+=("$command")
done
have_systemd || command -v spawn-fcgi >/dev/null 2>&1 || missing+=(spawn-fcgi)
"$PYTHON" -c 'import aiosmtpd' 2>/dev/null || missing+=(python3-aiosmtpd)
[ ${#missing[@]} -eq 0 ] || fail "missing: ${missing[*]} (bash scripts/install-deps.sh package)"

if port_80_taken; then
  fail "port 80 is taken; the stage runs the system's web servers on their own port 80. Listening there: $(ss -Hltnp 'sport = :80' 2>/dev/null | tr -s ' ')"
fi
status_before=$(package_status)
if [ -n "$status_before" ] && [ "$status_before" != un ]; then
  fail "a postlark package is on this machine already (dpkg status '$status_before'); the stage installs and purges its own: remove that one first"
fi
for path in /etc/postlark /var/lib/postlark /usr/lib/postlark; do
  [ ! -e "$path" ] || fail "$path exists already; purging the stage's package would remove it"
done
for s in lighttpd apache2 nginx fcgiwrap; do
  if service_running "$s"; then
    fail "$s is running; the stage starts and stops each web server itself: stop it first"
  fi
done
[ ! -e "$NGINX_SITE" ] || fail "$NGINX_SITE exists already"

exec 8>&1 9>&2
scratch=$(mktemp -d /tmp/postlark-package.XXXXXX) || fail "no scratch folder"
chmod 755 "$scratch"          # apt reads the package as its own user
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
machine_view >"$scratch/machine-before"
record_logs
[ -S "$FCGIWRAP_SOCKET" ] && fcgiwrap_socket_before=true
if [ -d /var/lib/apache2 ]; then
  tar -C /var/lib -cpf "$scratch/apache2-state.tar" apache2 || fail "cannot save /var/lib/apache2"
fi
apache_state_saved=true

# --- Build ---------------------------------------------------------------------------------------

version=$(sed -n 's/^project(postlark VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
[ "$deb_version" = "$version" ] ||
  fail "debian/changelog gives version $deb_version, CMakeLists.txt $version: the package's must be the program's"
arch=$(dpkg --print-architecture)

note "copying the tree to $scratch/src"
mkdir "$scratch/src"
tar -C "$SOURCE" --anchored --exclude=./.git --exclude='./build*' --exclude=./out --exclude='./obj-*' \
  --exclude=./debian/.debhelper --exclude=./debian/postlark --exclude=./debian/tmp \
  --exclude=./debian/files --exclude='./debian/*.substvars' --exclude=./debian/debhelper-build-stamp \
  --exclude='__pycache__' -cf - . | tar -C "$scratch/src" -xf - || fail "cannot copy the tree"
for page in man/postlark.8 man/postlark.tpl.5; do
  if [ ! -f "$scratch/src/$page" ]; then
    # Only in the copy: the package wants both pages, which the tree does not have yet.
    note "the tree has no $page: a placeholder in the copy"
    name=${page##*/}
    mkdir -p "$scratch/src/man"
    printf '.TH %s %s "" "Postlark" "Postlark"\n.SH NAME\n%s \\- placeholder\n' \
      "$(echo "${name%.*}" | tr '[:lower:]' '[:upper:]')" "${name##*.}" "${name%.*}" >"$scratch/src/$page"
  fi
done

note "building the package (dpkg-buildpackage -us -uc -b)"
build_start=$SECONDS
(cd "$scratch/src" && DEB_BUILD_OPTIONS="parallel=$JOBS" timeout 1800 dpkg-buildpackage -us -uc -b) \
  </dev/null >"$scratch/build.log" 2>&1 || {
  tail -n 40 "$scratch/build.log" >&2
  fail "dpkg-buildpackage failed (the whole log: $scratch/build.log)"
}
deb=$scratch/postlark_${version}_${arch}.deb
changes=$scratch/postlark_${version}_${arch}.changes
if [ ! -f "$deb" ] || [ ! -f "$changes" ]; then
  fail "dpkg-buildpackage made no ${deb##*/} and ${changes##*/}"
fi
note "built ${deb##*/} in $((SECONDS - build_start)) s"
chmod 644 "$scratch"/*.deb

dpkg-deb -c "$deb" | awk '{ print $6 }' >"$scratch/contents"
for path in ./usr/lib/postlark/postlark ./etc/postlark/forms/contact.tpl ./etc/postlark/forms/apply.tpl \
    ./etc/postlark/forms/order.tpl ./usr/share/postlark/www/contact.html \
    ./etc/apache2/conf-available/postlark.conf ./etc/lighttpd/conf-available/50-postlark.conf \
    ./etc/nginx/snippets/postlark.conf ./usr/share/man/man8/postlark.8.gz ./usr/share/man/man5/postlark.tpl.5.gz; do
  grep -qxF "$path" "$scratch/contents" || fail "the package has no ${path#.}"
done
! grep -q '^\./usr/lib/cgi-bin' "$scratch/contents" || fail "the package puts files into /usr/lib/cgi-bin"
! grep -q '^\./\(etc/apache2/conf-enabled\|etc/lighttpd/conf-enabled\|etc/nginx/sites-enabled\)' "$scratch/contents" ||
  fail "the package enables a setup itself"

note "lintian"
timeout 600 lintian --fail-on error,warning "$deb" "$changes" </dev/null >"$scratch/lintian.log" 2>&1
lintian_status=$?
grep -v 'running with root privileges' "$scratch/lintian.log"
if [ "$lintian_status" -ne 0 ] || grep -q '^[EW]: ' "$scratch/lintian.log"; then
  fail "lintian reports errors or warnings (status $lintian_status)"
fi

# --- Install ------------------------------------------------------------------------------------

note "installing (apt-get install -y ./${deb##*/})"
installed_by_us=true
(cd "$scratch" && DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -o DPkg::Lock::Timeout=120 \
  "./${deb##*/}") </dev/null >"$scratch/apt.log" 2>&1 8>&- 9>&- || {
  tail -n 20 "$scratch/apt.log" >&2
  fail "apt-get install failed"
}
[ "$(package_status)" = ii ] || fail "postlark is not installed after apt-get install ($(package_status))"

program_version=$(/usr/lib/postlark/postlark --version 2>&1)
[[ "$program_version" == *" $version"* ]] ||
  fail "the installed program says '$program_version', the package is $version"
[ "$(stat -c '%U:%G %a' /var/lib/postlark)" = "www-data:www-data 700" ] ||
  fail "/var/lib/postlark is $(stat -c '%U:%G %a' /var/lib/postlark), not www-data:www-data 700"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' postlark)
for path in /etc/postlark/forms/contact.tpl /etc/postlark/forms/apply.tpl /etc/postlark/forms/order.tpl \
    /etc/apache2/conf-available/postlark.conf /etc/lighttpd/conf-available/50-postlark.conf \
    /etc/nginx/snippets/postlark.conf; do
  grep -qF " $path " <<<"$conffiles" || fail "$path is not a conffile"
done
template=/etc/postlark/forms/contact.tpl
for text in '<SMTPSERVER>localhost</SMTPSERVER>' '<DFILE>/var/lib/postlark/contact-log.txt</DFILE>' \
    '<STATEFILE>/var/lib/postlark/contact-state</STATEFILE>'; do
  grep -qF "$text" "$template" || fail "$template has no $text"
done
for link in /etc/lighttpd/conf-enabled/50-postlark.conf /etc/apache2/conf-enabled/postlark.conf; do
  [ ! -e "$link" ] || fail "installing enabled $link"
done

# --- The mail capture ---------------------------------------------------------------------------

smtp_port=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$scratch/mail"
PYTHONPATH=$SOURCE/tests/e2e "$PYTHON" -m aiosmtpd -n -l "127.0.0.1:$smtp_port" \
  -c capture_handler.CaptureHandler "$scratch/mail" </dev/null >"$scratch/aiosmtpd.log" 2>&1 8>&- 9>&- &
smtp_pid=$!
wait_until 20 "the mail capture on 127.0.0.1:$smtp_port" port_open "$smtp_port" || fail "no mail capture"
# As an administrator would: the installed template sends to the mail server of the site.
sed -i "s|<SMTPSERVER>localhost</SMTPSERVER>|<SMTPSERVER>127.0.0.1:$smtp_port</SMTPSERVER>|" "$template"
grep -qF "<SMTPSERVER>127.0.0.1:$smtp_port</SMTPSERVER>" "$template" || fail "cannot point $template at the capture"

# --- One server ---------------------------------------------------------------------------------

syslog_running() {
  [ -S /dev/log ] || return 1
  local daemon  # process names as the kernel keeps them: at most 15 characters
  for daemon in rsyslogd syslog-ng syslogd systemd-journal; do
    pgrep -x "$daemon" >/dev/null && return 0
  done
  return 1
}

# mail_arrived FOLDER NAME EMAIL TEXT: the form's message to the owner and the automatic
# reply to the visitor's address are both in the capture.
mail_arrived() {
  "$PYTHON" - "$@" <<'EOF'
import json, pathlib, sys
folder, name, email, text = sys.argv[1:]
main = reply = False
for envelope in sorted(pathlib.Path(folder).glob("*.json")):
    record = json.loads(envelope.read_text())
    body = envelope.with_suffix(".eml").read_bytes()
    if record["rcpt_tos"] == ["owner@example.com"] and \
            ("Subject: Contact form: message from %s\r\n" % name).encode() in body and \
            ("Name:      %s\r\n" % name).encode() in body and text.encode() in body:
        main = True
    if record["rcpt_tos"] == [email] and b"Subject: Thank you for your message\r\n" in body:
        reply = True
sys.exit(0 if main and reply else 1)
EOF
}

# new_log_has FILE TEXT: TEXT on a line that the stage added to FILE.
new_log_has() {
  [ -f "$1" ] && tail -c +"$(($(log_offset "$1") + 1))" "$1" | grep -qF -- "$2"
}

# system_log_has TEXT: the journal (ident postlark), /var/log/syslog or the stage's own
# /dev/log has TEXT since the start.
system_log_has() {
  if [ -n "$own_log_pid" ]; then
    grep -F 'postlark[' "$scratch/syslog.txt" 2>/dev/null | grep -qF -- "$1"
    return
  fi
  if command -v journalctl >/dev/null 2>&1 && pgrep -x systemd-journal >/dev/null &&
      journalctl -q -t postlark --since "@$stage_epoch" -o cat 2>/dev/null | grep -qF -- "$1"; then
    return 0
  fi
  [ -f /var/log/syslog ] && tail -c +"$((syslog_offset + 1))" /var/log/syslog | grep -F 'postlark[' |
    grep -qF -- "$1"
}

# not_served URL_PATH: the answer holds no template, no record and not the program.
not_served() {
  local body=$scratch/answer
  curl -s --path-as-is --max-time 30 -o "$body" -H "Host: $host" "http://127.0.0.1$1" || return 0
  if grep -qF '<SMTPSERVER>' "$body" || grep -qF ';ann.' "$body" || cmp -s -n 4 "$body" <(printf '\177ELF'); then
    echo "test-package: $server served $1" >&2
    return 1
  fi
}

# try_server SERVER HOST ERROR_LOG: the example form through the running server.
try_server() {
  server=$1 host=$2
  local error_log=$3
  local name="Ann ${server^}" email="ann.$server@example.org"
  wait_until 30 "$server on 127.0.0.1:80" port_open 80 || return 1

  local code
  code=$(curl -sS --max-time 30 -o "$scratch/$server-form.html" -w '%{http_code}' -H "Host: $host" \
    "http://127.0.0.1/postlark/contact.html") || return 1
  [ "$code" = 200 ] || { echo "test-package: /postlark/contact.html answered $code" >&2; return 1; }
  grep -qF 'action="/cgi-bin/postlark?contact.tpl"' "$scratch/$server-form.html" ||
    { echo "test-package: /postlark/contact.html is not the contact form" >&2; return 1; }

  # The fields of contact.html, in its order, encoded as a browser posts them.
  local body="recipient=owner%40example.com&name=Ann+${server^}&email=ann.$server%40example.org"
  body+="&message=Hello+through+$server.%0D%0ASee+you+soon."
  code=$(curl -sS --max-time 30 -o "$scratch/$server-page.html" -w '%{http_code}' -H "Host: $host" \
    -H "Origin: http://$host" -H "Referer: http://$host/postlark/contact.html" \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-raw "$body" \
    "http://127.0.0.1/cgi-bin/postlark?contact.tpl") || return 1
  if [ "$code" != 200 ] || ! grep -qF "Thank you, $name!" "$scratch/$server-page.html"; then
    echo "test-package: the form through $server answered $code, not the thank-you page:" >&2
    head -c 2000 "$scratch/$server-page.html" >&2
    echo >&2
    return 1
  fi
  wait_until 20 "both messages of the $server submission" \
    mail_arrived "$scratch/mail" "$name" "$email" "Hello through $server." || return 1

  local record=/var/lib/postlark/contact-log.txt
  grep -qF ";$name;$email" "$record" 2>/dev/null ||
    { echo "test-package: no record of the $server submission in $record" >&2; return 1; }
  [ "$(stat -c '%U %a' "$record")" = "www-data 640" ] ||
    { echo "test-package: $record is $(stat -c '%U %a' "$record"), not www-data 640" >&2; return 1; }
  [ -f /var/lib/postlark/contact-state ] || { echo "test-package: no state file" >&2; return 1; }

  wait_until 10 "the log line in $error_log" \
    new_log_has "$error_log" "postlark: template=contact.tpl remote=127.0.0.1 outcome=sent" || return 1
  if syslog_running || [ -n "$own_log_pid" ]; then
    wait_until 10 "the log line in the system log" \
      system_log_has "template=contact.tpl remote=127.0.0.1 outcome=sent" || return 1
  fi

  local path
  for path in /cgi-bin/postlark /cgi-bin/contact.tpl /cgi-bin/postlark/contact.tpl /cgi-bin/postlark%2fcontact.tpl \
      /postlark/contact.tpl /postlark/../../../../etc/postlark/forms/contact.tpl \
      /postlark/..%2f..%2f..%2f..%2fetc/postlark/forms/contact.tpl /etc/postlark/forms/contact.tpl \
      /postlark/../../../../var/lib/postlark/contact-log.txt /var/lib/postlark/contact-log.txt \
      /usr/lib/postlark/postlark /postlark/../../../lib/postlark/postlark; do
    not_served "$path" || return 1
  done
  note "$server: the thank-you page, both messages, the record and the log line; nothing else served"
}

stage_epoch=$(date +%s)
syslog_offset=$(stat -c %s /var/log/syslog 2>/dev/null || echo 0)
if syslog_running; then
  note "a syslog daemon runs: the log line is looked for in the system log too"
elif [ ! -e /dev/log ]; then
  # No system log on this machine: the stage keeps /dev/log itself while it runs (and takes
  # it away at its end), so that the line's way through syslog(3) is seen all the same.
  "$PYTHON" - "$scratch/syslog.txt" <<'EOF' &
import os, socket, sys
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind("/dev/log")
os.chmod("/dev/log", 0o666)
with open(sys.argv[1], "ab", buffering=0) as out:
    while True:
        out.write(log.recv(65536) + b"\n")
EOF
  own_log_pid=$!
  wait_until 10 "the stage's own /dev/log" test -S /dev/log || fail "cannot make /dev/log"
  note "no syslog daemon runs: the stage receives the system log's lines on /dev/log itself"
else
  note "/dev/log is there but no syslog daemon is known to run: the system log is not checked"
fi

# lighttpd
note "lighttpd: lighty-enable-mod postlark"
lighty-enable-mod postlark </dev/null >>"$scratch/services.log" 2>&1 || fail "lighty-enable-mod postlark failed"
timeout 30 lighttpd -tt -f /etc/lighttpd/lighttpd.conf >>"$scratch/services.log" 2>&1 ||
  fail "lighttpd does not take the enabled setup (lighttpd -tt)"
start_service lighttpd || fail "lighttpd does not start"
# lighttpd hands a CGI program its own standard error: the setup's breakage log, if it has one.
lighttpd_log=$(sed -n 's/^[[:space:]]*server\.breakagelog[[:space:]]*=[[:space:]]*"\([^"]*\)".*/\1/p' \
  /etc/lighttpd/conf-available/50-postlark.conf)
try_server lighttpd 127.0.0.1 "${lighttpd_log:-/var/log/lighttpd/error.log}" || fail "the form through lighttpd"
stop_service lighttpd
lighty-disable-mod postlark </dev/null >>"$scratch/services.log" 2>&1 || fail "lighty-disable-mod postlark failed"
wait_until 30 "port 80 to be free after lighttpd" port_closed 80 || fail "lighttpd does not stop"

# Apache
note "Apache: a2enmod cgid && a2enconf postlark"
if [ ! -e /etc/apache2/mods-enabled/cgid.load ]; then
  cgid_enabled_by_us=true
  a2enmod -q cgid </dev/null >>"$scratch/services.log" 2>&1 || fail "a2enmod cgid failed"
fi
a2enconf -q postlark </dev/null >>"$scratch/services.log" 2>&1 || fail "a2enconf postlark failed"
timeout 30 apache2ctl configtest >>"$scratch/services.log" 2>&1 ||
  fail "Apache does not take the enabled setup (apache2ctl configtest)"
start_service apache2 || fail "Apache does not start"
try_server apache 127.0.0.1 /var/log/apache2/error.log || fail "the form through Apache"
stop_service apache2
a2disconf -q postlark </dev/null >>"$scratch/services.log" 2>&1 || fail "a2disconf postlark failed"
if $cgid_enabled_by_us; then
  a2dismod -q cgid </dev/null >>"$scratch/services.log" 2>&1 || fail "a2dismod cgid failed"
  cgid_enabled_by_us=false
fi
wait_until 30 "port 80 to be free after Apache" port_closed 80 || fail "Apache does not stop"

# nginx with fcgiwrap: a site of its own whose server block includes the snippet.
note "nginx: a server block that includes snippets/postlark.conf"
cat >"$NGINX_SITE" <<'EOF'
# The site of scripts/test-package.sh, removed when it ends.
server {
    listen 80;
    server_name postlark.test;
    root /var/www/html;

    include snippets/postlark.conf;
}
EOF
timeout 30 nginx -t >>"$scratch/services.log" 2>&1 || fail "nginx does not take the snippet (nginx -t)"
start_service fcgiwrap || fail "fcgiwrap does not start"
wait_until 20 "fcgiwrap's socket $FCGIWRAP_SOCKET" test -S "$FCGIWRAP_SOCKET" || fail "fcgiwrap has no socket"
start_service nginx || fail "nginx does not start"
try_server nginx postlark.test /var/log/nginx/error.log || fail "the form through nginx"
stop_service nginx
stop_service fcgiwrap
rm -f "$NGINX_SITE"
wait_until 30 "port 80 to be free after nginx" port_closed 80 || fail "nginx does not stop"

# --- Purge ----------------------------------------------------------------------------------------

# With the setups of lighttpd and Apache still enabled, as an administrator may leave them:
# purging must not leave either server a link to a file that is gone.
lighty-enable-mod postlark </dev/null >>"$scratch/services.log" 2>&1 || fail "lighty-enable-mod postlark failed"
a2enconf -q postlark </dev/null >>"$scratch/services.log" 2>&1 || fail "a2enconf postlark failed"
note "purging (apt-get purge -y postlark)"
DEBIAN_FRONTEND=noninteractive timeout 600 apt-get purge -y -o DPkg::Lock::Timeout=120 postlark \
  </dev/null >>"$scratch/apt.log" 2>&1 8>&- 9>&- || fail "apt-get purge failed"
status_after=$(package_status)
[ -z "$status_after" ] || [ "$status_after" = un ] || fail "postlark is still known to dpkg after purge ($status_after)"
for path in /etc/postlark /var/lib/postlark /usr/lib/postlark /usr/share/postlark \
    /etc/apache2/conf-available/postlark.conf /etc/lighttpd/conf-available/50-postlark.conf \
    /etc/nginx/snippets/postlark.conf /etc/apache2/conf-enabled/postlark.conf \
    /etc/lighttpd/conf-enabled/50-postlark.conf; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path is left after purge"
  fi
done
timeout 30 apache2ctl configtest >>"$scratch/services.log" 2>&1 || fail "Apache's configuration does not load after purge"
timeout 30 lighttpd -tt -f /etc/lighttpd/lighttpd.conf >>"$scratch/services.log" 2>&1 ||
  fail "lighttpd's configuration does not load after purge"
for s in lighttpd apache2 nginx fcgiwrap; do
  ! service_running "$s" || fail "$s runs after purge"
done
installed_by_us=false
note "purged: nothing of the package is left, and Apache's and lighttpd's configurations load"
passed=true
