#!/usr/bin/env bash
# Installs the Debian packages that Postlark's build, tests and demo need, and only those
# that are missing. As root it runs apt-get; as any other user it prints the command to run
# and fails. With no argument every group is checked; name groups to check fewer:
#   bash scripts/install-deps.sh            # everything (what scripts/test.sh needs)
#   bash scripts/install-deps.sh demo       # what scripts/demo.sh needs
# Groups: build, e2e, robust, bench, demo (= build + lighttpd + aiosmtpd), test, all.
set -euo pipefail

declare -A GROUP=(
  [build]="cmake g++ make libgtest-dev googletest"
  [e2e]="python3-aiosmtpd lighttpd chromium chromium-driver"
  [robust]="clang libclang-rt-14-dev valgrind"
  [bench]="wrk hyperfine postfix"
  [demo]="cmake g++ make libgtest-dev googletest python3-aiosmtpd lighttpd"
)
GROUP[test]="${GROUP[build]} ${GROUP[e2e]} ${GROUP[robust]} ${GROUP[bench]}"
GROUP[all]="${GROUP[test]}"

usage() {
  echo "usage: $0 [group...]   groups: ${!GROUP[*]}" >&2
  exit 2
}

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(all)
wanted=()
for g in "${groups[@]}"; do
  case "$g" in -h|--help) usage ;; esac
  [ -n "${GROUP[$g]+x}" ] || { echo "install-deps: unknown group '$g'" >&2; usage; }
  # shellcheck disable=SC2206
  wanted+=(${GROUP[$g]})
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: not a Debian system (no dpkg-query); make sure these are installed:" >&2
  echo "  ${wanted[*]}" >&2
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [ "${status:0:2}" = "ii" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all needed packages are installed (${groups[*]})"
  exit 0
fi

# Postfix is only wanted for smtp-sink: "No configuration" keeps every Postfix daemon off,
# so nothing can be sent out.
preseed='echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections'
install="apt-get install -y --no-install-recommends ${missing[*]}"
needs_postfix=false
for p in "${missing[@]}"; do [ "$p" = postfix ] && needs_postfix=true; done

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: run as root, then run this again:" >&2
  $needs_postfix && echo "  $preseed" >&2
  echo "  apt-get update && DEBIAN_FRONTEND=noninteractive $install" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$needs_postfix && eval "$preseed"
apt-get update </dev/null
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
