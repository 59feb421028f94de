#!/usr/bin/env bash
# The content check's row: the complete request of bench/templates/request.tpl beside the same
# request with a SPAMCHECK section, against a private rspamd on a free loopback port (only its
# normal worker, no DNS, none of the modules that ask the network), with rspamd's own time
# for the same message (its answer's time_real) shown apart. The mail goes to smtp-sink.
#
#   bench/spamcheck.sh [--quick] [PROGRAM]     PROGRAM: default build-bench/postlark, else build/postlark
#
# Prints the row's table (markdown) on standard output; the measurements stay in the work
# folder it names on standard error. Every server it starts is stopped by its PID.
set -euo pipefail

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH")
RUNS=300 WARMUP=20
if [[ ${1:-} == --quick ]]; then RUNS=40 WARMUP=5; shift; fi
PROGRAM=${1:-}
if [[ -z $PROGRAM ]]; then
  for candidate in "$ROOT/build-bench/postlark" "$ROOT/build/postlark"; do
    [[ -x $candidate ]] && { PROGRAM=$candidate; break; }
  done
fi
die() { printf 'spamcheck bench: %s\n' "$*" >&2; exit 1; }
[[ -x ${PROGRAM:-} ]] || die "no program: build it first (or name it)"
for tool in rspamd smtp-sink hyperfine; do command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh bench)"; done

WORK=$(mktemp -d /tmp/postlark-bench-spam.XXXXXX)
echo "spamcheck bench: work folder $WORK" >&2
PIDS=()
RSPAMD_PID=
cleanup() {
  local pid
  [[ -n $RSPAMD_PID ]] && kill -- "-$RSPAMD_PID" 2>/dev/null
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The mail sink.
SMTP_PORT=$(free_port)
sink_user=()
[[ $(id -u) == 0 ]] && sink_user=(-u nobody)
smtp-sink "${sink_user[@]}" 127.0.0.1:"$SMTP_PORT" 1024 >"$WORK/smtp-sink.log" 2>&1 &
PIDS+=($!)

# rspamd: Debian's configuration, only the normal worker, the case's thresholds (rspamd's
# defaults: the request's message gets "no action").
RSPAMD=$WORK/rspamd
RSPAMD_PORT=$(free_port)
mkdir -p "$RSPAMD/local.d" "$RSPAMD/db" "$RSPAMD/hs-cache"
cat >"$RSPAMD/rspamd.conf" <<EOF
.include "\$CONFDIR/common.conf"
options {
    pidfile = "$RSPAMD/rspamd.pid";
    .include "\$CONFDIR/options.inc"
    .include(try=true; priority=1,duplicate=merge) "\$LOCAL_CONFDIR/local.d/options.inc"
}
logging { type = "file"; filename = "$RSPAMD/rspamd.log"; level = "warning"; }
worker "normal" {
    bind_socket = "127.0.0.1:$RSPAMD_PORT";
    count = 1;
    .include "\$CONFDIR/worker-normal.inc"
}
EOF
printf 'dns { nameserver = ["127.0.0.1:9"]; timeout = 0.1s; retransmits = 0; }\nhs_cache_dir = "%s";\n' \
  "$RSPAMD/hs-cache" >"$RSPAMD/local.d/options.inc"
for module in rbl asn spf dkim dmarc fuzzy_check phishing neural ratelimit hfilter emails mx_check greylist \
  url_redirector reputation; do
  echo 'enabled = false;' >"$RSPAMD/local.d/$module.conf"
done
rspamd_user=()
if [[ $(id -u) == 0 ]]; then
  chmod 755 "$WORK"
  chown -R nobody:nogroup "$RSPAMD"
  rspamd_user=(-u nobody -g nogroup)
fi
# In a process group of its own: its helper process may outlive the main one, so the group
# (this script's own) is what is stopped.
setsid rspamd -f -c "$RSPAMD/rspamd.conf" "${rspamd_user[@]}" --var LOCAL_CONFDIR="$RSPAMD" --var DBDIR="$RSPAMD/db" \
  --var RUNDIR="$RSPAMD" --var LOGDIR="$RSPAMD" >"$RSPAMD/out.txt" 2>&1 &
RSPAMD_PID=$!
PIDS+=($RSPAMD_PID)
for ((i = 0; i < 600; i++)); do
  [[ $(curl -s --max-time 1 "http://127.0.0.1:$RSPAMD_PORT/ping" 2>/dev/null) == pong* ]] && break
  sleep 0.1
done
[[ $i -lt 600 ]] || die "rspamd did not start; see $RSPAMD"

# The two templates and the request's body, as bench/cases.py writes them.
mkdir -p "$WORK/cgi-bin" "$WORK/cases"
cp "$PROGRAM" "$WORK/cgi-bin/postlark"
sed "s/@SMTP@/127.0.0.1:$SMTP_PORT/" "$BENCH/templates/request.tpl" >"$WORK/cgi-bin/request.tpl"
sed "s|<SMTPSERVER>|<SPAMCHECK>127.0.0.1:$RSPAMD_PORT required</SPAMCHECK>\n<SMTPSERVER>|" \
  "$WORK/cgi-bin/request.tpl" >"$WORK/cgi-bin/spam.tpl"
printf '%s' 'to1=a%40x.test&to2=b%40x.test&name=Ada+Lovelace&email=ada%40x.test&message=The+analytical+engine+weaves+algebraic+patterns.' \
  >"$WORK/cases/request.body"
BODY=$WORK/cases/request.body
run_once() {  # run_once TEMPLATE: the page of one request
  env -i PATH=/usr/bin:/bin REQUEST_METHOD=POST CONTENT_LENGTH="$(stat -c %s "$BODY")" QUERY_STRING="$1" \
    CONTENT_TYPE=application/x-www-form-urlencoded REMOTE_ADDR=192.0.2.7 timeout 60 "$WORK/cgi-bin/postlark" <"$BODY"
}
for tpl in request.tpl spam.tpl; do
  (cd "$WORK/cgi-bin" && run_once "$tpl" 2>"$WORK/$tpl.log") | grep -q BENCH-OK ||
    { cat "$WORK/$tpl.log" >&2; die "$tpl does not reach the success page"; }
done
grep -q 'score=' "$WORK/spam.tpl.log" || { cat "$WORK/spam.tpl.log" >&2; die "the check did not score the message"; }

# Both requests, alternated by hyperfine, then rspamd's own time for the message the check
# sends: the same text, put to /checkv2 over one kept connection per request by Python, its
# answer's time_real (rspamd's time from the message read to the answer).
# The body reaches the program's standard input through bench/stdin_exec, as in run.sh.
FEED=$WORK/stdin_exec
cc -O2 -static -o "$FEED" "$BENCH/stdin_exec.c" 2>/dev/null || cc -O2 -o "$FEED" "$BENCH/stdin_exec.c"
(cd "$WORK/cgi-bin" && timeout 900 env -i PATH=/usr/bin:/bin REQUEST_METHOD=POST \
  CONTENT_LENGTH="$(stat -c %s "$BODY")" CONTENT_TYPE=application/x-www-form-urlencoded REMOTE_ADDR=192.0.2.7 \
  hyperfine -N --style none --warmup "$WARMUP" --runs "$RUNS" --export-json "$WORK/hyperfine.json" \
  -n plain "/usr/bin/env QUERY_STRING=request.tpl $FEED $BODY ./postlark" \
  -n spamcheck "/usr/bin/env QUERY_STRING=spam.tpl $FEED $BODY ./postlark" >/dev/null 2>"$WORK/hyperfine.err") ||
  { cat "$WORK/hyperfine.err" >&2; die "hyperfine failed"; }

/usr/bin/python3 - "$WORK/hyperfine.json" "$RSPAMD_PORT" "$RUNS" <<'EOF'
import http.client, json, statistics, sys, time
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
port, runs = int(sys.argv[2]), int(sys.argv[3])
message = (b"From: bench@x.test\r\nSender: bench@x.test\r\nReply-To:  a@x.test, b@x.test \r\n"
           b"Subject: Contact form: message from Ada Lovelace\r\nTo:  a@x.test, b@x.test\r\n"
           b"X-Mailer: <Postlark>\r\nDate: Mon, 01 Jan 2024 00:00:00 +0000\r\n"
           b"Message-ID: <1.postlark@bench.x.test>\r\nMIME-Version: 1.0\r\n"
           b"Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
           b"A visitor has written through the contact form.\r\n\r\nName:    Ada Lovelace\r\n"
           b"E-mail:  ada@x.test\r\n\r\nMessage:\r\nThe analytical engine weaves algebraic patterns.\r\n\r\n")
own, exchange = [], []
for _ in range(runs):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    start = time.perf_counter()
    c.request("POST", "/checkv2", body=message, headers={"IP": "192.0.2.7", "From": "bench@x.test",
                                                          "Rcpt": "a@x.test", "Helo": "bench.x.test"})
    answer = json.loads(c.getresponse().read())
    exchange.append(time.perf_counter() - start)
    own.append(answer["time_real"])
    c.close()
def ms(x): return "%.3f ms" % (x * 1000)
plain, spam = results["plain"], results["spamcheck"]
added = spam["median"] - plain["median"]
rspamd_own, rspamd_exchange = statistics.median(own), statistics.median(exchange)
print("| | wall (median) | CPU (user + system, mean) |")
print("|---|---:|---:|")
for label, r in (("Postlark, complete request", plain), ("Postlark, complete request with SPAMCHECK (rspamd: no action)", spam)):
    print("| %s | %s | %s |" % (label, ms(r["median"]), ms(r["user"] + r["system"])))
print()
print("Added by the check: %s wall; of it rspamd's own time (its answers' time_real, median of %d): %s; "
      "one whole /checkv2 exchange from a client that is already running (Python, a new connection each): %s. "
      "What the check costs beside rspamd: %s." % (ms(added), runs, ms(rspamd_own), ms(rspamd_exchange),
                                                    ms(added - rspamd_own)))
EOF
