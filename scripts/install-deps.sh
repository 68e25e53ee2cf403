#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need (with "fuzz": also
# what make fuzz needs).
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libsodium-dev nlohmann-json3-dev libpugixml-dev libcli11-dev
  libnl-route-3-dev
  libcpp-httplib-dev
  chromium nodejs  # the web page's browser test (tests/ui)
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2
  socat iputils-ping
  help2man dpkg-dev file lintian systemd man-db  # man pages, make package and its test
)

# `install-deps.sh fuzz` adds clang and its sanitizer and libFuzzer runtimes (make fuzz only).
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)
fi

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
