#!/usr/bin/env bash
# The test command stopped by its PID: scripts/test.sh runs its hidden stage selftest_wait
# (ctest under timeout, as every stage runs it) on a folder of tests that only wait: one
# that sleeps, one whose shell has a child, one that leaves an orphan behind. Once they all
# run, the command gets SIGTERM (then, in a second run, SIGINT, which Ctrl-C sends): it must
# end with the signal's status, and within a few seconds no process that it started may be
# left, whatever process group it stands in. Its processes are told by a mark in their
# environment, which every one of them inherits.
#   tests/scripts/test_command_stops.sh SOURCE_DIR
set -uo pipefail

source_dir=$(realpath "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/postlark-test-stops.XXXXXX")
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The processes that carry `mark` in their environment, one "pid command" line each.
marked() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "POSTLARK_STOP_MARK=$1"; then
      echo "$pid $(tr '\0' ' ' 2>/dev/null </proc/"$pid"/cmdline)"
    fi
  done
}
leftovers=()
cleanup() {
  # Whatever a failed run left: only the processes of this test's marks.
  local pid
  for pid in "${leftovers[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir "$scratch/tests"
cat >"$scratch/tests/CTestTestfile.cmake" <<'EOF'
add_test(wait_plain /bin/sleep 300)
add_test(wait_with_child /bin/sh -c "sleep 300 & sleep 300; wait")
add_test(wait_orphan /bin/sh -c "(sleep 300 &); sleep 300")
EOF
sleeps_expected=5

for signal in TERM INT; do
  mark="$signal-$$-$RANDOM"
  log=$scratch/$signal.log
  # Job control: the command runs in a process group of its own, with SIGINT not ignored
  # (a background command of a script without it ignores SIGINT).
  set -m
  POSTLARK_STOP_MARK=$mark POSTLARK_TEST_WAIT_DIR=$scratch/tests bash "$source_dir/scripts/test.sh" selftest_wait \
    </dev/null >"$log" 2>&1 &
  pid=$!
  set +m

  # Every waiting test runs.
  running=0
  for _ in $(seq 600); do
    running=$(marked "$mark" | grep -c '^[0-9]* /bin/sleep \|^[0-9]* sleep ')
    [ "$running" -ge "$sleeps_expected" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$running" -lt "$sleeps_expected" ]; then
    fail "SIG$signal: only $running of $sleeps_expected waiting processes started:"
    cat "$log"
    mapfile -t -O "${#leftovers[@]}" leftovers < <(marked "$mark" | cut -d' ' -f1)
    kill -KILL "$pid" 2>/dev/null
    continue
  fi

  kill "-$signal" "$pid"
  status=
  for _ in $(seq 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      break
    fi
    sleep 0.1
  done
  [ -n "$status" ] || fail "SIG$signal: the test command is still running 30 s after the signal"
  expected=$((128 + $(kill -l "$signal")))
  [ -z "$status" ] || [ "$status" = "$expected" ] || fail "SIG$signal: the test command exits $status, not $expected"

  # A moment for the last ones to go, then nothing may be left.
  for _ in $(seq 50); do
    [ -z "$(marked "$mark")" ] && break
    sleep 0.1
  done
  left=$(marked "$mark")
  if [ -n "$left" ]; then
    fail "SIG$signal: processes left running:"
    echo "$left"
    mapfile -t -O "${#leftovers[@]}" leftovers < <(echo "$left" | cut -d' ' -f1)
  else
    echo "SIG$signal: the test command ended with status $status and left no process"
  fi
done

[ "$failures" -eq 0 ]
