#!/usr/bin/env bash
# Every template of examples/ passes the administrator's own check: `postlark --check`, run
# in the examples' folder as the guide tells an administrator to run it beside the program,
# exits 0 and says "No warnings.".
#   tests/scripts/check_examples.sh SOURCE_DIR PROGRAM
set -uo pipefail

source_dir=$1
program=$(realpath "$2")
cd "$source_dir/examples" || exit 1
shopt -s nullglob
templates=(*.tpl)
failures=0
[ ${#templates[@]} -ge 3 ] || { echo "FAIL: only ${#templates[@]} templates in $PWD"; exit 1; }
for template in "${templates[@]}"; do
  output=$("$program" --check "$template" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ "$(printf '%s\n' "$output" | tail -n 1)" != "No warnings." ]; then
    echo "FAIL: examples/$template: --check exits $status:"
    printf '%s\n' "$output" | sed -n '/^Warnings:/,$p'
    failures=$((failures + 1))
  else
    echo "examples/$template: No warnings."
  fi
done
[ "$failures" -eq 0 ]
