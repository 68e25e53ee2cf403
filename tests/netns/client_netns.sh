#!/usr/bin/env bash
# `halvoro up NAME` as a user and the systemd unit run it, against a forwarding `halvoro-server`,
# in network namespaces of this run:
#
#   lan 10.95.0.3 ──veth── 10.95.0.2 c1 10.94.0.2 ──veth── 10.94.0.1 srv 10.92.0.1 ──veth── 10.92.0.2 far
#                          (c1's default route: via 10.94.0.1; the server knows nothing of 10.95.0.0/24)
#
# Shown: up/status/down by name with the shipped example settings; the full tunnel keeping the
# machine's LAN (a ping, an inbound TCP session opened before and one after the start); the name
# servers for dns = auto, off and given addresses, and a killed client's entry removed at the
# next start; quiet output with journal priorities; the unit's client visible to `halvoro status`.
# Usage: client_netns.sh HALVORO HALVORO_SERVER SOURCE_DIR. Exit 0 all passed, 1 a check failed,
# 77 skipped.
set -u
halvoro=$1
server=$2
source_dir=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"
# shellcheck source=tunnel_lib.sh
source "$here/tunnel_lib.sh"
netns_skip_unless_able ip ss socat ping setpriv unshare
netns_arm

check_after() {  # a failed check leaves no client behind for the next one
  [ -n "$client_pid" ] && is_running "$client_pid" && abandon "$client_pid"
  client_pid=""
}

work=$netns_work
client_pid=""
password='client test secret'
server_ip=10.94.0.1
lan_ip=10.95.0.3
c1_lan_ip=10.95.0.2
far_ip=10.92.0.2

# The shipped example settings as /etc/halvoro/home.conf would hold them, its password file
# renamed as a user edits it; the command line gives the server's address here (the example's
# port, 4551, is the server's).
mkdir -p "$work/etc" "$work/run"
sed "s|^password-file = \"/etc/halvoro/office.password\"$|password-file = \"$work/etc/home.password\"|" \
  "$source_dir/packaging/examples/client.conf" >"$work/etc/home.conf"
grep -qF "password-file = \"$work/etc/home.password\"" "$work/etc/home.conf" ||
  { echo "FAILED: the example settings name no password file"; exit 1; }
printf '%s\n' "$password" >"$work/etc/home.password"
chmod 600 "$work/etc/home.conf" "$work/etc/home.password"
export HALVORO_CONFIG_DIR=$work/etc HALVORO_RUN_DIR=$work/run XDG_DATA_HOME=$work/data
unset HALVORO_PASSWORD HALVORO_DEBUG JOURNAL_STREAM

setup() {
  netns_add srv && netns_add c1 && netns_add lan && netns_add far &&
    netns_veth c1 10.94.0.2/24 srv "$server_ip/24" &&
    netns_veth c1 "$c1_lan_ip/24" lan "$lan_ip/24" &&
    netns_veth far "$far_ip/24" srv 10.92.0.1/24 &&
    ip -n "$(netns_name c1)" route add default via "$server_ip" &&
    ip -n "$(netns_name far)" route add default via 10.92.0.1 &&
    in_ns srv sysctl -qw net.ipv4.ip_forward=1
}
if ! setup; then
  echo "FAILED: could not build the namespaces"
  exit 1
fi
netns_settle c1 srv lan far

ip netns exec "$(netns_name srv)" "$server" --listen "$server_ip" --port 4551 --direct-port 4552 \
  --keepalive-interval-ms 1000 --tun hvsrv0 --client-pool 10.93.0.0/24 --password-file "$work/etc/home.password" \
  >"$work/server.log" 2>&1 &
server_pid=$!
if ! wait_for_line "$work/server.log" "listening on" 10 "$server_pid"; then
  cat "$work/server.log"
  exit 1
fi

# A stand-in resolvconf: `-a IFACE` keeps standard input as $work/resolv/IFACE, `-d IFACE` removes it.
mkdir -p "$work/resolv"
cat >"$work/resolvconf" <<EOF
#!/bin/sh
case "\$1" in
  -a) cat >"$work/resolv/\$2" ;;
  -d) rm -f "$work/resolv/\$2" ;;
esac
EOF
chmod 755 "$work/resolvconf"

# up_home NAME_OF_RUN ARGS...: `halvoro up home ARGS` in c1, seeing the stand-in resolvconf as
# /usr/local/sbin/resolvconf (a mount of this namespace's own); output in $work/RUN.out and .err.
up_home() {
  local run=$1
  shift
  : >"$work/$run.out"
  : >"$work/$run.err"
  ip netns exec "$(netns_name c1)" sh -c 'mount -t tmpfs tmpfs /usr/local/sbin && cp "$0" /usr/local/sbin/resolvconf &&
    exec "$@"' "$work/resolvconf" "$halvoro" up home --host "$server_ip" "$@" >"$work/$run.out" 2>"$work/$run.err" &
  client_pid=$!
}

show() {  # show RUN: a run's output, for a failed check
  sed 's/^/  out: /' "$work/$1.out"
  sed 's/^/  err: /' "$work/$1.err"
}

# connected RUN: until the run reports the tunnel (with or without a journal prefix) and the
# kernel routes the tunnel's own address into the device "home".
connected() {
  local _
  wait_for_line "$work/$1.out" "^(<6>)?status: Connected \(Direct\)\$" 20 "$client_pid" || { show "$1"; fail "not connected"; return 1; }
  for _ in $(seq 1 100); do
    in_ns c1 ip -4 route get 10.99.0.7 2>/dev/null | grep -q " dev home " && return 0
    sleep 0.1
  done
  show "$1"
  in_ns c1 ip -4 route get 10.99.0.7
  fail "10.99.0.7 is not routed into home"
}

halvoro_in_c1() { in_ns c1 "$halvoro" "$@"; }

down_home() {  # down_home RUN: `halvoro down home` and a clean end
  local code
  halvoro_in_c1 down home >"$work/down.out" 2>&1 || { cat "$work/down.out"; show "$1"; fail "halvoro down home failed"; return 1; }
  wait_exit "$client_pid" 10
  code=$?
  [ "$code" -eq 0 ] || { show "$1"; fail "exit $code after halvoro down"; return 1; }
  # The kernel unregisters a closed TUN device a moment later.
  local _
  for _ in $(seq 1 50); do
    in_ns c1 ip link show dev home >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  in_ns c1 ip link show dev home; fail "the device home is still there"
}

by_name() {
  up_home byname
  connected byname || return 1
  # Quiet: status lines only, none of the protocol's console lines.
  grep -q "Received" "$work/byname.out" "$work/byname.err" && { show byname; fail "protocol lines without -v"; return 1; }
  local list
  list=$(halvoro_in_c1 status --json) || { echo "$list"; fail "status --json failed"; return 1; }
  echo "$list" | python3 -c '
import json, sys
clients = json.load(sys.stdin)
assert isinstance(clients, list) and len(clients) == 1, clients
c = clients[0]
assert c["name"] == "home" and c["device"] == "home" and c["state"] == "Connected", c
assert c["route"] == "10.99.0.0/255.255.255.0" and c["server"] == "10.94.0.1:4551", c
' || { echo "$list"; fail "status --json is not the one client"; return 1; }
  halvoro_in_c1 status | grep -Eq "^home +Connected +Direct +10\.94\.0\.1:4551" || { halvoro_in_c1 status; fail "no table row"; return 1; }
  halvoro_in_c1 status home --json | grep -q '"device": "home"' || fail "status home --json" || return 1
  # A second client meets the taken port 4550: exit 4, on which the unit does not restart.
  local code
  timeout 60 ip netns exec "$(netns_name c1)" "$halvoro" up --channel memory --host "$server_ip" --port 4551 --mac m \
    --password-file "$work/etc/home.password" >"$work/second.out" 2>"$work/second.err"
  code=$?
  [ "$code" -eq 4 ] && grep -q "local UDP port 4550 is in use" "$work/second.err" ||
    { show second; fail "a second client: exit $code, expected 4"; return 1; }
  down_home byname || return 1
  ! grep -qF "$password" "$work"/byname.* || fail "the password was shown"
}
check "up, status and down by name with the example settings" by_name

# The full tunnel: the LAN stays reachable (a ping; an inbound session opened before the start
# and one opened after it), other traffic goes into the tunnel.
full_tunnel_keeps_the_lan() {
  ip netns exec "$(netns_name c1)" socat TCP-LISTEN:7001,bind="$c1_lan_ip",fork,reuseaddr EXEC:cat >/dev/null 2>&1 &
  local echo_pid=$! session_pid
  netns_wait_listen c1 7001 || { kill "$echo_pid"; fail "no echo listener"; return 1; }
  mkfifo "$work/session.in"
  ip netns exec "$(netns_name lan)" socat -t 10 - TCP:"$c1_lan_ip":7001,connect-timeout=5 <"$work/session.in" >"$work/session.out" 2>&1 &
  session_pid=$!
  exec 7>"$work/session.in"
  echo "before the tunnel" >&7

  up_home full --route 0.0.0.0 --route-subnet 0.0.0.0 --dns off
  local ok=0
  connected full || ok=1
  if [ $ok -eq 0 ]; then
    in_ns c1 ip -4 route get "$far_ip" | grep -q " dev home " || { in_ns c1 ip -4 route get "$far_ip"; fail "far is not routed into the tunnel"; ok=1; }
    in_ns c1 ping -c 2 -W 2 -q "$far_ip" >/dev/null || { fail "no ping through the tunnel"; ok=1; }
    in_ns c1 ip -4 route get "$lan_ip" | grep -q " dev $(netns_ifname c1 lan) " || { in_ns c1 ip -4 route get "$lan_ip"; fail "the LAN is routed into the tunnel"; ok=1; }
    in_ns c1 ping -c 2 -W 2 -q "$lan_ip" >/dev/null || { fail "no ping to the LAN"; ok=1; }
    echo "after the tunnel" >&7
    local reply
    reply=$(echo "a new session" | in_ns lan socat -t 3 -T 5 - TCP:"$c1_lan_ip":7001,connect-timeout=5 2>&1)
    [ "$reply" = "a new session" ] || { fail "an inbound session after the start got \"$reply\""; ok=1; }
  fi
  exec 7>&-
  wait_exit "$session_pid" 15 >/dev/null
  if [ "$(cat "$work/session.out")" != "$(printf 'before the tunnel\nafter the tunnel')" ]; then
    sed 's/^/  session: /' "$work/session.out"
    fail "the session opened before the start did not survive it"
    ok=1
  fi
  kill "$echo_pid" 2>/dev/null
  wait "$echo_pid" 2>/dev/null
  down_home full || ok=1
  return $ok
}
check "the full tunnel keeps the LAN: ping, inbound TCP sessions" full_tunnel_keeps_the_lan

# resolv_of: what the stand-in resolvconf holds for home ("" for nothing).
resolv_of() { cat "$work/resolv/home" 2>/dev/null; }

dns_settings() {
  [ -d /usr/local/sbin ] || { echo "  (no /usr/local/sbin to mount the stand-in resolvconf on)"; return 1; }
  # auto with the full tunnel: the server's name servers; then the client is killed.
  up_home dns1 --route 0.0.0.0 --route-subnet 0.0.0.0
  connected dns1 || return 1
  [ "$(resolv_of)" = "$(printf 'nameserver 8.8.8.8\nnameserver 8.8.4.4')" ] || { resolv_of; show dns1; fail "auto, full tunnel"; return 1; }
  kill -KILL "$client_pid"
  wait "$client_pid" 2>/dev/null
  [ -n "$(resolv_of)" ] || { fail "a killed client should leave its entry here"; return 1; }
  # off: the leftover goes at the start, nothing comes.
  up_home dns2 --route 0.0.0.0 --route-subnet 0.0.0.0 --dns off
  connected dns2 || return 1
  [ -z "$(resolv_of)" ] || { resolv_of; fail "off: the leftover entry stayed or servers were applied"; return 1; }
  down_home dns2 || return 1
  # auto with the example's narrow route: nothing (the queries would leave outside the tunnel).
  up_home dns3
  connected dns3 || return 1
  [ -z "$(resolv_of)" ] || { resolv_of; fail "auto, narrow route: servers applied"; return 1; }
  down_home dns3 || return 1
  # Given addresses, from the settings file: applied whatever the route, removed at the stop.
  cp "$work/etc/home.conf" "$work/etc/home.conf.orig"
  echo 'dns = "10.99.0.53, 10.99.0.54"' >>"$work/etc/home.conf"
  up_home dns4
  connected dns4 || return 1
  [ "$(resolv_of)" = "$(printf 'nameserver 10.99.0.53\nnameserver 10.99.0.54')" ] || { resolv_of; fail "given addresses"; return 1; }
  down_home dns4 || return 1
  mv "$work/etc/home.conf.orig" "$work/etc/home.conf"
  [ -z "$(resolv_of)" ] || fail "the given addresses stayed after the stop"
}
check "name servers: auto, off, given; a killed client's entry goes at the next start" dns_settings

# Lines carry journal priorities when the stream is the journal's; -v adds the protocol's lines.
journal_priorities() {
  : >"$work/journal.out"
  : >"$work/journal.err"
  local stream
  stream=$(stat -c '%d:%i' "$work/journal.err")
  JOURNAL_STREAM=$stream "$halvoro" up home --port abc >/dev/null 2>>"$work/journal.err"
  local code=$?
  [ "$code" -eq 2 ] && grep -qx '<3>halvoro: --port must be a UDP port number from 1 to 65535, not "abc"' "$work/journal.err" ||
    { cat "$work/journal.err"; fail "a usage error is no <3> line with exit 2 (exit $code)"; return 1; }
  : >"$work/verbose.out"
  stream=$(stat -c '%d:%i' "$work/verbose.out")
  ip netns exec "$(netns_name c1)" env JOURNAL_STREAM="$stream" "$halvoro" up home --host "$server_ip" -v \
    >>"$work/verbose.out" 2>"$work/verbose.err" &
  client_pid=$!
  wait_for_line "$work/verbose.out" "^<6>status: Connected \(Direct\)\$" 20 "$client_pid" || { show verbose; fail "no <6> status line"; return 1; }
  wait_for_line "$work/verbose.out" "^<7>Received Keep Alive\$" 10 "$client_pid" || { show verbose; fail "no <7> protocol line with -v"; return 1; }
  down_home verbose || return 1
  # Every line of standard output carries a priority.
  ! grep -qv '^<[0-7]>' "$work/verbose.out" || { show verbose; fail "a line without priority"; }
}
check "journal priorities; the protocol's lines only with -v" journal_priorities

# The unit's client: started as halvoro@home.service starts it (its ExecStart, its capabilities,
# its runtime folder), in a PID namespace whose PID 1 shares the client's network namespace, as
# systemd does for the machine's namespace. The client cannot read PID 1's namespace; `halvoro
# status` by an administrator must still list it, and `halvoro down home` stop it.
unit_client_is_listed() {
  local unit=$source_dir/packaging/systemd/halvoro@.service exec_start
  grep -qx 'RestartPreventExitStatus=2 4' "$unit" || fail "the unit restarts on exit 2 or 4" || return 1
  grep -qx 'RuntimeDirectory=halvoro' "$unit" && grep -qx 'RuntimeDirectoryPreserve=yes' "$unit" ||
    fail "the unit does not keep /run/halvoro" || return 1
  grep -qx 'CapabilityBoundingSet=CAP_NET_ADMIN' "$unit" || fail "the unit's capabilities changed: update this test" || return 1
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  exec_start=${exec_start//\/usr\/bin\/halvoro/$halvoro}
  exec_start=${exec_start//%i/home}
  exec_start=${exec_start//%d/$work/etc}
  mkdir -p "$work/creds"
  cp "$work/etc/home.password" "$work/etc/password"
  cat >"$work/unit.sh" <<EOF
set -u
mount -t tmpfs tmpfs /run || exit 1
mkdir -m 0700 /run/halvoro
unset HALVORO_RUN_DIR
setpriv --bounding-set -all,+net_admin --inh-caps -all $exec_start --host $server_ip >"$work/unit.out" 2>"$work/unit.err" &
client=\$!
for _ in \$(seq 1 200); do
  grep -q '^status: Connected (Direct)\$' "$work/unit.out" && break
  sleep 0.1
done
"$halvoro" status >"$work/unit-status.out" 2>&1
echo "status exit \$?" >>"$work/unit-status.out"
"$halvoro" down home >>"$work/unit-status.out" 2>&1
echo "down exit \$?" >>"$work/unit-status.out"
wait "\$client"
echo "client exit \$?" >>"$work/unit-status.out"
find /run/halvoro >>"$work/unit-status.out"
EOF
  timeout 60 ip netns exec "$(netns_name c1)" unshare --pid --fork --mount --mount-proc bash "$work/unit.sh"
  grep -Eq '^home +Connected +Direct ' "$work/unit-status.out" && grep -qx 'status exit 0' "$work/unit-status.out" &&
    grep -qx 'down exit 0' "$work/unit-status.out" && grep -qx 'client exit 0' "$work/unit-status.out" ||
    { sed 's/^/  status: /' "$work/unit-status.out"; show unit; fail "the unit's client was not listed and stopped"; }
}
check "the unit's client is listed by halvoro status" unit_client_is_listed

check "the server still runs" is_running "$server_pid"
server_stops || failed=$((failed + 1))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
