#!/usr/bin/env bash
# Installs the Debian packages that a make target needs:
#   install-deps.sh          the build, the tests and the benchmarks (make build, test, bench ...)
#   install-deps.sh package  the programs' build and the packing only (make package)
#   install-deps.sh fuzz     the above plus clang and its sanitizer and libFuzzer runtimes (make fuzz)
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

# What compiling the programs needs.
build=(
  g++ cmake ninja-build make pkg-config
  libsodium-dev nlohmann-json3-dev libpugixml-dev libcli11-dev
  libnl-route-3-dev
  libmicrohttpd-dev
)
# What packing needs: man pages from the programs' help, CPack's dpkg-shlibdeps and file.
pack=(help2man dpkg-dev file)
# What the tests and benchmarks need beyond that.
checks=(
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium nodejs  # the web page's browser test (tests/ui)
  iproute2
  socat iputils-ping
  nftables conntrack jq  # the fleet test (tests/netns/fleet_netns.sh): the balancer, its checker
  lintian systemd man-db  # the package test
)

case "${1:-}" in
  package) packages=("${build[@]}" "${pack[@]}") ;;
  fuzz) packages=("${build[@]}" "${pack[@]}" "${checks[@]}" clang libclang-rt-14-dev) ;;
  *) packages=("${build[@]}" "${pack[@]}" "${checks[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
