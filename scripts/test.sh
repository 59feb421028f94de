#!/usr/bin/env bash
# The test command: installs what is missing, builds Postlark and runs every test, does the
# same in a sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer), then runs the
# end-to-end tests with the program under valgrind's memcheck, runs each fuzz target for a
# short smoke time, and builds postlark.exe with mingw-w64 and runs the process tests and
# the TLS tests against it under wine.
#   bash scripts/test.sh              # every stage
#   bash scripts/test.sh main asan    # only the stages named (deps is not run then)
# Each stage is a function named stage_NAME; add a new one and list it in STAGES. The
# stages run in order; a failed stage does not stop the others, but the script then exits 1.
# Needs no terminal and no input; bounded in time (ctest kills a test that hangs).
# Stopped by its PID (SIGTERM, SIGHUP) or with Ctrl-C, it stops everything it started.
set -uo pipefail

# The stages run in a second copy of this script, which leads a process group of its own;
# this first copy waits for it. A signal reaches a script only once its command has ended,
# and `timeout` (run_ctest) puts ctest and the tests into a process group of their own, so
# no one signal to one group reaches them all: on SIGTERM, SIGINT or SIGHUP this copy stops
# the stages' group, sends SIGTERM to every process below it and to each of their groups
# (timeout passes it on to its own), and waits until all of them have ended: at most 90 s,
# then SIGKILL (timeout itself kills its group 60 s after the signal).
if [ "${POSTLARK_TEST_SUPERVISOR:-}" != "$PPID" ]; then
  # Every process below PID, with its process group: "pid pgid" lines, parents first.
  processes_below() {
    local -A children=() group=()
    local stat line fields pid ppid pgid
    for stat in /proc/[0-9]*/stat; do
      IFS= read -r line 2>/dev/null <"$stat" || continue
      pid=${line%% *}
      [ "$pid" = "$BASHPID" ] && continue  # the subshell that looks
      read -r -a fields <<<"${line##*) }"  # after the command's name: state, ppid, pgrp, ...
      ppid=${fields[1]} pgid=${fields[2]}
      children[$ppid]+=" $pid"
      group[$pid]=$pgid
    done
    local queue=("$1") next
    while [ ${#queue[@]} -gt 0 ]; do
      for next in ${children[${queue[0]}]:-}; do
        echo "$next ${group[$next]}"
        queue+=("$next")
      done
      queue=("${queue[@]:1}")
    done
  }
  stop_stages() {
    trap '' TERM INT HUP
    local own_group line fields pid pgid groups=() deadline below
    IFS= read -r line </proc/$$/stat
    read -r -a fields <<<"${line##*) }"
    own_group=${fields[2]}  # the caller's group too: never signalled
    # Frozen first, the stages cannot start a command between the look and the signal.
    kill -STOP -- "-$stages_pid" 2>/dev/null
    below=$(processes_below $$)
    while read -r pid pgid; do
      [ -n "$pid" ] || continue
      kill -TERM "$pid" 2>/dev/null
      [ "$pgid" = "$own_group" ] || [[ " ${groups[*]} " == *" $pgid "* ]] || groups+=("$pgid")
    done <<<"$below"
    for pgid in "${groups[@]}"; do kill -TERM -- "-$pgid" 2>/dev/null; done
    for pgid in "${groups[@]}"; do kill -CONT -- "-$pgid" 2>/dev/null; done
    wait "$stages_pid" 2>/dev/null
    deadline=$((SECONDS + 90))
    for pgid in "${groups[@]}"; do
      while kill -0 -- "-$pgid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
      kill -KILL -- "-$pgid" 2>/dev/null
    done
    echo "test.sh: stopped by SIG$1" >&2
    exit "$2"
  }
  set -m  # the copy below gets a process group of its own (and SIGINT is not ignored there)
  POSTLARK_TEST_SUPERVISOR=$$ bash "${BASH_SOURCE[0]}" "$@" </dev/null &
  stages_pid=$!
  set +m
  trap 'stop_stages TERM 143' TERM
  trap 'stop_stages INT 130' INT
  trap 'stop_stages HUP 129' HUP
  wait "$stages_pid"
  exit $?
fi

# Not a stage of the test command (STAGES does not list it): tests/scripts/test_command_stops.sh
# runs it to see the command stop what it started. It runs ctest in the folder that
# POSTLARK_TEST_WAIT_DIR names, as a stage does (run_ctest, under timeout); its tests wait.
stage_selftest_wait() {
  [ -n "${POSTLARK_TEST_WAIT_DIR:-}" ] ||
    { echo "test.sh: selftest_wait is for tests/scripts/test_command_stops.sh only" >&2; return 1; }
  run_ctest "$POSTLARK_TEST_WAIT_DIR"
}

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

JOBS=$(nproc 2>/dev/null || echo 4)
TEST_JOBS=4
TEST_TIMEOUT=600        # seconds for one test that sets no TIMEOUT of its own
STAGE_TIMEOUT=2400      # seconds for one ctest run, whatever happens

STAGES=(deps main asan valgrind fuzz wine package)

note() { printf '\n=== %s\n' "$*"; }

# configure_and_build DIR [CMAKE_ARGS...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DPOSTLARK_TESTS=ON "$@" && cmake --build "$dir" -j "$JOBS"
}

# run_ctest DIR [CTEST_ARGS...]
run_ctest() {
  local dir=$1
  shift
  timeout --kill-after=60 "$STAGE_TIMEOUT" \
    ctest --test-dir "$dir" --output-on-failure -j "$TEST_JOBS" --timeout "$TEST_TIMEOUT" "$@" </dev/null
}

stage_deps() {
  bash scripts/install-deps.sh
}

stage_main() {
  configure_and_build build -DPOSTLARK_SANITIZE=OFF -DPOSTLARK_WINE_PROGRAM= && run_ctest build -LE wine
}

stage_asan() (
  # Both sanitizers abort at their first report (the build uses -fno-sanitize-recover).
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  configure_and_build build-asan -DPOSTLARK_SANITIZE=ON && run_ctest build-asan
)

stage_valgrind() {
  # The end-to-end tests again, with the web server starting the program under memcheck;
  # any memcheck report fails the case (tests/e2e/harness.py). memcheck watches the heap
  # of a dynamically linked program only, so this stage has a build of its own.
  configure_and_build build-valgrind -DPOSTLARK_SANITIZE=OFF -DPOSTLARK_STATIC=OFF &&
    POSTLARK_E2E_VALGRIND=1 run_ctest build-valgrind -L e2e -LE webserver &&
    bash scripts/valgrind-e2e.sh build-valgrind/postlark
}

stage_fuzz() {
  # Each libFuzzer target for a short smoke time; a finding fails the stage.
  bash scripts/fuzz.sh 20
}

stage_wine() (
  # The Windows build: postlark.exe from the same sources (Winsock, Schannel), run by the
  # process tests of the main build and by the TLS tests under wine, in a fresh prefix of
  # its own. One wineserver serves every run of the stage and ends with it.
  local exe=$PWD/build-windows/postlark.exe
  export WINEPREFIX=$PWD/build-windows/wineprefix WINEDEBUG=-all
  local wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
  [ -x "$wine" ] || { echo "test.sh: no $wine (bash scripts/install-deps.sh windows)" >&2; return 1; }
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake &&
    cmake --build build-windows -j "$JOBS" || return 1
  rm -rf "$WINEPREFIX"
  timeout 300 "$wine" wineboot --init </dev/null >/dev/null 2>&1
  "$wineserver" -p
  trap '"$wineserver" -k 2>/dev/null' EXIT
  # The prefix must run a program before the tests time anything.
  timeout 120 "$wine" "$exe" --version </dev/null || return 1
  configure_and_build build -DPOSTLARK_SANITIZE=OFF -DPOSTLARK_WINE_PROGRAM="$exe" -DPOSTLARK_WINE_PREFIX="$WINEPREFIX" &&
    run_ctest build -L wine
)

stage_package() {
  # The Debian package: built in a scratch copy of the tree, lintian, installed, the example
  # form through lighttpd, Apache and nginx on 127.0.0.1:80, purged; the machine is left as
  # it was (scripts/test-package.sh).
  timeout --kill-after=60 "$STAGE_TIMEOUT" bash scripts/test-package.sh </dev/null
}

ALL_STAGES=("${STAGES[@]}")
if [ $# -gt 0 ]; then
  STAGES=("$@")
fi

failed=()
started=$SECONDS
for stage in "${STAGES[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "test.sh: no stage '$stage' (stages: ${ALL_STAGES[*]})" >&2
    exit 2
  fi
  note "stage $stage"
  stage_start=$SECONDS
  if "stage_$stage"; then
    note "stage $stage passed ($((SECONDS - stage_start)) s)"
  else
    note "stage $stage FAILED ($((SECONDS - stage_start)) s)"
    failed+=("$stage")
    # Without the packages nothing after this can work.
    [ "$stage" = deps ] && break
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  note "FAILED: ${failed[*]} (after $((SECONDS - started)) s)"
  exit 1
fi
note "all stages passed: ${STAGES[*]} ($((SECONDS - started)) s)"
