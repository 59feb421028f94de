#!/usr/bin/env bash
# Postlark beside its floor and its peers: builds the release binary, starts a mail sink and
# a web server on free loopback ports, measures a complete request, the floor, the submission
# limit on a full state file, a 10 MiB upload, the peers' start-up (and, for information,
# the Windows build's under Wine when mingw-w64 and Wine are installed), throughput through
# lighttpd and how the cost grows, then prints the table and writes it to bench/RESULTS.md.
# Every step is bounded in time; the whole takes a few minutes.
#
#   bench/run.sh            the full run (the one RESULTS.md comes from)
#   bench/run.sh --quick    fewer runs and shorter loads, to try the script out
set -euo pipefail

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH")
BUILD=${POSTLARK_BENCH_BUILD:-$ROOT/build-bench}
COMMAND_LINE="bench/run.sh${*:+ $*}"

QUICK=0
for arg in "$@"; do
  case $arg in
    --quick) QUICK=1 ;;
    *) echo "usage: bench/run.sh [--quick]" >&2; exit 2 ;;
  esac
done
if ((QUICK)); then
  RUNS_MAIN=60 RUNS_GROWTH=10 RUNS_PEER=10 RUNS_MEM=10 WARMUP=5 WRK_SECONDS=2
else
  RUNS_MAIN=400 RUNS_GROWTH=40 RUNS_PEER=60 RUNS_MEM=50 WARMUP=20 WRK_SECONDS=6
fi

log() { printf '== %s\n' "$*" >&2; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

# --- Tools: installed when missing (Debian, as root) ---------------------------------------
APT_UPDATED=0
install_packages() {
  [[ $(id -u) == 0 ]] || die "missing packages ($*) and not root: install them first"
  if ((!APT_UPDATED)); then
    timeout 300 apt-get update -qq || true
    APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v wrk >/dev/null || missing+=(wrk)
command -v lighttpd >/dev/null || missing+=(lighttpd)
command -v php-cgi >/dev/null || missing+=(php-cgi)
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v curl >/dev/null || missing+=(curl)
command -v openssl >/dev/null || missing+=(openssl)
[[ -f /usr/include/openssl/ssl.h ]] || missing+=(libssl-dev)
[[ -f /etc/ssl/certs/ca-certificates.crt ]] || missing+=(ca-certificates)
[[ -x /usr/bin/time ]] || missing+=(time)
[[ -x /usr/bin/python3 ]] || missing+=(python3)
perl -MCGI -MNet::SMTP -e 1 2>/dev/null || missing+=(libcgi-pm-perl)
if ! command -v smtp-sink >/dev/null; then
  # "No configuration": no Postfix daemon runs and nothing can leave the machine.
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  missing+=(postfix)
fi
((${#missing[@]} == 0)) || { log "installing ${missing[*]}"; install_packages "${missing[@]}"; }
# postlark.exe under Wine, for information only: with the cross compiler of the toolchain
# file and Wine, when both are installed (never installed here).
WINE64=$(command -v wine64 || true)
[[ -n $WINE64 || ! -x /usr/lib/wine/wine64 ]] || WINE64=/usr/lib/wine/wine64
WINESERVER=$(command -v wineserver || true)
[[ -n $WINESERVER || ! -x /usr/lib/wine/wineserver ]] || WINESERVER=/usr/lib/wine/wineserver
WINDOWS=0
command -v x86_64-w64-mingw32-g++-posix >/dev/null && [[ -n $WINE64 && -n $WINESERVER ]] && WINDOWS=1
BUILD_WINDOWS=${POSTLARK_BENCH_WINDOWS_BUILD:-$ROOT/build-bench-windows}

# --- Scratch folder, servers, clean-up -------------------------------------------------------
WORK=$(mktemp -d /tmp/postlark-bench.XXXXXX)
SERVER_PIDS=()
# Wine's own prefix, and its server once it is kept running.
WINE_ENV=(WINEPREFIX="$WORK/wine" WINEDEBUG=-all)
WINE_SERVER_UP=0
cleanup() {
  local pid
  for pid in "${SERVER_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${SERVER_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((WINE_SERVER_UP)); then env "${WINE_ENV[@]}" timeout 30 "$WINESERVER" -k 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK"/{bin,cgi-bin,cases,json,mem,wrk,htdocs}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_port() {
  local port=$1 i
  for ((i = 0; i < 100; i++)); do
    (: </dev/tcp/127.0.0.1/"$port") 2>/dev/null && return 0
    sleep 0.05
  done
  die "nothing listens on 127.0.0.1:$port"
}

# --- Build ----------------------------------------------------------------------------------
log "building the release binary in $BUILD"
timeout 300 cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  >"$WORK/cmake.log" 2>&1 || { cat "$WORK/cmake.log" >&2; die "cmake failed"; }
timeout 600 cmake --build "$BUILD" -j4 >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; die "build failed"; }
file -L "$BUILD/postlark" | grep -q 'statically linked' || log "note: $BUILD/postlark is not statically linked"
CC=${CC:-gcc}
for tool in noop stdin_exec smtp_floor; do
  "$CC" -O2 -Wall -Wextra -static -o "$WORK/bin/$tool" "$BENCH/$tool.c"
done
"$CC" -O2 -Wall -Wextra -static -DNOOP_CGI -o "$WORK/cgi-bin/noop-cgi" "$BENCH/noop.c"
# The TLS probe links OpenSSL statically, as the program does; the TLS sink is a server and
# links it as any server would.
"$CC" -O2 -Wall -Wextra -static -o "$WORK/bin/tls_costs" "$BENCH/tls_costs.c" -lssl -lcrypto -lpthread -ldl 2>/dev/null ||
  die "cannot build tls_costs (libssl-dev)"
"$CC" -O2 -Wall -Wextra -o "$WORK/bin/tls_sink" "$BENCH/tls_sink.c" -lssl -lcrypto || die "cannot build tls_sink"
# The state file filler works on the program's own state table: the build's core library.
CXX=${CXX:-g++}
"$CXX" -std=c++17 -O2 -Wall -Wextra -I"$ROOT" -o "$WORK/bin/state_fill" "$BENCH/state_fill.cpp" "$BUILD/libpostlark_core.a" ||
  die "cannot build state_fill"
cp "$BUILD/postlark" "$WORK/cgi-bin/postlark"
# The Windows program as `cmake --install` gives it (stripped), in its own build folder.
if ((WINDOWS)); then
  log "building postlark.exe (mingw-w64) in $BUILD_WINDOWS"
  timeout 300 cmake -S "$ROOT" -B "$BUILD_WINDOWS" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >"$WORK/cmake-windows.log" 2>&1 || { cat "$WORK/cmake-windows.log" >&2; die "cmake failed (Windows)"; }
  timeout 600 cmake --build "$BUILD_WINDOWS" -j4 >"$WORK/build-windows.log" 2>&1 ||
    { cat "$WORK/build-windows.log" >&2; die "the Windows build failed"; }
  timeout 120 cmake --install "$BUILD_WINDOWS" --prefix "$WORK/windows" >"$WORK/install-windows.log" 2>&1 ||
    { cat "$WORK/install-windows.log" >&2; die "cmake --install failed (Windows)"; }
fi
POSTLARK=$WORK/cgi-bin/postlark
NOOP=$WORK/bin/noop
FEED=$WORK/bin/stdin_exec
FLOOR=$WORK/bin/smtp_floor
: >"$WORK/htdocs/empty.php"

# --- Servers --------------------------------------------------------------------------------
SMTP_PORT=$(free_port)
sink_user=()
[[ $(id -u) == 0 ]] && sink_user=(-u nobody)
smtp-sink "${sink_user[@]}" 127.0.0.1:"$SMTP_PORT" 1024 >"$WORK/smtp-sink.log" 2>&1 &
SERVER_PIDS+=($!)
wait_for_port "$SMTP_PORT"

HTTP_PORT=$(free_port)
cat >"$WORK/lighttpd.conf" <<EOF
server.document-root = "$WORK/htdocs"
server.bind = "127.0.0.1"
server.port = $HTTP_PORT
server.errorlog = "$WORK/lighttpd-error.log"
server.max-connections = 256
server.modules = ( "mod_alias", "mod_cgi" )
alias.url = ( "/cgi-bin/" => "$WORK/cgi-bin/" )
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ( "" => "" ) }
EOF
lighttpd -tt -f "$WORK/lighttpd.conf" >/dev/null || die "lighttpd rejects its configuration"
lighttpd -D -f "$WORK/lighttpd.conf" &
SERVER_PIDS+=($!)
wait_for_port "$HTTP_PORT"

# The TLS sinks: a test CA made here, one sink with an ECDSA P-256 certificate and one with
# an RSA 2048 one, each on a STARTTLS port and an implicit TLS port.
TLS=$WORK/tls
mkdir -p "$TLS/cadir"
tls_openssl() { timeout 60 openssl "$@" >>"$TLS/openssl.log" 2>&1 || die "openssl $1 failed (see $TLS/openssl.log)"; }
tls_openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$TLS/ca.key" -out "$TLS/ca.pem" \
  -days 7 -subj "/CN=Postlark Bench CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$TLS/server.ext"
for kind in ec rsa; do
  if [[ $kind == ec ]]; then key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256); else key=(-newkey rsa:2048); fi
  tls_openssl req "${key[@]}" -nodes -keyout "$TLS/$kind.key" -out "$TLS/$kind.csr" -subj /CN=localhost
  tls_openssl x509 -req -in "$TLS/$kind.csr" -CA "$TLS/ca.pem" -CAkey "$TLS/ca.key" -CAcreateserial \
    -out "$TLS/$kind.pem" -days 7 -extfile "$TLS/server.ext"
done
cp "$TLS/ca.pem" "$TLS/cadir/" && tls_openssl rehash "$TLS/cadir"
cp "$TLS/ca.pem" "$WORK/cgi-bin/bench-ca.pem"
TLS_USER=bench@x.test
TLS_PASSWORD=bench-$RANDOM-$RANDOM
printf '%s\n%s\n' "$TLS_USER" "$TLS_PASSWORD" >"$WORK/cgi-bin/bench-login.txt"
chmod 600 "$WORK/cgi-bin/bench-login.txt"
declare -A TLS_PORT TLS_IMPLICIT
for kind in ec rsa; do
  TLS_PORT[$kind]=$(free_port) TLS_IMPLICIT[$kind]=$(free_port)
  "$WORK/bin/tls_sink" "$TLS/$kind.pem" "$TLS/$kind.key" "$TLS_USER" "$TLS_PASSWORD" \
    "${TLS_PORT[$kind]}" "${TLS_IMPLICIT[$kind]}" 2>"$TLS/sink-$kind.log" &
  SERVER_PIDS+=($!)
  wait_for_port "${TLS_PORT[$kind]}"
  wait_for_port "${TLS_IMPLICIT[$kind]}"
done

# --- Cases ----------------------------------------------------------------------------------
/usr/bin/python3 "$BENCH/cases.py" "$BENCH/templates/request.tpl" "127.0.0.1:$SMTP_PORT" "$WORK/cgi-bin" "$WORK/cases" \
  "localhost:${TLS_PORT[ec]}" "localhost:${TLS_PORT[rsa]}"
REQUEST_BODY=$WORK/cases/request.body

# The CGI environment of a POST of BODY to TEMPLATE, in CGI_VARS: a body with a BODY.type
# file beside it (a multipart one) gets that Content-Type, every other goes without one.
# cgi_vars TEMPLATE BODY
cgi_vars() {
  CGI_VARS=(PATH=/usr/bin:/bin REQUEST_METHOD=POST CONTENT_LENGTH="$(stat -c %s "$2")" QUERY_STRING="$1"
    SERVER_SOFTWARE=bench)
  if [[ -f $2.type ]]; then CGI_VARS+=(CONTENT_TYPE="$(<"$2.type")"); fi
}
# Runs the program once on TEMPLATE and BODY as the web server would, output to stdout.
cgi_once() {
  cgi_vars "$1" "$2"
  env -i "${CGI_VARS[@]}" timeout 60 "$POSTLARK" <"$2"
}
# Every case must end with the success page, or its times mean nothing.
check_case() {
  local out
  out=$(cgi_once "$1" "$2" | head -c 200000 | tr -d '\0')
  grep -q 'BENCH-OK' <<<"$out" || { printf '%s\n' "$out" | head -c 1500 >&2; echo >&2; die "case $1 on $2 does not reach the success page"; }
}

# hyperfine over commands that get the CGI environment of TEMPLATE and BODY.
# cgi_hyperfine NAME TEMPLATE BODY RUNS WARMUP COMMAND...
cgi_hyperfine() {
  local name=$1 tpl=$2 body=$3 runs=$4 warmup=$5
  shift 5
  cgi_vars "$tpl" "$body"
  timeout 600 env -i "${CGI_VARS[@]}" \
    hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$WORK/json/$name.json" "$@" \
    >/dev/null 2>"$WORK/json/$name.err" || { cat "$WORK/json/$name.err" >&2; die "hyperfine failed on $name"; }
}
# Peak resident memory in KiB of RUNS runs of the program on TEMPLATE and BODY, one a line.
# cgi_memory NAME TEMPLATE BODY RUNS
cgi_memory() {
  local name=$1 tpl=$2 body=$3 runs=$4 i
  : >"$WORK/mem/$name.txt"
  cgi_vars "$tpl" "$body"
  for ((i = 0; i < runs; i++)); do
    env -i "${CGI_VARS[@]}" timeout 60 /usr/bin/time -f %M -o "$WORK/mem/$name.one" "$POSTLARK" <"$body" >/dev/null
    cat "$WORK/mem/$name.one" >>"$WORK/mem/$name.txt"
  done
}
# plain_memory NAME RUNS COMMAND...: the same for any command, stdin empty.
plain_memory() {
  local name=$1 runs=$2 i
  shift 2
  : >"$WORK/mem/$name.txt"
  for ((i = 0; i < runs; i++)); do
    env -i PATH=/usr/bin:/bin timeout 60 /usr/bin/time -f %M -o "$WORK/mem/$name.one" "$@" </dev/null >/dev/null
    cat "$WORK/mem/$name.one" >>"$WORK/mem/$name.txt"
  done
}

while IFS=$'\t' read -r -u 3 group x tpl body size; do check_case "$tpl" "$body"; done 3<"$WORK/cases/cases.tsv"
printf 'From: %s\r\nTo: a@x.test\r\nSubject: one message\r\n\r\nThe analytical engine weaves algebraic patterns.\r\n' \
  "$TLS_USER" >"$WORK/cases/curl-message.txt"
curl_tls() {  # curl_tls KIND: curl's command line for one message over STARTTLS with AUTH PLAIN
  echo "curl -sS --ssl-reqd --url smtp://localhost:${TLS_PORT[$1]} --login-options AUTH=PLAIN --user $TLS_USER:$TLS_PASSWORD" \
    "--cacert $TLS/ca.pem --mail-from $TLS_USER --mail-rcpt a@x.test --upload-file $WORK/cases/curl-message.txt"
}
for kind in ec rsa; do
  timeout 30 $(curl_tls $kind) || die "curl's message over STARTTLS to the $kind sink failed"
  timeout 30 "$WORK/bin/tls_costs" handshake localhost "${TLS_IMPLICIT[$kind]}" file "$TLS/ca.pem" ||
    die "tls_costs' handshake with the $kind sink failed"
done
for kind in ec rsa; do
  [[ ! -s $TLS/sink-$kind.log ]] || { cat "$TLS/sink-$kind.log" >&2; die "the $kind sink refused a login"; }
done
"$FLOOR" 127.0.0.1 "$SMTP_PORT" || die "the floor client's dialogue with smtp-sink failed"
"$FLOOR" 127.0.0.1 "$SMTP_PORT" split || die "the floor client's dialogue with smtp-sink failed"

# --- 1. The complete request and the floor --------------------------------------------------
# The floor is the static no-op started the same way (through stdin_exec, which puts the body
# on standard input) and the same dialogue made by a minimal static client.  stdin_exec's own
# cost is the difference between the no-op through it and the no-op alone.
log "complete request, floor ($RUNS_MAIN runs each)"
cgi_hyperfine core request.tpl "$REQUEST_BODY" "$RUNS_MAIN" "$WARMUP" \
  -n noop "$NOOP" \
  -n noop_fed "$FEED $REQUEST_BODY $NOOP" \
  -n postlark "$FEED $REQUEST_BODY $POSTLARK" \
  -n dialogue "$FLOOR 127.0.0.1 $SMTP_PORT" \
  -n dialogue_split "$FLOOR 127.0.0.1 $SMTP_PORT split"
log "peak memory ($RUNS_MEM runs)"
cgi_memory postlark request.tpl "$REQUEST_BODY" "$RUNS_MEM"
plain_memory noop "$RUNS_MEM" "$NOOP"

# --- 1b. Over TLS ---------------------------------------------------------------------------
# The complete request over STARTTLS + AUTH PLAIN to the TLS sink, beside the same request in
# plain SMTP to the same sink, and curl sending one message over STARTTLS with AUTH; then what
# a one-shot TLS client's start costs, part by part (tls_costs, one process each).
log "TLS: complete request, curl, start-up costs ($RUNS_MAIN runs each)"
cgi_hyperfine tls-plain tls-plain.tpl "$REQUEST_BODY" "$RUNS_MAIN" "$WARMUP" -n postlark "$FEED $REQUEST_BODY $POSTLARK"
for kind in ec rsa; do
  cgi_hyperfine "tls-$kind" "tls-$kind.tpl" "$REQUEST_BODY" "$RUNS_MAIN" "$WARMUP" -n postlark "$FEED $REQUEST_BODY $POSTLARK"
  timeout 600 env -i PATH=/usr/bin:/bin hyperfine -N --style none --warmup 5 --runs "$RUNS_PEER" \
    --export-json "$WORK/json/curl-$kind.json" -n curl "$(curl_tls $kind)" \
    >/dev/null 2>"$WORK/json/curl-$kind.err" || { cat "$WORK/json/curl-$kind.err" >&2; die "hyperfine failed on curl"; }
done
cgi_memory tls-ec tls-ec.tpl "$REQUEST_BODY" "$RUNS_MEM"
COSTS=$WORK/bin/tls_costs
timeout 600 env -i PATH=/usr/bin:/bin hyperfine -N --style none --warmup "$WARMUP" --runs "$RUNS_MAIN" \
  --export-json "$WORK/json/tls-costs.json" \
  -n noop "$NOOP" \
  -n init "$COSTS init" \
  -n ca_file "$COSTS file $TLS/ca.pem" \
  -n ca_dir "$COSTS dir /etc/ssl/certs" \
  -n ca_bundle "$COSTS file /etc/ssl/certs/ca-certificates.crt" \
  -n handshake_ec "$COSTS handshake localhost ${TLS_IMPLICIT[ec]} file $TLS/ca.pem" \
  -n handshake_ec_dir "$COSTS handshake localhost ${TLS_IMPLICIT[ec]} dir $TLS/cadir" \
  -n handshake_rsa "$COSTS handshake localhost ${TLS_IMPLICIT[rsa]} file $TLS/ca.pem" \
  >/dev/null 2>"$WORK/json/tls-costs.err" || { cat "$WORK/json/tls-costs.err" >&2; die "hyperfine failed on tls_costs"; }
[[ -f /etc/ssl/certs/ca-certificates.crt ]] || die "no system CA bundle to time"

# --- 1c. The submission limit and the reply throttle on a full state file --------------------
# The complete request once without LIMIT and STATEFILE, once with the highest LIMIT and the
# state file, its reply through the reply throttle. Before every run the state file is put
# back (bench/state_fill.cpp): once as a file of two entries, once full, every slot holding a
# live entry, so that each run finds the buckets of the limit and of the reply full and takes
# their oldest slots for its two entries. Put back, the file never holds the reply of an
# earlier run: every run sends its reply, as the plain request does. The plain request gets
# the same copy before it, unread.
log "LIMIT and the reply throttle on a full state file ($RUNS_MAIN runs each)"
STATE=$WORK/cgi-bin/limit-state.dat
STATE_FULL=$WORK/cases/full.state
STATE_FEW=$WORK/cases/few.state
NOW=$(date +%s)
"$WORK/bin/state_fill" "$STATE_FEW" "$NOW" 2 >"$WORK/state-few.txt" || { cat "$WORK/state-few.txt" >&2; die "state_fill failed"; }
"$WORK/bin/state_fill" "$STATE_FULL" "$NOW" >"$WORK/state-fill.txt" || { cat "$WORK/state-fill.txt" >&2; die "state_fill failed"; }
# On either file a request sends its reply, and the next one's reply is held back.
for state in "$STATE_FEW" "$STATE_FULL"; do
  cp "$state" "$STATE"
  first=$(cgi_once limit.tpl "$REQUEST_BODY" 2>&1 >/dev/null)
  second=$(cgi_once limit.tpl "$REQUEST_BODY" 2>&1 >/dev/null)
  [[ $first == *outcome=sent* && $first != *replies_withheld* && $first != *"started afresh"* ]] ||
    { echo "$first" >&2; die "the limited request on $(basename "$state") did not send its reply"; }
  [[ $second == *replies_withheld=1* ]] || { echo "$second" >&2; die "the reply throttle did not hold back the second reply"; }
done
"$WORK/bin/state_fill" check "$STATE" >>"$WORK/state-fill.txt" ||
  { cat "$WORK/state-fill.txt" >&2; die "the state file is no longer full of live entries"; }
cgi_hyperfine limit-plain request.tpl "$REQUEST_BODY" "$RUNS_MAIN" "$WARMUP" --prepare "cp $STATE_FULL $STATE" \
  -n postlark "$FEED $REQUEST_BODY $POSTLARK"
cgi_hyperfine limit-few limit.tpl "$REQUEST_BODY" "$RUNS_MAIN" "$WARMUP" --prepare "cp $STATE_FEW $STATE" \
  -n postlark "$FEED $REQUEST_BODY $POSTLARK"
cgi_hyperfine limit-full limit.tpl "$REQUEST_BODY" "$RUNS_MAIN" "$WARMUP" --prepare "cp $STATE_FULL $STATE" \
  -n postlark "$FEED $REQUEST_BODY $POSTLARK"
"$WORK/bin/state_fill" check "$STATE" >>"$WORK/state-fill.txt" ||
  { cat "$WORK/state-fill.txt" >&2; die "the state file is no longer full of live entries after the runs"; }

# --- 1c'. The same through a state server -----------------------------------------------------
# The limited template with STATESERVER instead of STATEFILE: a private redis-server on
# loopback (nothing kept on disk). Before every run (not timed) the counted entries are taken
# out, the hash key left, so that every run is counted and sends its reply as above: one
# connection, one GET of the key, one script that checks and counts both.
log "LIMIT and the reply throttle through Redis on loopback ($RUNS_MAIN runs)"
REDIS_PORT=$(free_port)
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" \
  --daemonize no >"$WORK/redis.log" 2>&1 &
SERVER_PIDS+=($!)
wait_for_port "$REDIS_PORT"
sed "s|<STATEFILE>limit-state.dat</STATEFILE>|<STATESERVER>redis://127.0.0.1:$REDIS_PORT</STATESERVER>|" \
  "$WORK/cgi-bin/limit.tpl" >"$WORK/cgi-bin/limit-redis.tpl"
grep -q "<STATESERVER>" "$WORK/cgi-bin/limit-redis.tpl" || die "limit.tpl has no STATEFILE to replace"
FORGET="/usr/bin/redis-cli -p $REDIS_PORT EVAL \"for _, p in ipairs({'postlark:limit:*', 'postlark:reply:*'}) do for _, k in ipairs(redis.call('KEYS', p)) do redis.call('DEL', k) end end\" 0"
eval "$FORGET" >/dev/null
first=$(cgi_once limit-redis.tpl "$REQUEST_BODY" 2>&1 >/dev/null)
second=$(cgi_once limit-redis.tpl "$REQUEST_BODY" 2>&1 >/dev/null)
[[ $first == *outcome=sent* && $first != *replies_withheld* ]] ||
  { echo "$first" >&2; die "the request through Redis did not send its reply"; }
[[ $second == *replies_withheld=1* ]] || { echo "$second" >&2; die "Redis's reply throttle did not hold back the second reply"; }
cgi_hyperfine limit-redis limit-redis.tpl "$REQUEST_BODY" "$RUNS_MAIN" "$WARMUP" --prepare "$FORGET" \
  -n postlark "$FEED $REQUEST_BODY $POSTLARK"

# --- 1d. A 10 MiB upload ---------------------------------------------------------------------
# The complete request posted as multipart/form-data with one file of 10 MiB, which goes out
# in base64 as an attachment of the main message; beside it the floor's dialogue with a main
# message of as many base64 lines, which shows what smtp-sink takes to swallow them.
log "a 10 MiB multipart upload with one file ($RUNS_GROWTH runs, memory $RUNS_MEM runs)"
while IFS=$'\t' read -r -u 3 group x tpl body size; do
  [[ $group == upload ]] || continue
  "$FLOOR" 127.0.0.1 "$SMTP_PORT" attach "$x" || die "the floor client's dialogue with an attachment failed"
  cgi_hyperfine "upload-$x" "$tpl" "$body" "$RUNS_GROWTH" 3 -n "upload-$x" "$FEED $body $POSTLARK" \
    -n dialogue_attach "$FLOOR 127.0.0.1 $SMTP_PORT attach $x"
  cgi_memory "upload-$x" "$tpl" "$body" "$RUNS_MEM"
done 3<"$WORK/cases/cases.tsv"

# --- 2. The peers' start-up -----------------------------------------------------------------
log "peers' start-up ($RUNS_PEER runs each)"
timeout 600 env -i PATH=/usr/bin:/bin hyperfine -N --style none --warmup 5 --runs "$RUNS_PEER" \
  --export-json "$WORK/json/peers.json" \
  -n perl "perl -MCGI -MNet::SMTP -e 1" \
  -n php "php-cgi $WORK/htdocs/empty.php" \
  -n python "/usr/bin/python3 -c 'import smtplib, email'" \
  >/dev/null 2>"$WORK/json/peers.err" || { cat "$WORK/json/peers.err" >&2; die "hyperfine failed on the peers"; }
plain_memory perl 10 perl -MCGI -MNet::SMTP -e 1
plain_memory php 10 php-cgi "$WORK/htdocs/empty.php"
plain_memory python 10 /usr/bin/python3 -c 'import smtplib, email'

# --- 2b. postlark.exe under Wine, for information only ---------------------------------------
# The program's start alone (--version) beside the Windows build's under Wine, and the
# complete request under Wine beside the program's in the same run. Wine is not Windows:
# the rows say what Wine costs here, not what the program costs under IIS. Wine's server is
# started once and kept running (wineserver -p), and warmed, so that no run pays for it.
START_CMDS=(-n native "$POSTLARK --version")
if ((WINDOWS)); then
  log "start-up: postlark --version, postlark.exe under Wine ($RUNS_PEER runs each)"
  WIN_EXE=$WORK/windows/postlark.exe
  cp "$WORK/cgi-bin/request.tpl" "$WORK/windows/"
  env "${WINE_ENV[@]}" timeout 300 "$WINE64" wineboot --init >"$WORK/wineboot.log" 2>&1 ||
    { cat "$WORK/wineboot.log" >&2; die "wineboot failed"; }
  env "${WINE_ENV[@]}" timeout 120 "$WINESERVER" -w || die "Wine's first server did not end"
  env "${WINE_ENV[@]}" timeout 30 "$WINESERVER" -p || die "cannot start a persistent wineserver"
  WINE_SERVER_UP=1
  [[ $(env -i PATH=/usr/bin:/bin "${WINE_ENV[@]}" timeout 60 "$WINE64" "$WIN_EXE" --version) == "postlark "* ]] ||
    die "postlark.exe --version under Wine does not answer"
  cgi_vars request.tpl "$REQUEST_BODY"
  page=$(env -i "${CGI_VARS[@]}" "${WINE_ENV[@]}" timeout 60 "$WINE64" "$WIN_EXE" <"$REQUEST_BODY" | head -c 200000 | tr -d '\0')
  grep -q 'BENCH-OK' <<<"$page" || { printf '%s\n' "$page" | head -c 1500 >&2; echo >&2; die "postlark.exe under Wine does not reach the success page"; }
  START_CMDS+=(-n wine "$WINE64 $WIN_EXE --version")
else
  log "start-up: postlark --version ($RUNS_PEER runs; no mingw-w64/wine for postlark.exe)"
fi
timeout 600 env -i PATH=/usr/bin:/bin "${WINE_ENV[@]}" hyperfine -N --style none --warmup "$WARMUP" --runs "$RUNS_PEER" \
  --export-json "$WORK/json/startup.json" "${START_CMDS[@]}" \
  >/dev/null 2>"$WORK/json/startup.err" || { cat "$WORK/json/startup.err" >&2; die "hyperfine failed on the start-up"; }
plain_memory version 10 "$POSTLARK" --version
if ((WINDOWS)); then
  cgi_vars request.tpl "$REQUEST_BODY"
  timeout 600 env -i "${CGI_VARS[@]}" "${WINE_ENV[@]}" \
    hyperfine -N --style none --warmup "$WARMUP" --runs "$RUNS_PEER" --export-json "$WORK/json/wine-request.json" \
    -n noop "$NOOP" -n noop_fed "$FEED $REQUEST_BODY $NOOP" -n native "$FEED $REQUEST_BODY $POSTLARK" \
    -n wine "$FEED $REQUEST_BODY $WINE64 $WIN_EXE" \
    >/dev/null 2>"$WORK/json/wine-request.err" || { cat "$WORK/json/wine-request.err" >&2; die "hyperfine failed under Wine"; }
  for name in wine-version wine-request; do
    : >"$WORK/mem/$name.txt"
    for ((i = 0; i < 10; i++)); do
      if [[ $name == wine-version ]]; then
        env -i PATH=/usr/bin:/bin "${WINE_ENV[@]}" timeout 60 /usr/bin/time -f %M -o "$WORK/mem/$name.one" \
          "$WINE64" "$WIN_EXE" --version </dev/null >/dev/null
      else
        env -i "${CGI_VARS[@]}" "${WINE_ENV[@]}" timeout 60 /usr/bin/time -f %M -o "$WORK/mem/$name.one" \
          "$WINE64" "$WIN_EXE" <"$REQUEST_BODY" >/dev/null
      fi
      cat "$WORK/mem/$name.one" >>"$WORK/mem/$name.txt"
    done
  done
fi

# --- 3. Growth ------------------------------------------------------------------------------
log "growth: body, fields, template texts ($RUNS_GROWTH runs each)"
while IFS=$'\t' read -r -u 3 group x tpl body size; do
  [[ $group == request || $group == tls || $group == limit || $group == upload ]] && continue
  cgi_hyperfine "$group-$x" "$tpl" "$body" "$RUNS_GROWTH" 3 -n "$group-$x" "$FEED $body $POSTLARK"
  cgi_memory "$group-$x" "$tpl" "$body" 3
done 3<"$WORK/cases/cases.tsv"
# stdin_exec's cost measured again beside the growth cases, with a body of 1 MiB.
cgi_hyperfine feed-1m request.tpl "$WORK/cases/body-1048576.body" "$RUNS_MAIN" "$WARMUP" \
  -n noop "$NOOP" -n noop_fed "$FEED $WORK/cases/body-1048576.body $NOOP"

# --- 4. Throughput through lighttpd ---------------------------------------------------------
URL=http://127.0.0.1:$HTTP_PORT/cgi-bin
page=$(timeout 30 curl -s --data-binary @"$REQUEST_BODY" "$URL/postlark?request.tpl")
grep -q BENCH-OK <<<"$page" || { printf '%s\n' "$page" >&2; die "postlark through lighttpd does not give the success page"; }
page=$(timeout 30 curl -s --data-binary @"$REQUEST_BODY" "$URL/noop-cgi")
[[ $page == *ok* ]] || die "the no-op CGI through lighttpd does not answer"
records() { if [[ -f $WORK/cgi-bin/data.txt ]]; then wc -l <"$WORK/cgi-bin/data.txt"; else echo 0; fi; }
throughput() {  # throughput NAME CONNECTIONS PATH
  local name=$1 conns=$2 path=$3 threads=$(($2 < 4 ? $2 : 4)) before
  before=$(records)
  BENCH_BODY=$REQUEST_BODY timeout $((WRK_SECONDS + 30)) wrk -t"$threads" -c"$conns" -d"${WRK_SECONDS}s" --timeout 10s \
    --latency -s "$BENCH/post.lua" "$URL/$path" >"$WORK/wrk/$name.txt" 2>&1 || die "wrk failed on $name"
  echo $(($(records) - before)) >"$WORK/wrk/$name.records"
}
log "throughput through lighttpd (${WRK_SECONDS}s per load)"
BENCH_BODY=$REQUEST_BODY timeout 30 wrk -t2 -c8 -d1s -s "$BENCH/post.lua" "$URL/noop-cgi" >/dev/null 2>&1 || true
for conns in 1 8; do
  throughput "noop-c$conns" "$conns" noop-cgi
  throughput "postlark-c$conns" "$conns" "postlark?request.tpl"
done

# --- Machine and report ---------------------------------------------------------------------
{
  echo "cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  echo "cores=$(nproc)"
  echo "kernel=$(uname -sr)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "compiler=$(g++ --version | head -1)"
  echo "libc=$(ldd --version | head -1)"
  echo "hyperfine=$(hyperfine --version)"
  echo "wrk=$(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)"
  echo "lighttpd=$(lighttpd -v | head -1)"
  echo "postfix=$(dpkg-query -W -f='${Version}' postfix 2>/dev/null || echo unknown)"
  echo "perl=$(perl -e 'print $^V')"
  echo "php=$(php-cgi -v | head -1)"
  echo "python=$(/usr/bin/python3 --version)"
  echo "binary=$(stat -c %s "$POSTLARK") bytes, $(file -L "$POSTLARK" | grep -o 'statically linked\|dynamically linked')"
  echo "binary_text=$(size -A "$POSTLARK" | awk '$1 == ".text" {print $2}')"
  echo "openssl=$(openssl version | cut -d' ' -f1-2)"
  echo "curl=$(curl --version | head -1 | cut -d' ' -f1-2)"
  echo "ca_bundle=$(grep -c 'BEGIN CERTIFICATE' /etc/ssl/certs/ca-certificates.crt) certificates"
  echo "revision=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT" status --porcelain 2>/dev/null | grep -q . && echo ' (with uncommitted changes)')"
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "command=$COMMAND_LINE"
  echo "warmup=$WARMUP"
  if ((WINDOWS)); then
    echo "wine=$("$WINE64" --version 2>/dev/null | head -1)"
    echo "mingw=$(x86_64-w64-mingw32-g++-posix --version | head -1)"
    echo "windows_binary=$(stat -c %s "$WIN_EXE")"
  fi
  echo "runs=main $RUNS_MAIN, growth $RUNS_GROWTH, peers $RUNS_PEER, memory $RUNS_MEM, wrk ${WRK_SECONDS}s"
} >"$WORK/machine.txt"

# The content check's row: its own script (a private rspamd beside the same request).
bash "$BENCH/spamcheck.sh" "$POSTLARK" >"$WORK/spamcheck.md" || echo "(the SPAMCHECK row could not be measured)" >"$WORK/spamcheck.md"

/usr/bin/python3 "$BENCH/report.py" "$WORK" "$BENCH/RESULTS.md"
