#!/usr/bin/env bash
# Checks that every source file includes only what stands below it (HACKING.md, "Layers"):
#   app/                       everything below
#   smtp/, guard/              net/, cgi/, platform/ and their own folder; never one another
#   template/                  cgi/, platform/ and its own folder
#   net/                       cgi/, platform/ and its own folder (connections, HTTP, JSON)
#   cgi/                       platform/ and its own folder
#   platform/                  its own folder (and the system)
# Tests, fuzz targets and benchmarks may include anything. Prints each include that goes the
# wrong way and exits 1 when there is one.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

allowed() {  # allowed LAYER INCLUDED_LAYER
  case "$1:$2" in
    app:*) return 0 ;;
    smtp:smtp | template:template | guard:guard | net:net | cgi:cgi | platform:platform) return 0 ;;
    smtp:net | smtp:cgi | smtp:platform | guard:net | guard:cgi | guard:platform) return 0 ;;
    template:cgi | template:platform | net:cgi | net:platform) return 0 ;;
    cgi:platform) return 0 ;;
  esac
  return 1
}

wrong=0
checked=0
for layer in app smtp template guard net cgi platform; do
  [ -d "$layer" ] || continue
  while IFS= read -r file; do
    checked=$((checked + 1))
    while IFS= read -r included; do
      target=${included%%/*}
      if [ "$target" = "$included" ]; then
        echo "check-layers: $file includes \"$included\" without its folder" >&2
        wrong=1
      elif ! allowed "$layer" "$target"; then
        echo "check-layers: $file ($layer/) includes \"$included\" ($target/), which does not stand below it" >&2
        wrong=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$layer" -type f \( -name '*.cpp' -o -name '*.h' \) ! -name '*_test.cpp' | sort)
done

if [ "$checked" -eq 0 ]; then
  echo "check-layers: no source files found" >&2
  exit 1
fi
[ "$wrong" -eq 0 ] && echo "check-layers: $checked files, every include points down"
exit "$wrong"
