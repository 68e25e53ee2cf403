#!/usr/bin/env bash
# `halvoro up --channel tun` against a forwarding `halvoro-server`, in network namespaces of this run:
#
#   c1 10.91.1.2 ──veth── 10.91.1.1 srv 10.92.0.1 ──veth── 10.92.0.2 far
#   c2 10.91.2.2 ──veth── 10.91.2.1 ┘   (server: UDP 4551/4552 on 10.91.1.1, TUN for the pool 10.93.0.0/24)
#
# "far" stands for a host on the subnet behind the server. Shown: ping and 20 MiB TCP transfers
# (sha256-compared) both ways with a subnet route and with the default route, one datagram per
# TCP packet with the MSS clamp (and two without it), two clients at once and apart, every stop path leaving the client namespace as it was, and the errors a user meets.
# Usage: tunnel_netns.sh HALVORO HALVORO_SERVER. Exit 0 all passed, 1 a check failed, 77 skipped.
set -u
halvoro=$1
server=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"
# shellcheck source=tunnel_lib.sh
source "$here/tunnel_lib.sh"
netns_skip_unless_able ip ss socat ping setpriv sha256sum
netns_arm

work=$netns_work
password='tunnel test secret'
printf '%s\n' "$password" >"$work/password"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$work/blob"
# Smaller files where two clients share the path: 20 MiB each way is shown by a single client.
head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/blob2"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/blob3"

server_ip=10.91.1.1
tunnel_ip=10.93.0.1          # the server's tunnel address: the first of the pool
far_in_server_net=10.91.200.2  # an address of far inside 10.91.0.0/16, routed by srv
far_ip=10.92.0.2
far_net=10.92.0.0
pool=10.93.0.0/24
server_port=4551
direct_port=4552

# ---- the namespaces ---------------------------------------------------------------------------
setup() {
  netns_add srv && netns_add c1 && netns_add c2 && netns_add far &&
    netns_veth c1 10.91.1.2/24 srv "$server_ip/24" &&
    netns_veth c2 10.91.2.2/24 srv 10.91.2.1/24 &&
    netns_veth far "$far_ip/24" srv 10.92.0.1/24 &&
    ip -n "$(netns_name c2)" route add "$server_ip/32" via 10.91.2.1 &&
    ip -n "$(netns_name far)" route add default via 10.92.0.1 &&
    ip -n "$(netns_name far)" addr add "$far_in_server_net/32" dev lo &&
    ip -n "$(netns_name srv)" route add "$far_in_server_net/32" via "$far_ip" &&
    in_ns srv sysctl -qw net.ipv4.ip_forward=1
}
if ! setup; then
  echo "FAILED: could not build the namespaces"
  exit 1
fi
netns_settle c1 c2 srv far

# ---- processes ----------------------------------------------------------------------------------

server_pid=""
start_server() {
  ip netns exec "$(netns_name srv)" "$server" --listen "$server_ip" --port "$server_port" --direct-port "$direct_port" \
    --keepalive-interval-ms 1000 --tun hvsrv0 --client-pool "$pool" --password-file "$work/password" \
    >>"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_line "$work/server.log" "listening on" 10 "$server_pid" || { cat "$work/server.log"; return 1; }
}

# start_client ROLE NAME ARGS...: `halvoro up --channel tun` in ROLE's namespace; output in
# $work/NAME.out and $work/NAME.err, its process id in client_pid and pid_of[NAME].
client_pid=""
declare -A pid_of
start_client() {
  local role=$1 name=$2 mac
  shift 2
  mac=02:00:5E:10:00:0${role#c}
  : >"$work/$name.out"
  : >"$work/$name.err"
  ip netns exec "$(netns_name "$role")" "$halvoro" up --channel tun --host "$server_ip" --port "$server_port" --mac "$mac" \
    --password-file "$work/password" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  client_pid=$!
  pid_of[$name]=$client_pid
}

show_client() {  # show_client NAME: the client's output, for a failed check
  sed 's/^/  out: /' "$work/$1.out"
  sed 's/^/  err: /' "$work/$1.err"
}

# wait_tunnel ROLE NAME DEST TUN: until the client reports the connection and the kernel routes
# DEST through its TUN device.
wait_tunnel() {
  local _
  wait_for_line "$work/$2.out" "^status: Connected \(Direct\)\$" 20 "${pid_of[$2]}" || { show_client "$2"; fail "not connected"; return 1; }
  for _ in $(seq 1 100); do
    in_ns "$1" ip -4 route get "$3" 2>/dev/null | grep -q " dev $4 " && return 0
    sleep 0.1
  done
  show_client "$2"
  in_ns "$1" ip -4 route get "$3"
  fail "$3 is not routed through $4"
}

# stop_client NAME PID SIGNAL EXPECTED_EXIT: signals the client and checks how it ended.
stop_client() {
  local name=$1 pid=$2 code
  kill "-$3" "$pid"
  wait_exit "$pid" 15
  code=$?
  [ "$code" -eq "$4" ] || { show_client "$name"; fail "exit $code after SIG$3, expected $4"; return 1; }
  tail -n 1 "$work/$name.out" | grep -qx "status: Disconnected" || { show_client "$name"; fail "no final status: Disconnected"; return 1; }
}

# ---- the client namespace's own state ---------------------------------------------------------
# Links, routes of every table and policy rules, as text; what a stopped client must leave as it found.
net_state() {
  in_ns "$1" sh -c 'ip -o link show; ip -4 route show table all; ip -6 route show table all; ip -4 rule show; ip -6 rule show'
}
baseline_c1=$(net_state c1)
baseline_c2=$(net_state c2)

# expect_clean ROLE: the namespace holds exactly what it held before any client ran.
expect_clean() {
  local baseline
  baseline=$([ "$1" = c1 ] && echo "$baseline_c1" || echo "$baseline_c2")
  if [ "$(net_state "$1")" != "$baseline" ]; then
    echo "  $1 differs from its state before the client ran:"
    diff <(echo "$baseline") <(net_state "$1") | sed 's/^/  /'
    return 1
  fi
}

# ---- traffic ------------------------------------------------------------------------------------
next_port=5000
ping_from() {  # ping_from ROLE [ADDRESS]: three echo replies from ADDRESS (default: far)
  in_ns "$1" ping -q -c 3 -i 0.2 -W 3 "${2:-$far_ip}" >"$work/ping.out" 2>&1 || { sed 's/^/  /' "$work/ping.out"; fail "no ping reply from ${2:-$far_ip} in $1"; }
}

# send_to_far ROLE FILE: the client sends FILE over TCP; far keeps what arrives; byte-compared.
send_to_far() {
  local port=$((next_port++)) listener received="$work/received.$1.$next_port"
  ip netns exec "$(netns_name far)" timeout 90 socat -u "TCP-LISTEN:$port,reuseaddr" "OPEN:$received,creat,trunc" &
  listener=$!
  netns_wait_listen far "$port" || { kill "$listener"; fail "far does not listen on $port"; return 1; }
  in_ns "$1" timeout 90 socat -u "OPEN:$2" "TCP:$far_ip:$port" || { kill "$listener" 2>/dev/null; fail "$1 -> far: send failed"; return 1; }
  wait_exit "$listener" 30 || { fail "$1 -> far: receiver did not finish"; return 1; }
  same_bytes "$2" "$received" "$1 -> far"
}

# fetch_from_far ROLE FILE: far sends FILE over a connection that the client opens; byte-compared.
fetch_from_far() {
  local port=$((next_port++)) listener received="$work/received.$1.$next_port"
  ip netns exec "$(netns_name far)" timeout 90 socat -u "OPEN:$2" "TCP-LISTEN:$port,reuseaddr" &
  listener=$!
  netns_wait_listen far "$port" || { kill "$listener"; fail "far does not listen on $port"; return 1; }
  in_ns "$1" timeout 90 socat -u "TCP:$far_ip:$port" "OPEN:$received,creat,trunc" || { kill "$listener" 2>/dev/null; fail "far -> $1: receive failed"; return 1; }
  wait_exit "$listener" 30 >/dev/null
  same_bytes "$2" "$received" "far -> $1"
}

# push_from_far ROLE ADDRESS FILE: far opens the connection, to the client's pool ADDRESS, and sends FILE.
push_from_far() {
  local port=$((next_port++)) listener received="$work/received.$1.$next_port"
  ip netns exec "$(netns_name "$1")" timeout 90 socat -u "TCP-LISTEN:$port,reuseaddr" "OPEN:$received,creat,trunc" &
  listener=$!
  netns_wait_listen "$1" "$port" || { kill "$listener"; fail "$1 does not listen on $port"; return 1; }
  in_ns far timeout 90 socat -u "OPEN:$3" "TCP:$2:$port" || { kill "$listener" 2>/dev/null; fail "far -> $2: send failed"; return 1; }
  wait_exit "$listener" 30 || { fail "far -> $2: receiver did not finish"; return 1; }
  same_bytes "$3" "$received" "far -> $2 ($1)"
}

# pool_address_of CLIENT_IP: the pool address the server logged for the client's latest session.
pool_address_of() {
  grep -E "client $1:4550 authenticated.*, address " "$work/server.log" | tail -n 1 | sed 's/.*, address //'
}

rx_bytes() {  # rx_bytes ROLE DEVICE: bytes the client wrote into its TUN device (what it got from the tunnel)
  in_ns "$1" cat "/sys/class/net/$2/statistics/rx_bytes"
}

# ---- checks -------------------------------------------------------------------------------------
if ! start_server; then
  echo "FAILED: the server did not start"
  exit 1
fi

# A client with a route to the subnet behind the server, stopped with SIGINT.
subnet_route() {
  start_client c1 subnet --route "$far_net" --route-subnet 255.255.255.0
  local pid=$client_pid
  wait_tunnel c1 subnet "$far_ip" halvoro0 &&
    ping_from c1 && send_to_far c1 "$work/blob" && fetch_from_far c1 "$work/blob" || { abandon "$pid"; return 1; }
  stop_client subnet "$pid" INT 0 && expect_clean c1
}
check "subnet route: ping and 20 MiB both ways, then SIGINT leaves c1 clean" subnet_route

# status_figure NAME: one number of the running client's `halvoro status --json` in c1.
status_figure() {
  in_ns c1 "$halvoro" status halvoro0 --json | sed -n "s/.*\"$1\": \([0-9]*\).*/\1/p"
}

# At the default MTU of 1500 the MSS clamp keeps TCP through the tunnel at one datagram a packet
# both ways: after 8 MiB each way the client has sent exactly one data fragment per IP packet and
# received one per packet it delivered. With --no-mss-clamp the full-size packets take two.
one_datagram_a_packet() {
  start_client c1 clamp --route "$far_net" --route-subnet 255.255.255.0
  local pid=$client_pid packets_out fragments_out packets_in fragments_in
  wait_tunnel c1 clamp "$far_ip" halvoro0 &&
    send_to_far c1 "$work/blob2" && fetch_from_far c1 "$work/blob2" || { abandon "$pid"; return 1; }
  packets_out=$(status_figure ip_packets_out) fragments_out=$(status_figure fragments_out)
  packets_in=$(status_figure ip_packets_in) fragments_in=$(status_figure fragments_in)
  if [ -z "$packets_out" ] || [ "$fragments_out" != "$packets_out" ] || [ "$fragments_in" != "$packets_in" ] ||
    [ "$packets_out" -lt 5000 ] || [ "$packets_in" -lt 5000 ]; then
    fail "with the clamp: $packets_out packets out in $fragments_out fragments, $packets_in in from $fragments_in"
    abandon "$pid"
    return 1
  fi
  stop_client clamp "$pid" INT 0 || return 1
  start_client c1 noclamp --route "$far_net" --route-subnet 255.255.255.0 --no-mss-clamp
  pid=$client_pid
  wait_tunnel c1 noclamp "$far_ip" halvoro0 && send_to_far c1 "$work/blob2" || { abandon "$pid"; return 1; }
  packets_out=$(status_figure ip_packets_out) fragments_out=$(status_figure fragments_out)
  # 8 MiB in 1,448-byte segments are about 5,800 packets of two fragments each.
  if [ -z "$packets_out" ] || [ "$fragments_out" -lt $((packets_out + 5000)) ]; then
    fail "without the clamp: $packets_out packets out in $fragments_out fragments (full-size ones should take two)"
    abandon "$pid"
    return 1
  fi
  stop_client noclamp "$pid" INT 0 && expect_clean c1
}
check "MTU 1500: one datagram per TCP packet both ways with the MSS clamp, two per full-size packet with --no-mss-clamp" one_datagram_a_packet

# All IPv4 traffic into the tunnel; the transport to the server must stay outside it. Through the
# tunnel the server answers on its tunnel address, and refuses its other addresses.
default_route() {
  start_client c1 default --route 0.0.0.0 --route-subnet 0.0.0.0
  local pid=$client_pid
  wait_tunnel c1 default "$far_ip" halvoro0 &&
    ping_from c1 && send_to_far c1 "$work/blob" && fetch_from_far c1 "$work/blob" &&
    ping_from c1 "$tunnel_ip" || { abandon "$pid"; return 1; }
  # 10.92.0.1 is the server's address toward far: c1 reaches it only through the tunnel (its own
  # LAN, the server's 10.91.1.1 included, stays outside it).
  if in_ns c1 ping -q -c 2 -i 0.2 -W 1 10.92.0.1 >/dev/null 2>&1; then
    fail "the server's own address 10.92.0.1 answered through the tunnel"
    abandon "$pid"
    return 1
  fi
  is_running "$pid" || { show_client default; fail "the client stopped"; return 1; }
  stop_client default "$pid" TERM 0 && expect_clean c1
}
check "default route 0.0.0.0: ping and 20 MiB both ways, tunnel address reachable, the server's other addresses not, then SIGTERM leaves c1 clean" default_route

# A route narrower than the default that covers the server's own address.
route_covering_server() {
  start_client c1 covering --route 10.91.0.0 --route-subnet 255.255.0.0
  local pid=$client_pid
  wait_tunnel c1 covering "$far_in_server_net" halvoro0 &&
    ping_from c1 "$far_in_server_net" && sleep 2 && ping_from c1 "$far_in_server_net" || { abandon "$pid"; return 1; }
  is_running "$pid" || { show_client covering; fail "the client stopped"; return 1; }
  stop_client covering "$pid" INT 0 && expect_clean c1
}
check "route 10.91.0.0/16 covering the server: tunnel stays up" route_covering_server

# Two clients through one server at once: each reaches far; neither sees the other's traffic.
two_clients() {
  start_client c1 two1 --route "$far_net" --route-subnet 255.255.255.0
  local pid1=$client_pid
  start_client c2 two2 --route "$far_net" --route-subnet 255.255.255.0 --tun-name hvc2
  local pid2=$client_pid
  local ok=1
  wait_tunnel c1 two1 "$far_ip" halvoro0 && wait_tunnel c2 two2 "$far_ip" hvc2 &&
    ping_from c1 && ping_from c2 || ok=0
  if [ $ok -eq 1 ]; then
    # far reaches each client at the pool address that the server gave its session, and they differ.
    local a1 a2
    a1=$(pool_address_of 10.91.1.2)
    a2=$(pool_address_of 10.91.2.2)
    [ -n "$a1" ] && [ -n "$a2" ] && [ "$a1" != "$a2" ] || { fail "pool addresses \"$a1\" and \"$a2\""; ok=0; }
    [ $ok -eq 1 ] && ping_from far "$a1" && ping_from far "$a2" && push_from_far c1 "$a1" "$work/blob2" || ok=0
  fi
  if [ $ok -eq 1 ]; then
    # Both at the same time, different content: the server keeps the two streams apart.
    # Each runs in a subshell: the port counter moves on here, in the parent.
    fetch_from_far c1 "$work/blob3" &
    local f1=$!
    next_port=$((next_port + 1))
    fetch_from_far c2 "$work/blob2" &
    local f2=$!
    next_port=$((next_port + 1))
    wait "$f1" || ok=0
    wait "$f2" || ok=0
  fi
  if [ $ok -eq 1 ]; then
    # One at a time: the idle client's TUN device gets (next to) nothing of the other's 8 MiB.
    local before after
    before=$(rx_bytes c2 hvc2)
    fetch_from_far c1 "$work/blob2" || ok=0
    after=$(rx_bytes c2 hvc2)
    [ $((after - before)) -lt 65536 ] || { fail "c2 got $((after - before)) bytes while c1 was fetching"; ok=0; }
    before=$(rx_bytes c1 halvoro0)
    send_to_far c2 "$work/blob3" || ok=0
    after=$(rx_bytes c1 halvoro0)
    [ $((after - before)) -lt 65536 ] || { fail "c1 got $((after - before)) bytes while c2 was sending"; ok=0; }
  fi
  if [ $ok -eq 0 ]; then
    abandon "$pid1" "$pid2"
    return 1
  fi
  stop_client two1 "$pid1" INT 0 && stop_client two2 "$pid2" TERM 0 && expect_clean c1 && expect_clean c2
}
check "two clients at once: each reachable, neither sees the other's traffic" two_clients

# The server's disconnect signal ends the client: exit 1, the reason on stderr, c1 clean.
disconnect_signal() {
  start_client c1 signal --once --route "$far_net" --route-subnet 255.255.255.0
  local pid=$client_pid code
  wait_tunnel c1 signal "$far_ip" halvoro0 || { abandon "$pid"; return 1; }
  send_disconnect_signal 10.91.1.2
  wait_exit "$pid" 15
  code=$?
  [ "$code" -eq 1 ] && tail -n 1 "$work/signal.out" | grep -qx "status: Disconnected" && grep -q "disconnect signal" "$work/signal.err" ||
    { show_client signal; fail "exit $code"; return 1; }
  expect_clean c1
}
# The peer's unsealed disconnect signal (code 7) from the endpoint the client is connected to: the
# direct endpoint, as the client reported "Direct".
send_disconnect_signal() {
  printf '\x11\xc8\x11\xc6\x00\x09\x00\x00\x07' | in_ns srv socat -u STDIN "IP4-SENDTO:$1:17"
}
check "disconnect signal from the server: exit 1, c1 clean" disconnect_signal

# No traffic for more than 30 s (the server frozen): the client gives up by itself.
inactivity() {
  start_client c1 idle --once --route "$far_net" --route-subnet 255.255.255.0
  local pid=$client_pid code
  wait_tunnel c1 idle "$far_ip" halvoro0 || { abandon "$pid"; return 1; }
  kill -STOP "$server_pid"
  wait_exit "$pid" 45
  code=$?
  kill -CONT "$server_pid"
  [ "$code" -eq 1 ] && tail -n 1 "$work/idle.out" | grep -qx "status: Disconnected" && grep -q "30 s" "$work/idle.err" ||
    { show_client idle; fail "exit $code"; return 1; }
  expect_clean c1
}
check "30 s without traffic: exit 1, c1 clean" inactivity

# SIGKILL leaves at most policy rules; the next start clears them and comes up.
after_sigkill() {
  start_client c1 killed --route 0.0.0.0
  local pid=$client_pid
  wait_tunnel c1 killed "$far_ip" halvoro0 || { abandon "$pid"; return 1; }
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null
  # The device dies with its descriptor; only policy rules may be left for the next start.
  if in_ns c1 ip link show halvoro0 >/dev/null 2>&1; then
    fail "halvoro0 outlived the killed client"
    return 1
  fi
  start_client c1 again --route 0.0.0.0
  pid=$client_pid
  wait_tunnel c1 again "$far_ip" halvoro0 && ping_from c1 || { abandon "$pid"; return 1; }
  stop_client again "$pid" INT 0 && expect_clean c1
}
check "after SIGKILL a new up succeeds and its stop leaves c1 clean" after_sigkill

# expect_refused EXIT_CODE NAME STDERR_REGEX: the attempt ended as a failed connect.
expect_refused() {
  local code=$1 name=$2
  [ "$code" -eq 1 ] || { show_client "$name"; fail "exit $code, expected 1"; return 1; }
  tail -n 1 "$work/$name.out" | grep -qx "status: Disconnected" || { show_client "$name"; fail "no final status: Disconnected"; return 1; }
  grep -qiE "$3" "$work/$name.err" || { show_client "$name"; fail "standard error does not match /$3/"; return 1; }
}

no_permission() {
  local code
  ip netns exec "$(netns_name c1)" setpriv --inh-caps=-net_admin --bounding-set=-net_admin \
    "$halvoro" up --once --channel tun --host "$server_ip" --port "$server_port" --mac 02:00:5E:10:00:01 \
    --password-file "$work/password" --route "$far_net" --route-subnet 255.255.255.0 \
    >"$work/noperm.out" 2>"$work/noperm.err" &
  wait_exit $! 30
  code=$?
  expect_refused "$code" noperm "CAP_NET_ADMIN" && expect_clean c1
}
check "without CAP_NET_ADMIN: Disconnected, exit 1, the reason" no_permission

# name_in_use KIND IP_LINK_ARGS...: an interface named hvbusy exists (made with `ip` ARGS) when the
# client asks for that name.
name_in_use() {
  local kind=$1 code
  shift
  ip -n "$(netns_name c1)" "$@" || { fail "could not create the $kind"; return 1; }
  start_client c1 "busy-$kind" --route "$far_net" --route-subnet 255.255.255.0 --tun-name hvbusy
  wait_exit "$client_pid" 30
  code=$?
  ip -n "$(netns_name c1)" link del hvbusy
  expect_refused "$code" "busy-$kind" "hvbusy.*already in use" && expect_clean c1
}
check "TUN name taken by a veth: Disconnected, exit 1, the reason" name_in_use veth link add hvbusy type veth peer name hvbusy2
check "TUN name taken by a persistent TUN device: Disconnected, exit 1, the reason" name_in_use tun tuntap add dev hvbusy mode tun

# A route the kernel refuses: host bits beyond the prefix.
refused_route() {
  local route=$1 mask=$2 code name=refused$next_port
  next_port=$((next_port + 1))
  start_client c1 "$name" --route "$route" --route-subnet "$mask"
  wait_exit "$client_pid" 30
  code=$?
  expect_refused "$code" "$name" "route" && expect_clean c1
}
check "route 10.92.0.7/24 (host bits) refused" refused_route 10.92.0.7 255.255.255.0

check "the password appears in no output" no_secret_in_output

check "the server stops on SIGTERM with exit 0" server_stops
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
