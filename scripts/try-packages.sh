#!/usr/bin/env bash
# try-packages.sh DEB_FOLDER: installs the packages of `make package` into a fresh minimal Debian
# root (debootstrap, bookworm) the way a user would, one role at a time, and runs them from the
# installed files:
#   1. halvoro-server alone: apt resolves its dependencies; none of the page's HTTP stack comes in;
#      the server starts from the shipped example settings;
#   2. halvoro: the client connects to that server over loopback (memory channel);
#   3. halvoro-ui: `halvoro ui` serves its page;
#   4. removal and purge leave no settings folder behind.
# Root only; downloads from the machine's Debian mirror (not run by CI: it takes minutes). The
# root lives in a temporary folder removed on every exit; the programs run in a private network
# namespace (loopback only), apt outside it.
set -euo pipefail
debs=$(realpath "${1:?usage: try-packages.sh DEB_FOLDER (make package writes build-package/deb)}")
[ "$(id -u)" -eq 0 ] || { echo "try-packages: needs root (debootstrap, chroot)"; exit 1; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
mirror=${MIRROR:-http://deb.debian.org/debian}

root=$(mktemp -d /var/tmp/halvoro-try.XXXXXX)
cleanup() {
  umount -R "$root/proc" 2>/dev/null || true
  umount -R "$root/dev" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

echo "try-packages: debootstrap bookworm into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.log" 2>&1 || { tail -n 20 "$root.log"; exit 1; }
rm -f "$root.log"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mkdir -p "$root/debs"
cp "$debs"/*.deb "$root/debs/"
# apt inside the root: no questions, and downloads as root (the root is ours alone).
in_root() { DEBIAN_FRONTEND=noninteractive chroot "$root" /bin/bash -euo pipefail -c "echo 'APT::Sandbox::User \"root\";' >/etc/apt/apt.conf.d/99try; $1"; }

failed=0
step() {  # step NAME SCRIPT: runs SCRIPT inside the root and reports it
  if in_root "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}

step "halvoro-server installs alone, without the page's HTTP stack" '
  apt-get install -y -qq ./debs/halvoro-common_*.deb ./debs/halvoro-server_*.deb >/dev/null
  for p in libmicrohttpd12 halvoro halvoro-ui; do
    if dpkg-query -W -f="\${Status}" "$p" 2>/dev/null | grep -q "ok installed"; then echo "$p installed"; exit 1; fi
  done
  [ "$(stat -c %a /etc/halvoro)" = 750 ]'

step "the installed server and client connect over loopback" '
  apt-get install -y -qq iproute2 ./debs/halvoro_*.deb >/dev/null
  cp /usr/share/doc/halvoro-server/examples/server.conf /etc/halvoro/server.conf
  (umask 077; echo "correct horse battery staple" > /etc/halvoro/server.password)
  exec unshare --net -- /bin/bash -euo pipefail -c "
  ip link set lo up
  halvoro-server --config /etc/halvoro/server.conf --listen 127.0.0.1 --direct-address 127.0.0.1 \
    --password-file /etc/halvoro/server.password > /tmp/server.out 2>&1 &
  server=\$!
  timeout 20 halvoro up --channel memory --config /usr/share/doc/halvoro/examples/client.conf --host 127.0.0.1 \
    --password-file /etc/halvoro/server.password > /tmp/client.out 2>&1 &
  client=\$!
  for _ in \$(seq 100); do grep -q \"status: Connected\" /tmp/client.out && break; sleep 0.1; done
  kill -INT \$client; wait \$client || true; kill -INT \$server; wait \$server || true
  grep -q \"status: Connected\" /tmp/client.out || { cat /tmp/client.out /tmp/server.out; exit 1; }"'

step "halvoro-ui: the installed client serves its page" '
  apt-get install -y -qq ./debs/halvoro-ui_*.deb >/dev/null
  dpkg-query -W -f="\${Status}" libmicrohttpd12 | grep -q "ok installed"
  exec unshare --net -- /bin/bash -euo pipefail -c "
  ip link set lo up
  halvoro ui > /tmp/ui.out 2>&1 &
  ui=\$!
  for _ in \$(seq 100); do grep -q \"open http://127.0.0.1\" /tmp/ui.out && break; sleep 0.1; done
  kill -INT \$ui; wait \$ui || true
  grep -q \"open http://127.0.0.1\" /tmp/ui.out || { cat /tmp/ui.out; exit 1; }"'

step "removal and purge leave no settings folder" '
  rm -f /etc/halvoro/server.conf /etc/halvoro/server.password
  apt-get purge -y -qq halvoro-ui halvoro halvoro-server halvoro-common >/dev/null
  [ ! -e /etc/halvoro ] && [ ! -e /usr/lib/halvoro ]'

[ "$failed" -eq 0 ] && echo "try-packages: all steps passed"
exit "$failed"
