#!/usr/bin/env bash
# Faults on the wire between `halvoro up --channel tun` and a forwarding `halvoro-server`, in
# network namespaces of this run:
#
#   c1 10.91.1.2 ──veth── mid ──veth── 10.91.1.1 srv 10.92.0.1 ──veth── 10.92.0.2 far
#   fl 10.91.3.2 ──veth── 10.91.3.1 ┘   (server: UDP 4551/4552 on 10.91.1.1, TUN for 10.93.0.0/24)
#
# mid joins the link between c1 and srv with impair_bridge (frames passed on unchanged, or
# impaired for a check; this kernel need not have netem).
#
# Shown: a TCP transfer through a lossy, reordering, duplicating, slow link (the bridge's
# impairments) arrives byte-exact, one way and both ways; the client connects through 30 % loss
# and outlives a 20 s blackout; a server killed with SIGKILL makes the client give up after 30 s
# and leave c1 clean, and a new `up` works once it is back; a flood of data fragments and garbage at the
# client's port leaves its memory bounded and the tunnel up; a flood of registrations from forged
# sources in "fl" lets a new client connect and keeps the server's memory bounded; forged ends,
# a replayed authentication, fragments and junk from "fl" leave a live session up, the server's
# log and memory bounded.
# Usage: faults_netns.sh HALVORO HALVORO_SERVER WIRE_FLOOD IMPAIR_BRIDGE. Exit 0 all passed, 1 a
# check failed, 77 skipped. HALVORO_SANITIZE (address, thread) selects the smaller sizes of
# sanitizer builds.
set -u
halvoro=$1
server=$2
flood=$3
bridge=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"
# shellcheck source=tunnel_lib.sh
source "$here/tunnel_lib.sh"
netns_skip_unless_able ip ss socat ping sha256sum
netns_arm

# Sanitizer builds run the same checks with smaller loads: 4 MiB instead of 20 MiB through the
# lossy link (the instrumented client opens every packet several times slower) and a fifth of the
# flood; the memory bound allows for ASan's quarantine of freed blocks (256 MiB by default).
if [ -n "${HALVORO_SANITIZE:-}" ]; then
  transfer_mib=4 data_flood_max=20000 rss_growth_limit_kib=$((512 * 1024)) server_growth_limit_kib=$((512 * 1024))
else
  transfer_mib=20 data_flood_max=100000 rss_growth_limit_kib=$((32 * 1024)) server_growth_limit_kib=$((48 * 1024))
fi
max_sessions=8

work=$netns_work
password='faults test secret'
printf '%s\n' "$password" >"$work/password"
head -c $((transfer_mib * 1024 * 1024)) /dev/urandom >"$work/blob"

server_ip=10.91.1.1
client_ip=10.91.1.2
flood_ip=10.91.3.2
# Forged sources: a network srv routes through fl, as the internet lies behind a gateway (answers
# to them go to fl, which drops them, instead of waiting for neighbours that never answer).
forged_net=10.94.0.0
far_ip=10.92.0.2
far_net=10.92.0.0
pool=10.93.0.0/24
server_port=4551
direct_port=4552

# ---- the namespaces ---------------------------------------------------------------------------
setup() {
  netns_add srv && netns_add c1 && netns_add fl && netns_add far &&
    netns_bridged_veth c1 "$client_ip/24" srv "$server_ip/24" mid &&
    netns_veth fl "$flood_ip/24" srv 10.91.3.1/24 &&
    netns_veth far "$far_ip/24" srv 10.92.0.1/24 &&
    ip -n "$(netns_name fl)" route add "$server_ip/32" via 10.91.3.1 &&
    ip -n "$(netns_name srv)" route add "$forged_net/24" via "$flood_ip" &&
    ip -n "$(netns_name far)" route add default via 10.92.0.1 &&
    in_ns srv sysctl -qw net.ipv4.ip_forward=1
}
# start_bridge [IMPAIR_BRIDGE OPTIONS...]: (re)starts the bridge between c1 and srv; c1's frames
# go "ab", srv's "ba". Without options it passes every frame on unchanged. The bridge it replaces
# leaves its counts in bridge.last.
bridge_pid=""
start_bridge() {
  if [ -n "$bridge_pid" ]; then
    kill -TERM "$bridge_pid"
    wait_exit "$bridge_pid" 5
    mv "$work/bridge.out" "$work/bridge.last"
  fi
  ip netns exec "$(netns_name mid)" "$bridge" "$(netns_bridge_ifname c1)" "$(netns_bridge_ifname srv)" "$@" \
    >"$work/bridge.out" 2>&1 &
  bridge_pid=$!
  wait_for_line "$work/bridge.out" "^impair_bridge: forwarding" 5 "$bridge_pid" || { sed 's/^/  /' "$work/bridge.out"; return 1; }
}

if ! setup || ! start_bridge; then
  echo "FAILED: could not build the namespaces"
  exit 1
fi
netns_settle c1 fl srv far

# ---- processes ----------------------------------------------------------------------------------

server_pid=""
start_server() {
  ip netns exec "$(netns_name srv)" "$server" --listen "$server_ip" --port "$server_port" --direct-port "$direct_port" \
    --keepalive-interval-ms 1000 --tun hvsrv0 --client-pool "$pool" --max-sessions "$max_sessions" \
    --password-file "$work/password" >>"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_line "$work/server.log" "listening on" 10 "$server_pid" || { cat "$work/server.log"; return 1; }
}

client_pid=""
start_client() {  # start_client NAME [ARGS...]: `halvoro up --channel tun` in c1, routing far's subnet
  local name=$1
  shift
  : >"$work/$name.out"
  : >"$work/$name.err"
  ip netns exec "$(netns_name c1)" "$halvoro" up "$@" --channel tun --host "$server_ip" --port "$server_port" \
    --mac 02:00:5E:10:00:01 --password-file "$work/password" --route "$far_net" --route-subnet 255.255.255.0 \
    >"$work/$name.out" 2>"$work/$name.err" &
  client_pid=$!
}

show_client() {  # show_client NAME: the client's output (last lines), for a failed check
  tail -n 20 "$work/$1.out" | sed 's/^/  out: /'
  tail -n 20 "$work/$1.err" | sed 's/^/  err: /'
}

# wait_tunnel NAME PID [SECONDS]: until the client reports the connection (within 20 s unless
# told) and far is routed through halvoro0.
wait_tunnel() {
  local _
  wait_for_line "$work/$1.out" "^status: Connected \(Direct\)\$" "${3:-20}" "$2" || { show_client "$1"; fail "not connected"; return 1; }
  for _ in $(seq 1 100); do
    in_ns c1 ip -4 route get "$far_ip" 2>/dev/null | grep -q " dev halvoro0 " && return 0
    sleep 0.1
  done
  show_client "$1"
  fail "$far_ip is not routed through halvoro0"
}

stop_client() {  # stop_client NAME PID: SIGINT; exit 0 and the final status expected
  local code
  kill -INT "$2"
  wait_exit "$2" 15
  code=$?
  [ "$code" -eq 0 ] || { show_client "$1"; fail "exit $code after SIGINT, expected 0"; return 1; }
  tail -n 1 "$work/$1.out" | grep -qx "status: Disconnected" || { show_client "$1"; fail "no final status: Disconnected"; return 1; }
}

# Links, routes of every table and policy rules of c1, as text; what a stopped client must leave.
# Queueing disciplines are left out: the default one the kernel puts back after a change need not
# print as before.
net_state() {
  in_ns c1 sh -c 'ip -o link show | sed "s/ qdisc [^ ]*//"; ip -4 route show table all; ip -6 route show table all; ip -4 rule show; ip -6 rule show'
}
baseline_c1=$(net_state)
expect_clean() {
  if [ "$(net_state)" != "$baseline_c1" ]; then
    echo "  c1 differs from its state before the client ran:"
    diff <(echo "$baseline_c1") <(net_state) | sed 's/^/  /'
    return 1
  fi
}

ping_far() {  # ping_far [COUNT]: echo replies from far through the tunnel (all but one may be lost)
  local count=${1:-3}
  in_ns c1 ping -q -c "$count" -i 0.2 -W 3 "$far_ip" >"$work/ping.out" 2>&1 ||
    { sed 's/^/  /' "$work/ping.out"; fail "no ping reply from $far_ip"; }
}

# send_to_far FILE SECONDS: c1 sends FILE over TCP; far keeps what arrives; byte-compared.
next_port=5000
send_to_far() {
  local port=$((next_port++)) listener received="$work/received.$next_port"
  ip netns exec "$(netns_name far)" timeout "$2" socat -u "TCP-LISTEN:$port,reuseaddr" "OPEN:$received,creat,trunc" &
  listener=$!
  netns_wait_listen far "$port" || { kill "$listener"; fail "far does not listen on $port"; return 1; }
  in_ns c1 timeout "$2" socat -u "OPEN:$1" "TCP:$far_ip:$port" || { kill "$listener" 2>/dev/null; fail "c1 -> far: send failed"; return 1; }
  wait_exit "$listener" 30 || { fail "c1 -> far: receiver did not finish"; return 1; }
  same_bytes "$1" "$received" "c1 -> far"
}

# receive_from_far FILE SECONDS: far sends FILE over TCP to a connection c1 opens; byte-compared.
receive_from_far() {
  local port=$((next_port++)) sender received="$work/received.$next_port"
  ip netns exec "$(netns_name far)" timeout "$2" socat -u "OPEN:$1" "TCP-LISTEN:$port,reuseaddr" &
  sender=$!
  netns_wait_listen far "$port" || { kill "$sender"; fail "far does not listen on $port"; return 1; }
  in_ns c1 timeout "$2" socat -u "TCP:$far_ip:$port" "OPEN:$received,creat,trunc" || { kill "$sender" 2>/dev/null; fail "far -> c1: receive failed"; return 1; }
  wait_exit "$sender" 30 || { fail "far -> c1: sender did not finish"; return 1; }
  same_bytes "$1" "$received" "far -> c1"
}

# memory KEY PID: a line of /proc/PID/status (VmRSS, VmHWM) in KiB.
memory() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$2/status" 2>/dev/null; }

# ---- checks -------------------------------------------------------------------------------------
if ! start_server; then
  echo "FAILED: the server did not start"
  exit 1
fi

# The bridge impairs what c1 sends: every tunnel datagram of the client (the transfer's data, two
# fragments per full-size packet) meets loss, reordering, duplication and delay; the way back
# (acknowledgements, keep-alives) stays clean, which keeps the 20 MiB within the time limit. A
# fixed seed makes a failure repeatable.
lossy_link() {
  local pid ok=1
  start_bridge --ab loss=5,dup=2,reorder=25,delay=20 --seed 23 || { fail "the bridge did not start"; return 1; }
  start_client lossy
  pid=$client_pid
  local started=$SECONDS
  wait_tunnel lossy "$pid" && send_to_far "$work/blob" 150 && echo "  $transfer_mib MiB in $((SECONDS - started)) s" &&
    ping_far 5 || ok=0
  is_running "$pid" || { show_client lossy; fail "the client stopped"; ok=0; }
  start_bridge || { fail "the bridge did not start again"; ok=0; }
  grep " -> " "$work/bridge.last" | sed 's/^/  /'
  [ $ok -eq 1 ] || { abandon "$pid"; return 1; }
  stop_client lossy "$pid" && expect_clean
}
check "lossy link, 5 % loss, 25 % reordering, 2 % duplication, 20 ms: $transfer_mib MiB byte-exact, tunnel up" lossy_link

# server_counter NAME: one counter of `halvoro-server status --json`.
server_counter() {
  ip netns exec "$(netns_name srv)" "$server" status --port "$server_port" --json | sed -n "s/.*\"$1\": \([0-9]*\).*/\1/p"
}

# 1 % loss both ways while 128 MiB go each way: more than 65,536 full-size packets, so the 16-bit
# packet numbers come round again while fragments of packets whose partner was lost still wait.
# No packet whose fragments all arrived may fail to open, at either end.
lossy_wrap() {
  local pid ok=1 started failures server_failures_before
  head -c $((128 * 1024 * 1024)) /dev/urandom >"$work/big"
  server_failures_before=$(server_counter data_failures)
  start_bridge --ab loss=1 --ba loss=1 --seed 7 || { fail "the bridge did not start"; return 1; }
  start_client wrap
  pid=$client_pid
  wait_tunnel wrap "$pid" 60 || { start_bridge; abandon "$pid"; return 1; }
  started=$SECONDS
  send_to_far "$work/big" 200 && receive_from_far "$work/big" 200 && echo "  128 MiB each way in $((SECONDS - started)) s" || ok=0
  failures=$(in_ns c1 "$halvoro" status halvoro0 --json | sed -n 's/.*"decryption_failures": \([0-9]*\).*/\1/p')
  echo "  data that failed to open: ${failures:-?} at the client, $(($(server_counter data_failures) - server_failures_before)) at the server"
  [ "${failures:-1}" -eq 0 ] || { fail "the client could not open ${failures:-?} packets"; ok=0; }
  [ "$(server_counter data_failures)" -eq "$server_failures_before" ] || { fail "the server could not open some packets"; ok=0; }
  rm -f "$work/big"
  start_bridge || { fail "the bridge did not start again"; ok=0; }
  grep " -> " "$work/bridge.last" | sed 's/^/  /'
  [ $ok -eq 1 ] || { abandon "$pid"; return 1; }
  stop_client wrap "$pid" && expect_clean
}

# The same faults both ways: acknowledgements and keep-alives meet them too. Each way the bytes
# arrive exact; the time each way is printed (the tunnel bench compares it with wireguard-go).
# Lost, duplicated and late fragments never make a packet that fails to open: neither end counts
# a decryption failure.
lossy_both_ways() {
  local pid ok=1 started failures server_failures_before
  server_failures_before=$(server_counter data_failures)
  start_bridge --ab loss=5,dup=2,reorder=25,delay=20 --ba loss=5,dup=2,reorder=25,delay=20 --seed 61 ||
    { fail "the bridge did not start"; return 1; }
  start_client both
  pid=$client_pid
  wait_tunnel both "$pid" 60 || { start_bridge; abandon "$pid"; return 1; }
  started=$SECONDS
  send_to_far "$work/blob" 200 && echo "  c1 -> far: $transfer_mib MiB in $((SECONDS - started)) s" || ok=0
  started=$SECONDS
  [ $ok -eq 1 ] && receive_from_far "$work/blob" 200 && echo "  far -> c1: $transfer_mib MiB in $((SECONDS - started)) s" || ok=0
  failures=$(in_ns c1 "$halvoro" status halvoro0 --json | sed -n 's/.*"decryption_failures": \([0-9]*\).*/\1/p')
  echo "  data that failed to open: ${failures:-?} at the client, $(($(server_counter data_failures) - server_failures_before)) at the server"
  [ "${failures:-1}" -eq 0 ] || { fail "the client could not open ${failures:-?} packets"; ok=0; }
  [ "$(server_counter data_failures)" -eq "$server_failures_before" ] || { fail "the server could not open some packets"; ok=0; }
  is_running "$pid" || { show_client both; fail "the client stopped"; ok=0; }
  start_bridge || { fail "the bridge did not start again"; ok=0; }
  grep " -> " "$work/bridge.last" | sed 's/^/  /'
  [ $ok -eq 1 ] || { abandon "$pid"; return 1; }
  stop_client both "$pid" && expect_clean
}
check "lossy link both ways, 5 % loss, 25 % reordering, 2 % duplication, 20 ms: $transfer_mib MiB byte-exact each way" lossy_both_ways
check "1 % loss both ways, 128 MiB each way past the packet-number wrap: nothing fails to open" lossy_wrap

# 30 % of the frames lost both ways while the client connects (registration, authentication and
# their answers): each of three tries (--once: no second attempt) connects, with --mtu 1260 the
# device takes that MTU, and once the link is clean again the tunnel carries pings.
lossy_connect() {
  local pid try started
  for try in 1 2 3; do
    start_bridge --ab loss=30 --ba loss=30 --seed "$try" || { fail "the bridge did not start"; return 1; }
    started=$(date +%s%N)
    start_client "connect$try" --once --mtu 1260
    pid=$client_pid
    wait_tunnel "connect$try" "$pid" 60 || { start_bridge; abandon "$pid"; fail "try $try did not connect"; return 1; }
    echo "  try $try: connected after $((($(date +%s%N) - started) / 1000000)) ms"
    start_bridge || { fail "the bridge did not start again"; abandon "$pid"; return 1; }
    in_ns c1 ip -o link show halvoro0 | grep -q " mtu 1260 " || { fail "halvoro0 has not MTU 1260"; abandon "$pid"; return 1; }
    ping_far || { abandon "$pid"; return 1; }
    stop_client "connect$try" "$pid" && expect_clean || return 1
  done
}
check "30 % loss both ways during the connect: three tries connect (--mtu 1260 on the device)" lossy_connect

# Nothing passes for 20 s: the server's keep-alives (every second here) are lost, but the client's
# silence limit (25 s before it starts the tunnel again) is not reached, so the same tunnel carries
# pings afterwards without a new start.
blackout() {
  local pid
  start_client blackout
  pid=$client_pid
  wait_tunnel blackout "$pid" && ping_far || { abandon "$pid"; return 1; }
  start_bridge --blackout 0+20 || { fail "the bridge did not start"; abandon "$pid"; return 1; }
  sleep 21
  ping_far 5 || { abandon "$pid"; return 1; }
  start_bridge || { fail "the bridge did not start again"; abandon "$pid"; return 1; }
  grep " -> " "$work/bridge.last" | sed 's/^/  /'
  grep -q "msrv -> .*blacked out [1-9]" "$work/bridge.last" || { fail "no keep-alive met the blackout"; abandon "$pid"; return 1; }
  grep -q "^Reconnecting" "$work/blackout.out" && { show_client blackout; fail "the tunnel was started again"; abandon "$pid"; return 1; }
  stop_client blackout "$pid" && expect_clean
}
check "20 s blackout: the tunnel outlives it without starting again" blackout

# The server dies without a word: only the 30 s inactivity limit ends the client (--once: it
# does not start again).
server_killed() {
  local pid code
  start_client killed --once
  pid=$client_pid
  wait_tunnel killed "$pid" && ping_far || { abandon "$pid"; return 1; }
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null
  wait_exit "$pid" 45
  code=$?
  [ "$code" -eq 1 ] && tail -n 1 "$work/killed.out" | grep -qx "status: Disconnected" && grep -q "30 s" "$work/killed.err" ||
    { show_client killed; fail "exit $code"; return 1; }
  echo "  client's reason: $(grep "30 s" "$work/killed.err" | head -n 1)"
  expect_clean || return 1
  # The killed server's TUN device went with its descriptor; the same name is free again.
  start_server || { fail "the server did not start again"; return 1; }
  start_client again
  pid=$client_pid
  wait_tunnel again "$pid" && ping_far || { abandon "$pid"; return 1; }
  stop_client again "$pid" && expect_clean
}
check "server killed: the client gives up after 30 s, exit 1, c1 clean; a new up works after its restart" server_killed

# Data fragments with fresh packet numbers and garbage, from the server's direct endpoint (the
# address and port the client's socket is connected to), at the client's port 4550.
data_flood() {
  local pid before peak=0 rss hwm flood_pid ok=1
  start_client flooded
  pid=$client_pid
  wait_tunnel flooded "$pid" && ping_far || { abandon "$pid"; return 1; }
  before=$(memory VmRSS "$pid")
  ip netns exec "$(netns_name srv)" "$flood" data "$server_ip" "$direct_port" "$client_ip" 4550 10 "$data_flood_max" \
    >"$work/flood.out" 2>&1 &
  flood_pid=$!
  while is_running "$flood_pid"; do
    rss=$(memory VmRSS "$pid")
    [ -n "$rss" ] && [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.2
  done
  wait "$flood_pid" || { cat "$work/flood.out"; fail "the flood sender failed"; ok=0; }
  sed 's/^/  /' "$work/flood.out"
  ping_far || ok=0
  is_running "$pid" || { show_client flooded; fail "the client stopped"; abandon "$pid"; return 1; }
  # The flood reached the data path: the client reports what it could not open or read.
  local reported
  reported=$(grep -cE "Exception during decryption|Invalid packet code|Unknown packet code" "$work/flooded.err")
  echo "  datagrams the client reported as unreadable: $reported"
  [ "$reported" -gt 0 ] || { fail "nothing of the flood reached the client"; ok=0; }
  hwm=$(memory VmHWM "$pid")
  echo "  client memory: VmRSS ${before} KiB before, sampled peak ${peak} KiB, VmHWM ${hwm} KiB"
  [ $((hwm - before)) -le "$rss_growth_limit_kib" ] || { fail "VmHWM grew by $((hwm - before)) KiB (limit $rss_growth_limit_kib)"; ok=0; }
  [ $ok -eq 1 ] || { abandon "$pid"; return 1; }
  stop_client flooded "$pid" && expect_clean
}
check "10 s of fresh fragments and garbage at port 4550: memory bounded, tunnel up, ping answered" data_flood

# Registrations from forged sources (any host of a /24 routed through fl, any port), 10,000 a second, while a
# new client connects: a registration that does not authenticate holds its slot only until a
# newcomer needs it, so the client gets through; the server's memory stays bounded.
registration_flood() {
  local pid flood_pid before hwm started connected_ms evicted ok=1
  before=$(memory VmRSS "$server_pid")
  ip netns exec "$(netns_name fl)" "$flood" register-forged "$forged_net" "$server_ip" "$server_port" 8 80000 \
    >"$work/regflood.out" 2>&1 &
  flood_pid=$!
  sleep 1
  started=$(date +%s%N)
  start_client served
  pid=$client_pid
  wait_tunnel served "$pid" || { kill "$flood_pid" 2>/dev/null; abandon "$pid"; return 1; }
  connected_ms=$((($(date +%s%N) - started) / 1000000))
  echo "  a new client connected ${connected_ms} ms after it started, during the flood"
  ping_far 5 || ok=0
  wait "$flood_pid" || { cat "$work/regflood.out"; fail "the flood sender failed"; ok=0; }
  sed 's/^/  /' "$work/regflood.out"
  ping_far || ok=0
  evicted=$(ip netns exec "$(netns_name srv)" "$server" status --port "$server_port" --json |
    sed -n 's/.*"pending_evicted": \([0-9]*\).*/\1/p')
  hwm=$(memory VmHWM "$server_pid")
  echo "  pending registrations evicted by newcomers: ${evicted:-?}; server memory: VmRSS ${before} KiB before, VmHWM ${hwm} KiB"
  [ "${evicted:-0}" -gt 0 ] || { fail "no registration was evicted: the flood did not fill the table"; ok=0; }
  [ $((hwm - before)) -le "$server_growth_limit_kib" ] ||
    { fail "the server's VmHWM grew by $((hwm - before)) KiB (limit $server_growth_limit_kib)"; ok=0; }
  is_running "$pid" || { show_client served; fail "the client stopped"; ok=0; }
  [ $ok -eq 1 ] || { abandon "$pid"; return 1; }
  stop_client served "$pid" && expect_clean
}
check "registration flood from forged sources, 10,000/s: a new client connects, server memory bounded" registration_flood

# Hostile senders in fl against a live session of c1, with a ping through the tunnel every 0.2 s
# throughout: forged disconnect signals and registrations with the client's own address and port,
# the client's captured authentication request replayed from 260 ports, fragments and garbage with
# the client's endpoint as source, and junk from fl's own address. The client stays connected,
# the server keeps one session, logs a bounded number of lines and its memory stays bounded.
hostile_senders() {
  local pid ping_pid capture_pid before_rss hwm lines_before lines loss sessions ok=1
  # fl's datagrams carry c1's address: srv takes them as the internet would (no reverse-path filter).
  in_ns srv sysctl -qw net.ipv4.conf.all.rp_filter=0 "net.ipv4.conf.$(netns_ifname srv fl).rp_filter=0"
  printf '\007{"Disconnect":true}' >"$work/disconnect.bin"
  # The client authenticates on the direct endpoint the server offers.
  ip netns exec "$(netns_name srv)" "$flood" capture "$(netns_ifname srv c1)" "$direct_port" 1 "$work/auth.bin" 20 \
    >"$work/capture.out" 2>&1 &
  capture_pid=$!
  sleep 0.2
  start_client attacked
  pid=$client_pid
  wait_tunnel attacked "$pid" && ping_far || { kill "$capture_pid" 2>/dev/null; abandon "$pid"; return 1; }
  wait "$capture_pid" || { cat "$work/capture.out"; fail "the authentication request was not captured"; abandon "$pid"; return 1; }
  in_ns c1 ping -q -i 0.2 -c 50 -W 2 "$far_ip" >"$work/attack-ping.out" 2>&1 &
  ping_pid=$!
  before_rss=$(memory VmRSS "$server_pid")
  lines_before=$(wc -l <"$work/server.log")
  sleep 1
  local attack=(ip netns exec "$(netns_name fl)" "$flood")
  { "${attack[@]}" replay "$work/disconnect.bin" "$client_ip" 4550 1 "$server_ip" "$server_port" 1 5 &&
    "${attack[@]}" register "$client_ip" 4550 1 "$server_ip" "$server_port" 1 5 &&
    "${attack[@]}" replay "$work/auth.bin" "$flood_ip" 20000 260 "$server_ip" "$direct_port" 1 260 &&
    "${attack[@]}" data "$client_ip" 4550 "$server_ip" "$server_port" 3 "$((data_flood_max / 2))" &&
    "${attack[@]}" data "$flood_ip" 30000 "$server_ip" "$server_port" 2 "$((data_flood_max / 2))"; } >"$work/attack.out" 2>&1 ||
    { cat "$work/attack.out"; fail "an attack sender failed"; ok=0; }
  sed 's/^/  /' "$work/attack.out"
  wait "$ping_pid"
  loss=$(sed -n 's/.* \([0-9.]*\)% packet loss.*/\1/p' "$work/attack-ping.out")
  lines=$(($(wc -l <"$work/server.log") - lines_before))
  hwm=$(memory VmHWM "$server_pid")
  sessions=$(ip netns exec "$(netns_name srv)" "$server" status --port "$server_port" --json | grep -c '"state": "authenticated"')
  echo "  ping loss ${loss:-?} %; refused clear-text ends $(server_counter clear_text_ends_refused), replays" \
    "$(server_counter auth_replayed); authenticated sessions $sessions; server log +$lines lines;" \
    "VmRSS ${before_rss} KiB before, VmHWM ${hwm} KiB"
  is_running "$pid" && ! grep -q "^status: Disconnected" "$work/attacked.out" || { show_client attacked; fail "the tunnel ended"; ok=0; }
  [ "${loss%.*}" -le 10 ] 2>/dev/null || { fail "the ping through the tunnel lost ${loss:-all} %"; ok=0; }
  [ "$(server_counter clear_text_ends_refused)" -ge 1 ] || { fail "no forged end was refused"; ok=0; }
  [ "$(server_counter auth_replayed)" -ge 250 ] || { fail "the replays were not refused as replays"; ok=0; }
  [ "$sessions" -eq 1 ] || { fail "$sessions authenticated sessions, expected the client's alone"; ok=0; }
  # Per-datagram lines are limited to 20 a second plus a count: tens of thousands of datagrams
  # in about 8 s leave a few hundred lines at most.
  [ "$lines" -le 600 ] || { fail "the attack wrote $lines log lines"; ok=0; }
  [ $((hwm - before_rss)) -le "$server_growth_limit_kib" ] ||
    { fail "the server's VmHWM grew by $((hwm - before_rss)) KiB (limit $server_growth_limit_kib)"; ok=0; }
  [ $ok -eq 1 ] || { abandon "$pid"; return 1; }
  stop_client attacked "$pid" && expect_clean
}
check "hostile senders against a live session: forged ends, replayed authentication, fragments, junk" hostile_senders

check "the password appears in no output" no_secret_in_output

check "the server stops on SIGTERM with exit 0" server_stops
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
