#!/usr/bin/python3
"""Turns the measurements of bench/run.sh into its table and bench/RESULTS.md.

report.py WORK_DIR RESULTS_FILE
Reads WORK_DIR/json (hyperfine exports), mem (peak KiB, one a line), wrk (wrk output and the
number of data file records written during the load), cases/cases.tsv and machine.txt.
"""
import json
import math
import os
import re
import statistics
import sys

work, results_path = sys.argv[1], sys.argv[2]


def load(name):
    with open(os.path.join(work, "json", name + ".json")) as f:
        return {r["command"]: r for r in json.load(f)["results"]}


def cpu(r):
    return r["user"] + r["system"]


def memory(name):
    with open(os.path.join(work, "mem", name + ".txt")) as f:
        values = [int(line) for line in f if line.strip()]
    return max(values), statistics.median(values)


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def kib(value):
    return f"{value / 1024:.2f} MiB" if value >= 1024 else f"{value:.0f} KiB"


machine = {}
with open(os.path.join(work, "machine.txt")) as f:
    for line in f:
        key, _, value = line.rstrip("\n").partition("=")
        machine[key] = value

core = load("core")
# stdin_exec puts the body on standard input at the cost of one more exec: measured as the
# no-op through it minus the no-op alone, and taken off every time that went through it.
feed_wall = core["noop_fed"]["median"] - core["noop"]["median"]
feed_cpu = cpu(core["noop_fed"]) - cpu(core["noop"])
feed_1m = load("feed-1m")
feed_wall_1m = feed_1m["noop_fed"]["median"] - feed_1m["noop"]["median"]


def net(r):
    return r["median"] - feed_wall, cpu(r) - feed_cpu


postlark_wall, postlark_cpu = net(core["postlark"])
noop_wall = core["noop"]["median"]
floor_wall = core["dialogue"]["median"]  # a static process start plus the dialogue
split_wall = core["dialogue_split"]["median"]
postlark_mem_max, postlark_mem_median = memory("postlark")
noop_mem_max, noop_mem_median = memory("noop")
peers = load("peers")

out = []
w = out.append
w("# Postlark benchmark results")
w("")
w(f"Made by `{machine['command']}` on {machine['date']}, revision {machine['revision']}.")
w("")
w("## Machine")
w("")
w("| | |")
w("|---|---|")
for key, label in [("cpu", "CPU"), ("cores", "cores"), ("kernel", "kernel"), ("os", "system"),
                   ("compiler", "compiler"), ("libc", "C library"), ("binary", "program"),
                   ("hyperfine", "hyperfine"), ("wrk", "wrk"), ("lighttpd", "web server"),
                   ("postfix", "smtp-sink (postfix)"), ("openssl", "OpenSSL"), ("curl", "curl"), ("perl", "perl"), ("php", "php-cgi"),
                   ("python", "python"), ("runs", "runs")]:
    w(f"| {label} | {machine.get(key, '?')} |")
w("")
w("## A complete request beside the floor")
w("")
w("A valid form of five fields, two declared recipients listed in RECIPIENTS, one automatic reply, "
  "one data file record and the success page, against smtp-sink on loopback; the process started "
  "by hyperfine -N with the CGI environment. Wall time is the median, CPU time (user + system) "
  "the mean, peak memory the maximum resident size over the memory runs (/usr/bin/time %M).")
w("")
w("| | wall (median) | CPU | peak memory (max / median) |")
w("|---|---:|---:|---:|")
w(f"| Postlark, complete request | {ms(postlark_wall)} | {ms(postlark_cpu)} | "
  f"{kib(postlark_mem_max)} / {kib(postlark_mem_median)} |")
w(f"| static no-op process | {ms(noop_wall)} | {ms(cpu(core['noop']))} | "
  f"{kib(noop_mem_max)} / {kib(noop_mem_median)} |")
w(f"| floor: static process + the same SMTP dialogue (minimal client) | {ms(floor_wall)} | "
  f"{ms(cpu(core['dialogue']))} | |")
w(f"| the same client, end-of-data line in a write of its own (how Postlark sent it before it set TCP_NODELAY and joined the two writes) | {ms(split_wall)} | "
  f"{ms(cpu(core['dialogue_split']))} | |")
w(f"| stdin_exec, taken off Postlark's times (1 MiB stdin: {ms(feed_wall_1m)}) | {ms(feed_wall)} | "
  f"{ms(feed_cpu)} | |")
w("")
# --- Over TLS ---
tls_plain_wall, tls_plain_cpu = net(load("tls-plain")["postlark"])
tls_mem_max, tls_mem_median = memory("tls-ec")
w("## Over TLS")
w("")
w("The complete request once more, against the benchmark's TLS sink (bench/tls_sink.c, a small C "
  "server on loopback: STARTTLS, then AUTH PLAIN checked against a login, keeping nothing): in plain "
  "SMTP (HELO, as a template without the new sections speaks), and over STARTTLS with AUTH PLAIN, "
  "the login from a credentials file and the test CA from an SMTPCA file; each once with an ECDSA "
  "P-256 server certificate and once with an RSA 2048 one. Both templates name the server as "
  "`localhost`, so both look the name up. curl sends one message (one recipient) over STARTTLS with "
  "AUTH PLAIN to the same sink; Postlark's request sends two. "
  f"{machine.get('openssl', 'OpenSSL')} from Debian, linked into the program statically; "
  f"{machine.get('curl', 'curl')} with Debian's shared OpenSSL.")
w("")
def spread(r):
    """min / median / max of a command's wall times, stdin_exec's cost taken off."""
    return " / ".join(ms(r[key] - feed_wall) for key in ("min", "median", "max"))


w("The spread is the runs' wall time, fastest / median / slowest.")
w("")
w("| | wall (median) | spread (min / median / max) | CPU | over the plain request (median) | Postlark's two messages over curl's one |")
w("|---|---:|---:|---:|---:|---:|")
tls_plain = load("tls-plain")["postlark"]
w(f"| Postlark, complete request, plain SMTP | {ms(tls_plain_wall)} | {spread(tls_plain)} | {ms(tls_plain_cpu)} | | |")
tls_rows = {}
for kind, label in [("ec", "ECDSA P-256"), ("rsa", "RSA 2048")]:
    result = load("tls-" + kind)["postlark"]
    wall, used = net(result)
    curl = load("curl-" + kind)["curl"]
    tls_rows[kind] = (label, wall - tls_plain_wall, wall, curl["median"])
    w(f"| Postlark, complete request, STARTTLS + AUTH PLAIN, {label} | {ms(wall)} | {spread(result)} | {ms(used)} | "
      f"+{ms(wall - tls_plain_wall)} | {wall / curl['median']:.2f} |")
for kind, label in [("ec", "ECDSA P-256"), ("rsa", "RSA 2048")]:
    curl = load("curl-" + kind)["curl"]
    curl_spread = " / ".join(ms(curl[key]) for key in ("min", "median", "max"))
    w(f"| curl, one message, STARTTLS + AUTH PLAIN, {label} | {ms(curl['median'])} | {curl_spread} | {ms(cpu(curl))} | | |")
w("")
w(f"Peak memory of the TLS request (ECDSA): {kib(tls_mem_max)} (max) / {kib(tls_mem_median)} (median), "
  f"beside {kib(postlark_mem_max)} for the plain request to smtp-sink.")
w("")
costs = load("tls-costs")
base = costs["noop"]


def part(name, before):
    return costs[name]["median"] - costs[before]["median"], cpu(costs[name]) - cpu(costs[before])


w("Where a one-shot TLS client's time goes: bench/tls_costs.c, linked statically against the same "
  "OpenSSL and set up as the program sets it up, one process per run, each part timed as a process "
  "of its own and given as what it adds to the part it builds on.")
w("")
w("| part | adds (wall, median) | adds (CPU) | built on |")
w("|---|---:|---:|---|")
rows = [
    ("OpenSSL's start-up without a configuration file, error texts or legacy cipher names, and a client "
     "context (provider initialisation, the cipher and digest tables)", "init", "noop", "the static no-op"),
    ("trusted certificates: the SMTPCA file (one CA), read and parsed", "ca_file", "init", "start-up"),
    ("trusted certificates: the system's hashed folder /etc/ssl/certs, named only "
     "(a certificate is read when a chain asks for its issuer)", "ca_dir", "init", "start-up"),
    (f"trusted certificates: the system's bundle read eagerly ({machine.get('ca_bundle', '?')}; "
     "what the program avoids)", "ca_bundle", "init", "start-up"),
    ("connection and a verified TLS 1.3 handshake, ECDSA P-256 server (the server's part included)",
     "handshake_ec", "ca_file", "the SMTPCA file"),
    ("the same handshake, its issuer looked up in a hashed folder", "handshake_ec_dir", "ca_dir",
     "the hashed folder"),
    ("connection and a verified TLS 1.3 handshake, RSA 2048 server", "handshake_rsa", "ca_file",
     "the SMTPCA file"),
]
for label, name, before, built_on in rows:
    wall, used = part(name, before)
    w(f"| {label} | {ms(wall)} | {ms(used)} | {built_on} |")
w("")
waits = {k: costs["handshake_" + k]["median"] - cpu(costs["handshake_" + k]) - (costs["ca_file"]["median"] - cpu(costs["ca_file"]))
         for k in ("ec", "rsa")}
w(f"A handshake's wall time over its CPU time is mostly the wait for the server: {ms(waits['ec'])} with "
  f"the ECDSA certificate, {ms(waits['rsa'])} with the RSA one, whose signature costs the server more; "
  "that wait is in the TLS request's time over the plain one as well.")
w("")
w(f"The static no-op itself: {ms(base['median'])}. The program: {machine['binary']}, "
  f"of which {int(machine.get('binary_text') or 0) / 1048576:.2f} MiB code (.text); OpenSSL's "
  "libcrypto and libssl make most of it.")
w("")
# --- The limit and the reply throttle ---
limit_plain_wall, limit_plain_cpu = net(load("limit-plain")["postlark"])
limit_rows = []
for name, label in [("limit-few", "with LIMIT and STATEFILE, a state file of two entries"),
                    ("limit-full", "with LIMIT and STATEFILE, the state file full of live entries"),
                    ("limit-redis", "with LIMIT and STATESERVER, Redis on loopback (target: at most +0.5 ms)")]:
    wall, used = net(load(name)["postlark"])
    limit_rows.append((label, wall, used))
limit_added, limit_added_cpu = limit_rows[1][1] - limit_plain_wall, limit_rows[1][2] - limit_plain_cpu
with open(os.path.join(work, "state-fill.txt")) as f:
    state_lines = [line.split(": ", 1)[-1].strip() for line in f if line.strip()]
w("## The submission limit and the reply throttle")
w("")
w("The complete request once more, with `<LIMIT>200 per day</LIMIT>` (the highest limit; the state "
  "file is put back before each run, so that no run is held back) and a STATEFILE beside the template; its automatic reply goes through the "
  "reply throttle. Before every run (hyperfine --prepare, not timed) the state file is put back as "
  "it was (bench/state_fill.cpp, on the program's own state table): a file of two entries, or a full "
  "one, every one of its 65280 slots holding a live entry, all counted within the hour before and "
  "none of them this request's. So every run opens and locks the 1 MiB file, reads its header and "
  "the buckets of the remote address and of the reply address, counts them, takes two slots (on "
  "the full file the places of their buckets' oldest entries) and writes those buckets back, and "
  "sends its reply as the request without the two "
  "sections does; that one gets the same copy before it, unread. REMOTE_ADDR is unset, as in every "
  "other row: the address counts as an unknown one.")
w("")
w("| | wall (median) | CPU | added over the request without them: wall / CPU |")
w("|---|---:|---:|---:|")
w(f"| Postlark, complete request, without LIMIT and STATEFILE | {ms(limit_plain_wall)} | {ms(limit_plain_cpu)} | |")
for label, wall, used in limit_rows:
    w(f"| Postlark, complete request, {label} | {ms(wall)} | {ms(used)} | "
      f"{(wall - limit_plain_wall) * 1000:+.3f} / {(used - limit_plain_cpu) * 1000:+.3f} ms |")
w("")
if state_lines:
    w(f"The full state file as state_fill read it before the runs: {state_lines[0]}; after them: {state_lines[-1]}.")
    w("")
w("## Peers' start-up")
w("")
w("| | wall (median) | CPU | peak memory (max) | over Postlark's complete request |")
w("|---|---:|---:|---:|---:|")
peer_rows = [("perl", "`perl -MCGI -MNet::SMTP -e 1`"), ("php", "`php-cgi` on an empty script"),
             ("python", "`/usr/bin/python3 -c \"import smtplib, email\"`")]
for key, label in peer_rows:
    r = peers[key]
    w(f"| {label} | {ms(r['median'])} | {ms(cpu(r))} | {kib(memory(key)[0])} | "
      f"{r['median'] / postlark_wall:.2f} |")
# The program's start alone, and postlark.exe under Wine (or why it is not measured).
startup = load("startup")
native = startup["native"]
w(f"| `postlark --version` (the program's start alone) | {ms(native['median'])} | {ms(cpu(native))} | "
  f"{kib(memory('version')[0])} | {native['median'] / postlark_wall:.2f} |")
if "wine" in machine:
    wine = startup["wine"]
    w(f"| `wine64 postlark.exe --version`, Wine (for information only) | {ms(wine['median'])} | "
      f"{ms(cpu(wine))} | {kib(memory('wine-version')[0])} | {wine['median'] / postlark_wall:.2f} |")
    runs = load("wine-request")
    fed_wall = runs["noop_fed"]["median"] - runs["noop"]["median"]
    fed_cpu = cpu(runs["noop_fed"]) - cpu(runs["noop"])
    request_wall = runs["wine"]["median"] - fed_wall
    w(f"| Postlark's complete request, `postlark.exe` under Wine (for information only) | {ms(request_wall)} | "
      f"{ms(cpu(runs['wine']) - fed_cpu)} | {kib(memory('wine-request')[0])} | {request_wall / postlark_wall:.2f} |")
    w("")
    w(f"The rows under Wine are for information only: Wine is not Windows, and neither its process start nor "
      f"its file and socket calls cost what Windows' own do, so they say what Wine costs on this machine, not "
      f"what the program costs under IIS. The program is the Windows build of the same sources "
      f"({machine.get('mingw', '?')}, cross compiled with cmake/mingw-w64-x86_64.cmake, static, stripped as "
      f"`cmake --install` installs it: {machine.get('windows_binary', '?')} bytes), run by "
      f"{machine['wine']} in a prefix of its own whose server is started once and kept running "
      f"(`wineserver -p`) and warmed by {machine.get('warmup', '?')} runs, so no row pays for starting Wine's "
      f"server, nor does the CPU column count the server's own time. The complete request under Wine is the one "
      f"of the first table (the same template, body and smtp-sink), started through stdin_exec and net of its "
      f"cost; the program itself took {ms(runs['native']['median'] - fed_wall)} in the same runs.")
else:
    w("| `wine64 postlark.exe --version`, Wine (for information only) | not measured (no mingw-w64/wine) | | | |")
    w("")
    w("The Windows build under Wine is not measured: bench/run.sh builds postlark.exe and runs it under Wine "
      "only when mingw-w64 (x86_64-w64-mingw32-g++-posix) and wine64 are installed. Its row would be for "
      "information only: Wine is not Windows.")
w("")

# --- Throughput ---
def wrk_result(name):
    with open(os.path.join(work, "wrk", name + ".txt")) as f:
        text = f.read()
    with open(os.path.join(work, "wrk", name + ".records")) as f:
        records = int(f.read().strip() or 0)

    def latency(p):
        m = re.search(rf"^\s*{p}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        if not m:
            return "?"
        value = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
        return f"{value:.2f} ms"

    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    errors = re.search(r"Socket errors:\s+(.*)", text)
    return {"rps": rps, "requests": requests, "p50": latency(50), "p99": latency(99),
            "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "errors": errors.group(1).strip() if errors else "none", "records": records}


w("## Throughput through lighttpd")
w("")
w("wrk with a POST script (the body of the complete request), lighttpd 1.4 with mod_cgi, one CGI "
  "process per request. Records: data file records written during the load (one per successful "
  "Postlark request).")
w("")
w("| CGI | connections | requests/s | latency p50 | p99 | requests | non-2xx | socket errors | records | over the no-op CGI |")
w("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|")
throughput = {}
for conns in (1, 8):
    noop_r = wrk_result(f"noop-c{conns}")
    post_r = wrk_result(f"postlark-c{conns}")
    throughput[conns] = post_r["rps"] / noop_r["rps"]
    for label, r in (("static no-op CGI", noop_r), ("Postlark", post_r)):
        ratio = f"{r['rps'] / noop_r['rps']:.2f}"
        records = r["records"] if label == "Postlark" else ""
        w(f"| {label} | {conns} | {r['rps']:.1f} | {r['p50']} | {r['p99']} | {r['requests']} | {r['non2xx']} | "
          f"{r['errors']} | {records} | {ratio} |")
w("")

# --- Growth ---
cases = []
with open(os.path.join(work, "cases", "cases.tsv")) as f:
    for line in f:
        group, x, template, body, size = line.rstrip("\n").split("\t")
        cases.append((group, int(x), template, int(size)))

DOUBLING = 2.2
EXPONENT = math.log2(DOUBLING)  # a step by factor k may cost at most k ** EXPONENT


def as_doubling(ratio, x1, x2):
    return ratio ** (math.log(2) / math.log(x2 / x1))


def growth_table(group, title, unit_label, unit, per_label):
    rows = [(x, template, size) for g, x, template, size in cases if g == group]
    w(f"## {title}")
    w("")
    w(f"| {unit_label} | template | body bytes | wall (median) | CPU | peak memory | wall step, as a doubling | "
      f"CPU step, as a doubling | {per_label}: wall / CPU |")
    w("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    worst = 0.0
    previous = first = None
    for x, template, size in rows:
        r = load(f"{group}-{x}")[f"{group}-{x}"]
        wall, cpu_time = net(r)
        peak = memory(f"{group}-{x}")[0]
        wall_step = cpu_step = per = ""
        if previous:
            px, pwall, pcpu = previous
            dw = as_doubling(wall / pwall, px, x)
            dc = as_doubling(cpu_time / pcpu, px, x)
            worst = max(worst, dw, dc)
            wall_step, cpu_step = f"{dw:.2f}", f"{dc:.2f}"
        if first:
            fx, fwall, fcpu = first
            units = (x - fx) / unit
            per = f"{(wall - fwall) / units * 1e6:.1f} / {(cpu_time - fcpu) / units * 1e6:.1f} µs"
        w(f"| {x} | {template} | {size} | {ms(wall)} | {ms(cpu_time)} | {kib(peak)} | {wall_step} | {cpu_step} | {per} |")
        previous = (x, wall, cpu_time)
        if first is None:
            first = previous
    w("")
    return worst


w("Growth: every case reaches the success page (checked before it is timed). *As a doubling*: the "
  "step's time ratio scaled to a doubling of its size, (t2/t1)^(ln 2 / ln(x2/x1)); the linearity "
  "targets take the worse of wall and CPU time, since a fixed wait in the wall time (see the "
  "split-write row above) hides the program's own growth. The last column is the time over the "
  "first case of the table per unit added: it stays flat when the cost is linear.")
w("")
worst_body = growth_table("body", "Growth with the body (template of five fields; an undeclared textarea "
                          "in front pads the body)", "padded to (bytes)", 1024, "added time per KiB")
worst_fields = growth_table("fields", "Growth with the declared fields (every field in the form and "
                            "referenced once in MSGBODY)", "fields", 1, "added time per field")
growth_table("text", "Growth with the template texts (MSGBODY, RMSGBODY, SUCCEEDMSG and DFILEFORMAT "
             "each substituted to this many characters)", "characters", 1024, "added time per 1024 characters")
growth_table("hostile", "Growth with the declared fields against a hostile body (1 MiB of distinct names, "
             "each followed by '=', with one text of every declared name length at every '=')",
             "extra fields", 1, "added time per field")
target_r = load(f"target-1048576")["target-1048576"]
target_wall, target_cpu = net(target_r)
target_mem = memory("target-1048576")[0]
w(f"1 MiB body against a template of 200 declared fields: {ms(target_wall)} wall, {ms(target_cpu)} CPU, "
  f"{kib(target_mem)} peak memory.")
w("")
upload_x, upload_template, upload_size = next((x, t, size) for g, x, t, size in cases if g == "upload")
upload_runs = load(f"upload-{upload_x}")
upload_wall, upload_cpu = net(upload_runs[f"upload-{upload_x}"])
upload_floor = upload_runs["dialogue_attach"]
upload_mem = memory(f"upload-{upload_x}")[0]
upload_ratio = upload_mem * 1024 / upload_size
w(f"A 10 MiB upload: the complete request posted as multipart/form-data ({upload_template}, a body of "
  f"{upload_size} bytes) with one file of {upload_x} bytes, mailed in base64 as an attachment of the "
  f"main message, beside the floor's dialogue with a main message of as many base64 lines.")
w("")
w("| | wall (median) | CPU | peak memory (max) |")
w("|---|---:|---:|---:|")
w(f"| Postlark, 10 MiB upload with one file | {ms(upload_wall)} | {ms(upload_cpu)} | "
  f"{kib(upload_mem)} ({upload_ratio:.2f} times the body) |")
w(f"| floor: static process + the same SMTP dialogue, the main message with the attachment's base64 lines "
  f"(minimal client) | {ms(upload_floor['median'])} | {ms(cpu(upload_floor))} | |")
w("")

# The rows of reading the form, beside the run before the form was split once into its
# fields (the body decoded as one text and every declared name searched in it): bench/run.sh
# at commit c687f97 on the same machine, from its RESULTS.md.
hostile_rows = {}
for g, x, t, size in cases:
    if g == "hostile":
        r = load(f"hostile-{x}")[f"hostile-{x}"]
        hostile_rows[x] = (net(r), memory(f"hostile-{x}")[0], size)
BEFORE = {"target": (10.45, 9.76, None), "hostile-24": (10.37, 10.47, 4.21), "hostile-254": (11.19, 11.42, 4.16),
          "hostile-1000": (21.17, 21.79, 6.89), "upload": (119.94, 50.42, 25.89)}
w("Reading the form, beside the run before it was split once into its fields (commit c687f97, the same "
  "machine): wall and CPU medians in ms, peak memory in MiB.")
w("")
w("| case | before: wall / CPU / peak | now: wall / CPU / peak |")
w("|---|---:|---:|")
form_rows = [("target", "1 MiB URL-encoded body, 200 declared fields", target_wall, target_cpu, target_mem)]
for x, ((wall, cpu_time), peak, size) in sorted(hostile_rows.items()):
    form_rows.append((f"hostile-{x}", f"1 MiB hostile body, {x} extra declared fields", wall, cpu_time, peak))
form_rows.append(("upload", "10 MiB multipart upload with one file", upload_wall, upload_cpu, upload_mem))
for key, label, wall, cpu_time, peak in form_rows:
    bw, bc, bm = BEFORE[key]
    w(f"| {label} | {bw:.2f} / {bc:.2f} / {'-' if bm is None else f'{bm:.2f}'} | "
      f"{wall * 1000:.2f} / {cpu_time * 1000:.2f} / {peak / 1024:.2f} |")
w("")

# --- Ratios and targets ---
w("## Ratios")
w("")
w("| | ratio |")
w("|---|---:|")
w(f"| Postlark over the floor (static process + SMTP dialogue) | {postlark_wall / floor_wall:.2f} |")
w(f"| Postlark over the static no-op process alone | {postlark_wall / noop_wall:.2f} |")
for key, label in peer_rows:
    w(f"| {label} start-up over Postlark's complete request | {peers[key]['median'] / postlark_wall:.2f} |")
for conns in (1, 8):
    w(f"| Postlark's requests/s over the no-op CGI's, {conns} connection{'s' if conns > 1 else ''} | "
      f"{throughput[conns]:.2f} |")
w("")


def verdict(ok):
    return "**met**" if ok else "**not met**"


w("## Targets")
w("")
w("| target | measured | |")
w("|---|---|---|")
w(f"| complete request within 3 times the floor | {postlark_wall / floor_wall:.2f} times "
  f"({ms(postlark_wall)} over {ms(floor_wall)}) | {verdict(postlark_wall <= 3 * floor_wall)} |")
w(f"| peak memory of the complete request under 4 MiB | {kib(postlark_mem_max)} | "
  f"{verdict(postlark_mem_max < 4096)} |")
w(f"| 1 MiB body, 200 declared fields, within 100 ms | {ms(target_wall)} | {verdict(target_wall <= 0.100)} |")
w(f"| 10 MiB multipart upload with one file within 60 ms | {ms(upload_wall)} (the floor's dialogue alone: "
  f"{ms(upload_floor['median'])}) | {verdict(upload_wall <= 0.060)} |")
w(f"| peak memory of the 10 MiB upload under 3 times its body | {kib(upload_mem)}, {upload_ratio:.2f} times "
  f"{upload_size} bytes | {verdict(upload_ratio < 3)} |")
w(f"| 1 MiB URL-encoded body, 200 declared fields, at most 3 ms CPU | {ms(target_cpu)} | "
  f"{verdict(target_cpu <= 0.003)} |")
worst_hostile = max(c for (_, c), _, _ in hostile_rows.values())
w(f"| 1 MiB hostile body against up to 1000 declared fields at most 5 ms CPU | worst {ms(worst_hostile)} | "
  f"{verdict(worst_hostile <= 0.005)} |")
w(f"| 10 MiB multipart upload at most 20 ms CPU | {ms(upload_cpu)} | {verdict(upload_cpu <= 0.020)} |")
# Peak memory is in KiB; the bound is twice the body plus 4 MiB, in bytes.
worst_bound = max(peak * 1024 / (2 * (upload_size if key == "upload" else 1048576) + 4 * 1048576)
                  for key, _, _, _, peak in form_rows)
w(f"| peak memory of those rows at most twice the body plus 4 MiB | worst {worst_bound:.2f} of the bound | "
  f"{verdict(worst_bound <= 1)} |")
w(f"| linear in the body: doubling it at most 2.2 times the time | worst step {worst_body:.2f} (wall or CPU) | "
  f"{verdict(worst_body <= DOUBLING)} |")
w(f"| linear in the fields: doubling them at most 2.2 times the time | worst step {worst_fields:.2f} (wall or CPU) | "
  f"{verdict(worst_fields <= DOUBLING)} |")
for conns in (1, 8):
    w(f"| through lighttpd at least half the no-op CGI's requests/s, {conns} connection{'s' if conns > 1 else ''} | "
      f"{throughput[conns]:.2f} | {verdict(throughput[conns] >= 0.5)} |")
for kind, (label, over, wall, curl_wall) in tls_rows.items():
    most = 0.004 if kind == "ec" else 0.005
    w(f"| the request over STARTTLS + AUTH at most {most * 1000:.0f} ms over the plain one, {label} | +{ms(over)} | "
      f"{verdict(over <= most)} |")
for label, over, wall, curl_wall in tls_rows.values():
    w(f"| the whole TLS request (two messages) faster than curl's one message, {label} | "
      f"{ms(wall)} against {ms(curl_wall)} | {verdict(wall < curl_wall)} |")
w(f"| LIMIT and the reply throttle on a full state file at most 0.3 ms added per request | "
  f"{limit_added * 1000:+.3f} ms (CPU {limit_added_cpu * 1000:+.3f} ms) | {verdict(limit_added <= 0.0003)} |")
redis_added, redis_added_cpu = limit_rows[2][1] - limit_plain_wall, limit_rows[2][2] - limit_plain_cpu
w(f"| LIMIT and the reply throttle through Redis on loopback at most 0.5 ms added per request | "
  f"{redis_added * 1000:+.3f} ms (CPU {redis_added_cpu * 1000:+.3f} ms) | {verdict(redis_added <= 0.0005)} |")
w("")
w("## How it is measured")
w("")
w("- hyperfine 1.15 gives every command an empty standard input, so the body reaches the program "
  "through `stdin_exec FILE PROGRAM` (bench/stdin_exec.c), which opens the file as standard input "
  "and execs the program. Its cost (the no-op through it minus the no-op alone, median) is taken "
  "off every Postlark time, wall and CPU alike.")
w("- The floor is a static no-op program plus the SMTP dialogue of the complete request: "
  "bench/smtp_floor.c, a static client that makes the same commands (HELO, MAIL, two RCPT, DATA, "
  "the message, MAIL, RCPT, DATA, the reply, QUIT), each waiting for its reply, with the message "
  "text and its end-of-data line in one write. Its process time is the no-op start plus the "
  "dialogue. The row below it is the same client writing the end-of-data line on its own, as "
  "Postlark once did: that small second write waits (Nagle's algorithm) for the acknowledgement of the "
  "message text, which the sink delays, about 40 ms per message on Linux.")
w("- Peak memory comes from /usr/bin/time -f %M, each run on its own, stdin from the body file.")
w("- Peak memory is the resident size, and most of it is clean pages of the program file that the kernel maps around each page a run touches (shared page cache, not memory of the request's own): a request's anonymous memory is about 60 KiB. Since OpenSSL is linked in, the program file is larger and the plain request's peak shows about 0.9 MiB more of those pages (1.00 MiB before TLS); its anonymous memory did not change.")
w("- Growth cases: the padding of the body is an undeclared textarea field placed first, so that "
  "every field lookup crosses it. The fields cases hold every declared field in the form (a third "
  "required, a third of type INT) and list every one in MSGBODY.")
w("- The upload case is the complete request's form as a browser posts it with a file: each field a part "
  "of a multipart/form-data body, then one file of random bytes (the same every run) named cv.pdf, "
  "declared FILE under a MAXUPLOAD of 12M. Its CGI environment carries the body's Content-Type. The "
  "message to smtp-sink holds the file in base64, about 14 MB; its floor is smtp_floor with `attach BYTES`, "
  "the same dialogue with as many base64 lines in one write, so most of a wall time that CPU time does not "
  "explain is smtp-sink reading the lines.")
w("- Every server is on 127.0.0.1 on a free port; every run has a time limit.")
# The content check (bench/spamcheck.sh): Postlark's own cost beside rspamd's time, its own table.
spamcheck_path = os.path.join(work, "spamcheck.md")
if os.path.exists(spamcheck_path):
    w("")
    w("## SPAMCHECK: the request beside the same request asking rspamd (target: Postlark's own part at most +10 ms)")
    w("")
    with open(spamcheck_path) as f:
        w(f.read().rstrip("\n"))
text = "\n".join(out) + "\n"
with open(results_path, "w") as f:
    f.write(text)
print(text)
print(f"written to {results_path}", file=sys.stderr)
