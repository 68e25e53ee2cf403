#!/usr/bin/env bash
# The page in a real browser: headless Chromium driven over its DevTools pipe by browser_test.mjs,
# against `halvoro ui` and `halvoro-server` on loopback. As root it runs in a private network
# namespace (loopback only), so port 4550 and the ports it picks are its own.
# Usage: browser_test.sh HALVORO HALVORO_SERVER SCREENSHOT_PNG
set -u
chromium=$(command -v chromium || true)
node=$(command -v node || true)
if [ -z "$chromium" ] || [ -z "$node" ]; then
  echo "SKIP: the browser test needs chromium and node (scripts/install-deps.sh installs them)"
  exit 77
fi
if [ "$(id -u)" -eq 0 ] && [ -z "${HALVORO_UI_IN_NETNS:-}" ]; then
  exec env HALVORO_UI_IN_NETNS=1 unshare --net -- "$0" "$@"
fi
if [ -n "${HALVORO_UI_IN_NETNS:-}" ]; then
  ip link set lo up || { echo "FAILED: loopback of the private network namespace"; exit 1; }
fi
here=$(cd "$(dirname "$0")" && pwd)
# In its own namespace as root the page's tunnel runs on a TUN device and carries pings.
tun=0
[ -n "${HALVORO_UI_IN_NETNS:-}" ] && [ -c /dev/net/tun ] && tun=1
exec timeout --kill-after=10 170 "$node" "$here/browser_test.mjs" --halvoro "$1" --server "$2" --screenshot "$3" \
  --chromium "$chromium" --tun "$tun"
