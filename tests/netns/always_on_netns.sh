#!/usr/bin/env bash
# `halvoro up --channel tun` left on (always-on, kill switch) against a forwarding `halvoro-server`,
# in network namespaces of this run:
#
#   c1 10.91.1.2 ──veth── 10.91.1.1 srv 10.92.0.1 ──veth── 10.92.0.2 far
#                         (server: UDP 4551/4552 on 10.91.1.1, TUN for 10.93.0.0/24)
#
# c1 also has a default route through srv, so whatever is routed to far's subnet would reach it
# in the clear if the kill switch let it out. uplink_capture counts every packet to or from far's
# subnet on c1's veth for the whole run; a ping from c1 to far every 0.2 s shows when traffic flows.
#
# Shown: the server stops (with its disconnect signal) and comes back: the client starts again by
# itself and traffic flows again within 5 s of the server being back; the client's address changes
# (10.91.1.2 -> 10.91.1.3): the client notices its new source address, starts again, and traffic
# flows within 5 s of the change; zero packets to far's subnet cross the uplink in the clear
# meanwhile; SIGINT then ends the client with exit 0 and leaves no rule behind. With
# --no-kill-switch the same outage does let packets out (the capture sees them).
# Usage: always_on_netns.sh HALVORO HALVORO_SERVER UPLINK_CAPTURE. Exit 0 all passed, 1 a check
# failed, 77 skipped.
set -u
halvoro=$1
server=$2
capture=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"
# shellcheck source=tunnel_lib.sh
source "$here/tunnel_lib.sh"
netns_skip_unless_able ip ping socat awk
netns_arm

work=$netns_work
password='always-on test secret'
printf '%s\n' "$password" >"$work/password"
server_ip=10.91.1.1
client_ip=10.91.1.2
new_client_ip=10.91.1.3
far_ip=10.92.0.2
far_net=10.92.0.0
server_port=4551
direct_port=4552

setup() {
  netns_add srv && netns_add c1 && netns_add far &&
    netns_veth c1 "$client_ip/24" srv "$server_ip/24" &&
    netns_veth far "$far_ip/24" srv 10.92.0.1/24 &&
    ip -n "$(netns_name far)" route add default via 10.92.0.1 &&
    ip -n "$(netns_name c1)" route add default via "$server_ip" &&
    in_ns srv sysctl -qw net.ipv4.ip_forward=1 &&
    in_ns c1 sysctl -qw "net.ipv4.conf.$(netns_ifname c1 srv).promote_secondaries=1"
}
if ! setup; then
  echo "FAILED: could not build the namespaces"
  exit 1
fi
netns_settle c1 srv far
uplink=$(netns_ifname c1 srv)

server_pid=""
start_server() {
  ip netns exec "$(netns_name srv)" "$server" --listen "$server_ip" --port "$server_port" --direct-port "$direct_port" \
    --keepalive-interval-ms 1000 --tun hvsrv0 --client-pool 10.93.0.0/24 \
    --password-file "$work/password" >>"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_line "$work/server.log" "listening on" 10 "$server_pid" || { tail -n 5 "$work/server.log"; return 1; }
}

# The server's stop: SIGTERM, on which it sends every client its disconnect signal.
stop_server() {
  kill -TERM "$server_pid"
  wait_exit "$server_pid" 15 >/dev/null
}

show_client() {
  tail -n 25 "$work/$1.out" | sed 's/^/  out: /'
  tail -n 10 "$work/$1.err" | sed 's/^/  err: /'
}

now() { date +%s.%N; }

# first_reply_after FILE T SECONDS: waits until the ping log FILE holds a reply stamped after T,
# prints how long after T it came.
first_reply_after() {
  local _ at
  for _ in $(seq 1 $(($3 * 10))); do
    at=$(awk -v t="$2" '/bytes from/ { s = substr($1, 2, length($1) - 2); if (s + 0 > t + 0) { print s - t; exit } }' "$1")
    [ -n "$at" ] && { echo "$at"; return 0; }
    sleep 0.1
  done
  return 1
}

# within LIMIT VALUE: VALUE (seconds, decimal) is at most LIMIT.
within() { awk -v l="$1" -v v="$2" 'BEGIN { exit !(v + 0 <= l + 0) }'; }

rules_of_c1() { in_ns c1 sh -c 'ip -4 rule show; ip -6 rule show'; }
baseline_rules=$(rules_of_c1)

capture_pid=""
start_capture() {  # start_capture NAME: counts packets to/from far's subnet on c1's uplink
  ip netns exec "$(netns_name c1)" "$capture" "$uplink" "$far_net/24" 200 >"$work/$1.capture" 2>&1 &
  capture_pid=$!
  wait_for_line "$work/$1.capture" "^ready$" 5 "$capture_pid"
}
stop_capture() {  # stop_capture NAME: prints how many packets crossed in the clear
  kill -TERM "$capture_pid"
  wait_exit "$capture_pid" 5 >/dev/null
  sed -n 's/^packets: [0-9]*, in [^:]*: \([0-9]*\)$/\1/p' "$work/$1.capture"
}

start_client() {  # start_client NAME ARGS...
  local name=$1
  shift
  ip netns exec "$(netns_name c1)" "$halvoro" up --channel tun --host "$server_ip" --port "$server_port" \
    --mac 02:00:5E:10:00:01 --password-file "$work/password" --route "$far_net" --route-subnet 255.255.255.0 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  client_pid=$!
}

# wait_connected NAME PID COUNT: until the client has reported "Connected" COUNT times.
wait_connected() {
  local _
  for _ in $(seq 1 200); do
    [ "$(grep -c '^status: Connected (Direct)$' "$work/$1.out")" -ge "$3" ] && return 0
    is_running "$2" || break
    sleep 0.1
  done
  show_client "$1"
  fail "the client did not report Connected ($3)"
}

# wait_routed NAME: until far is routed through the tunnel's device (the channel has started).
wait_routed() {
  local _
  for _ in $(seq 1 100); do
    in_ns c1 ip -4 route get "$far_ip" 2>/dev/null | grep -q " dev halvoro0 " && return 0
    sleep 0.1
  done
  show_client "$1"
  fail "$far_ip is not routed through halvoro0"
}

reconnects() {
  local pid ping_pid ok=1 t after crossed code noticed
  start_capture on || { fail "the capture did not start"; return 1; }
  start_server || { fail "the server did not start"; return 1; }
  start_client on
  pid=$client_pid
  wait_connected on "$pid" 1 && wait_routed on || { abandon "$pid"; return 1; }
  # Pings go on through the outages: a refused send is reported and the next one tried.
  ip netns exec "$(netns_name c1)" ping -D -n -i 0.2 -W 1 -w 90 "$far_ip" >"$work/ping.log" 2>&1 &
  ping_pid=$!
  first_reply_after "$work/ping.log" 0 10 >/dev/null ||
    { show_client on; head -n 5 "$work/ping.log" | sed 's/^/  ping: /'; fail "no reply through the tunnel"; ok=0; }
  # Connected long enough to count as stable: the next retry comes at once.
  sleep 10

  # -- the server stops and comes back 3 s later
  [ $ok -eq 1 ] && { stop_server "$client_ip"; sleep 3; }
  if [ $ok -eq 1 ] && ! is_running "$pid"; then show_client on; fail "the client exited when the server stopped"; ok=0; fi
  if [ $ok -eq 1 ] && ! grep -q '^Reconnecting ' "$work/on.out"; then show_client on; fail "no reconnect line"; ok=0; fi
  if [ $ok -eq 1 ]; then
    start_server || { fail "the server did not start again"; ok=0; }
    t=$(now)
    if after=$(first_reply_after "$work/ping.log" "$t" 30); then
      echo "  traffic flows again ${after} s after the server is back"
      within 5 "$after" || { show_client on; fail "more than 5 s"; ok=0; }
    else
      show_client on; fail "no reply after the server came back"; ok=0
    fi
  fi

  # -- the client's address changes: 10.91.1.3 joins, 10.91.1.2 goes (the new one is promoted)
  [ $ok -eq 1 ] && sleep 10
  if [ $ok -eq 1 ]; then
    in_ns c1 ip addr add "$new_client_ip/24" dev "$uplink"
    in_ns c1 ip addr del "$client_ip/24" dev "$uplink"
    t=$(now)
    # Replies already on their way to the old address may still land: only replies after the
    # client has named the change count, measured from the change.
    if ! wait_for_line "$work/on.err" "now leaves from $new_client_ip" 10 "$pid"; then
      show_client on; fail "the change was not noticed"; ok=0
    elif noticed=$(now) && after=$(first_reply_after "$work/ping.log" "$noticed" 30); then
      after=$(awk -v a="$after" -v d="$noticed" -v t="$t" 'BEGIN { print a + (d - t) }')
      echo "  traffic flows again within ${after} s of the address change"
      within 5 "$after" || { show_client on; fail "more than 5 s"; ok=0; }
    else
      show_client on; fail "no reply after the address change"; ok=0
    fi
  fi

  kill -INT "$ping_pid" 2>/dev/null
  wait "$ping_pid" 2>/dev/null
  kill -INT "$pid"
  wait_exit "$pid" 15
  code=$?
  [ "$code" -eq 0 ] && tail -n 1 "$work/on.out" | grep -qx "status: Disconnected" || { show_client on; fail "exit $code after SIGINT"; ok=0; }
  crossed=$(stop_capture on)
  echo "  packets to or from $far_net/24 on the uplink in the clear: ${crossed:-?}"
  [ "$crossed" = 0 ] || { sed 's/^/  capture: /' "$work/on.capture"; fail "clear-text packets crossed the uplink"; ok=0; }
  [ "$(rules_of_c1)" = "$baseline_rules" ] || { diff <(echo "$baseline_rules") <(rules_of_c1) | sed 's/^/  /'; fail "rules left behind"; ok=0; }
  # Back to the first address for the next check.
  in_ns c1 ip addr replace "$client_ip/24" dev "$uplink"
  in_ns c1 ip addr del "$new_client_ip/24" dev "$uplink" 2>/dev/null
  in_ns c1 ip route replace default via "$server_ip"
  [ $ok -eq 1 ]
}
check "server restart and address change: traffic again within 5 s each, nothing in the clear, clean stop" reconnects

# The capture would see a leak: without the kill switch the same outage sends the pings to far in
# the clear (c1's default route), so the zero above means something.
without_kill_switch() {
  local pid ping_pid crossed ok=1
  start_capture off || { fail "the capture did not start"; return 1; }
  is_running "$server_pid" || start_server || { fail "the server did not start"; return 1; }
  start_client off --no-kill-switch
  pid=$client_pid
  wait_connected off "$pid" 1 && wait_routed off || { abandon "$pid"; return 1; }
  ip netns exec "$(netns_name c1)" ping -D -n -i 0.2 -W 1 -w 30 "$far_ip" >"$work/ping-off.log" 2>&1 &
  ping_pid=$!
  stop_server "$client_ip"
  sleep 2
  kill -INT "$ping_pid" 2>/dev/null
  wait "$ping_pid" 2>/dev/null
  kill -INT "$pid"
  wait_exit "$pid" 15 >/dev/null || ok=0
  crossed=$(stop_capture off)
  echo "  packets to or from $far_net/24 on the uplink in the clear: ${crossed:-?}"
  [ "${crossed:-0}" -gt 0 ] || { fail "the capture saw nothing"; ok=0; }
  [ "$(rules_of_c1)" = "$baseline_rules" ] || { fail "rules left behind"; ok=0; }
  [ $ok -eq 1 ]
}
check "--no-kill-switch: the same outage lets pings out in the clear" without_kill_switch

no_secret() {
  if grep -qF "$password" "$work"/*.out "$work"/*.err "$work/server.log" 2>/dev/null; then
    fail "the password appears in an output"
  fi
}
check "the password appears in no output" no_secret

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
