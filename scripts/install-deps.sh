#!/usr/bin/env bash
# Installs the Debian packages that Postlark's build, tests and demo need, and only those
# that are missing. As root it runs apt-get; as any other user it prints the command to run
# and fails. With no argument every group is checked; name groups to check fewer:
#   bash scripts/install-deps.sh            # everything (what scripts/test.sh needs)
#   bash scripts/install-deps.sh demo       # what scripts/demo.sh needs
# Groups: build, e2e, webservers, robust, bench, windows, package, demo (= build + lighttpd +
# aiosmtpd), test, all.
# The tests start their own private instances of the web servers, of Postfix, of smtp-sink and
# of Redis and rspamd:
# a server package that this script installs is stopped and disabled again, so that nothing
# it did not need is left running or starting at boot.
set -euo pipefail

declare -A GROUP=(
  [build]="cmake g++ make libssl-dev libc-ares-dev libhiredis-dev nlohmann-json3-dev libgtest-dev googletest time man-db groff-base"
  # npm fetches axe-core for the accessibility tests and the altcha widget for the proof of
  # work's browser test (each test pins its version and digest).
  [e2e]="python3-aiosmtpd lighttpd chromium chromium-driver openssl postfix libsasl2-modules dnsmasq-base nodejs npm redis-server rspamd"
  [webservers]="lighttpd apache2 nginx fcgiwrap"
  [robust]="clang libclang-rt-14-dev valgrind"
  [bench]="wrk hyperfine postfix rspamd"
  [demo]="cmake g++ make libssl-dev libc-ares-dev libhiredis-dev nlohmann-json3-dev python3-aiosmtpd lighttpd"
  # postlark.exe: the cross compiler, and wine to run it (its Schannel needs GnuTLS).
  [windows]="cmake nlohmann-json3-dev g++-mingw-w64-x86-64-posix wine64 libgnutls30 python3-aiosmtpd openssl"
  # The Debian package: built, checked by lintian, tried under the three servers on port 80
  # with the mail at aiosmtpd (spawn-fcgi: fcgiwrap's init script on a machine without systemd).
  [package]="debhelper dpkg-dev lintian cmake g++ make libssl-dev libc-ares-dev libhiredis-dev nlohmann-json3-dev curl python3-aiosmtpd lighttpd apache2 nginx fcgiwrap spawn-fcgi"
)
GROUP[test]="${GROUP[build]} ${GROUP[e2e]} ${GROUP[webservers]} ${GROUP[robust]} ${GROUP[bench]} ${GROUP[windows]} ${GROUP[package]}"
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

# A name that an installed package provides counts as installed: a Node.js packaged elsewhere
# than in Debian carries npm itself and conflicts with Debian's npm package.
provided=$(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null |
  awk '$1 == "ii" { $1 = ""; print }' | tr ',' '\n' | sed 's/([^)]*)//; s/^ *//; s/ *$//' | sort -u)
missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [ "${status:0:2}" = "ii" ] || grep -qxF -- "$p" <<<"$provided" || missing+=("$p")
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

# The servers that came with these packages are not needed running: the tests and the demo
# start private instances on free loopback ports. Stop and disable what was just installed.
declare -A UNITS=(
  [lighttpd]="lighttpd.service"
  [apache2]="apache2.service apache-htcacheclean.service"
  [nginx]="nginx.service"
  [fcgiwrap]="fcgiwrap.socket fcgiwrap.service"
  [postfix]="postfix.service"
  [redis-server]="redis-server.service"
  [rspamd]="rspamd.service"
)
units=()
for p in "${missing[@]}"; do
  if [ -n "${UNITS[$p]+x}" ]; then
    # shellcheck disable=SC2206
    units+=(${UNITS[$p]})
  fi
done
if [ ${#units[@]} -gt 0 ]; then
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now "${units[@]}" >/dev/null 2>&1 || true
  else
    for u in "${units[@]}"; do
      name=${u%.*}
      if [ -x "/etc/init.d/$name" ]; then
        service "$name" stop >/dev/null 2>&1 || true
        update-rc.d "$name" disable >/dev/null 2>&1 || true
      fi
    done
  fi
  echo "install-deps: stopped and disabled the services it installed: ${units[*]}"
fi
