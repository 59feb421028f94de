#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a given time:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      (default 20 seconds, every target)
#
# Targets: every fuzz/NAME_fuzz.cpp is the target NAME. Environment: FUZZ_BUILD (build folder,
# default build-fuzz), FUZZ_JOBS (targets run at once, default 2), FUZZ_WORK (where the
# growing corpora, logs and findings go, default FUZZ_BUILD/fuzz-work). The seeds in
# fuzz/corpus/ are read, never written. Prints executions and coverage per target; exits 1
# when any target reports a finding (its reproducer is named in the output).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
build="${FUZZ_BUILD:-$root/build-fuzz}"
work="${FUZZ_WORK:-$build/fuzz-work}"
jobs="${FUZZ_JOBS:-2}"

case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: the time must be a number of seconds, not '$seconds'" >&2; exit 2 ;;
esac

clang="$(command -v clang++-14 || command -v clang++ || true)"
if [ -z "$clang" ]; then
  echo "fuzz.sh: clang++ is not installed (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$clang" -DPOSTLARK_FUZZ=ON -DPOSTLARK_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets >/dev/null

# Input size limits per target: a template needs room for its sections, a reply stream for
# the repeat marks that make it long.
max_len() {
  case "$1" in
    template) echo 16384 ;;
    smtp_reply) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

run_target() {
  local target="$1" binary="$build/fuzz/$1_fuzz"
  local corpus="$work/$target/corpus" findings="$work/$target/findings" log="$work/$target/log.txt"
  mkdir -p "$corpus" "$findings"
  [ -x "$binary" ] || { echo "fuzz.sh: no target $target ($binary)" >&2; return 2; }
  # -timeout: an input that takes longer than 10 s counts as a hang; -rss_limit_mb: memory.
  local status=0
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$target")" \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  echo "$status" >"$work/$target/status"
}

report() {
  local target="$1" status="$2" log="$work/$1/log.txt"
  local runs cov ft corpus
  runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)"
  corpus="$(grep -o 'corp: [0-9]*/[0-9a-zA-Z]*' "$log" | tail -1 | cut -d' ' -f2 || true)"
  printf '%-11s %s  executions %-10s coverage %-5s features %-6s corpus %s\n' "$target" \
    "$([ "$status" -eq 0 ] && echo ok || echo FINDING)" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}"
  if [ "$status" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|_fuzz: |Test unit written|runtime error' "$log" | head -20 | sed 's/^/    /'
    echo "    log: $log"
  fi
}

echo "fuzz.sh: ${#targets[@]} target(s), $seconds s each, $jobs at once; work in $work"
failed=0
running=0
for target in "${targets[@]}"; do
  rm -rf "$work/$target/findings" "$work/$target/status"
  mkdir -p "$work/$target"
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
for target in "${targets[@]}"; do
  status="$(cat "$work/$target/status" 2>/dev/null || echo 2)"
  report "$target" "$status"
  [ "$status" -eq 0 ] || failed=1
done
exit "$failed"
