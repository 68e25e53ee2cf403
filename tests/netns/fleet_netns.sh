#!/usr/bin/env bash
# A fleet of three forwarding `halvoro-server` instances behind the kernel's load balancer (nftables
# jhash DNAT on one virtual address, the shipped examples/fleet-balancer.nft), kept on the
# instances that answer by halvoro-fleet-check, with always-on clients `halvoro up --channel tun`,
# all in network namespaces of this run:
#
#   c1..cN 10.95.i.2 ──veth── bal (virtual address 10.90.0.1) ──veth── s1..s3 10.94.k.2
#                              │   routes 10.93.k.0/24 (pool of sk) via sk    (pool 10.93.k.0/24)
#                              └──veth── far 10.92.0.2
#
# Each instance listens on its own address, offers the virtual address as its direct endpoint
# (replies leave from it by conntrack's DNAT, and the client takes answers only from where it sent)
# and routes its own pool; bal routes each pool back to its instance. Every client pings far through
# the tunnel every 0.2 s (its kill switch keeps the pings off the clear path meanwhile).
#
# Shown: the clients spread over all three instances; one instance (the one with most clients) is
# killed with SIGKILL; the checker takes it out of the map; each of its clients carries traffic
# again within 10 s, on one of the others; the clients of the others never start again and lose
# no ping; the survivors stop cleanly; the password appears in no output.
# Usage: fleet_netns.sh HALVORO HALVORO_SERVER FLEET_CHECK SOURCE_DIR. Exit 0 all passed, 1 a check
# failed, 77 skipped. HALVORO_SANITIZE (address, thread) halves the clients and doubles the
# checker's time limit, as processes are slower there.
set -u
halvoro=$1
server=$2
checker=$3
source_dir=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_lib.sh
source "$here/netns_lib.sh"
# shellcheck source=tunnel_lib.sh
source "$here/tunnel_lib.sh"
netns_skip_unless_able ip ping nft conntrack jq timeout awk
netns_arm

work=$netns_work
password='fleet test secret'
printf '%s\n' "$password" >"$work/password"
clients=24
status_timeout=2
if [ -n "${HALVORO_SANITIZE:-}" ]; then
  clients=12
  status_timeout=4
fi
instances=3
vip=10.90.0.1
far_ip=10.92.0.2
failover_limit=10

setup() {
  local i
  netns_add bal && netns_add far &&
    in_ns bal sysctl -qw net.ipv4.ip_forward=1 &&
    in_ns bal ip addr add "$vip/32" dev lo &&
    netns_veth far "$far_ip/24" bal 10.92.0.1/24 &&
    ip -n "$(netns_name far)" route add default via 10.92.0.1 || return 1
  for i in $(seq 1 $instances); do
    netns_add "s$i" &&
      netns_veth "s$i" "10.94.$i.2/24" bal "10.94.$i.1/24" &&
      ip -n "$(netns_name "s$i")" route add default via "10.94.$i.1" &&
      in_ns "s$i" sysctl -qw net.ipv4.ip_forward=1 &&
      ip -n "$(netns_name bal)" route add "10.93.$i.0/24" via "10.94.$i.2" || return 1
  done
  for i in $(seq 1 $clients); do
    netns_add "c$i" &&
      netns_veth "c$i" "10.95.$i.2/24" bal "10.95.$i.1/24" &&
      ip -n "$(netns_name "c$i")" route add default via "10.95.$i.1" || return 1
  done
  # The shipped balancer, with this run's addresses.
  sed -e "s/203\.0\.113\.10/$vip/g" -e 's/10\.0\.0\.11/10.94.1.2/g' -e 's/10\.0\.0\.12/10.94.2.2/g' \
    -e 's/10\.0\.0\.13/10.94.3.2/g' "$source_dir/packaging/examples/fleet-balancer.nft" >"$work/balancer.nft" &&
    in_ns bal nft -f "$work/balancer.nft"
}
if ! setup; then
  echo "FAILED: could not build the namespaces and the balancer"
  exit 1
fi

server_pids=()
start_server() {  # start_server K
  local k=$1
  ip netns exec "$(netns_name "s$k")" "$server" --listen "10.94.$k.2" --port 4551 --direct-port 4552 \
    --direct-address "$vip" --keepalive-interval-ms 1000 --tun hvsrv0 --client-pool "10.93.$k.0/24" \
    --password-file "$work/password" >>"$work/server$k.log" 2>&1 &
  server_pids[$k]=$!
  wait_for_line "$work/server$k.log" "listening on" 10 "${server_pids[$k]}" || { tail -n 5 "$work/server$k.log"; return 1; }
}

status_of() {  # status_of K: the instance's status JSON
  in_ns "s$1" timeout 10 "$server" status --json
}

# clients_of K: the client addresses of instance K's authenticated sessions, one a line.
clients_of() {
  status_of "$1" 2>/dev/null | jq -r '.sessions[] | select(.state == "authenticated") | .client' | cut -d: -f1
}

checker_pid=""
start_checker() {
  local k specs=()
  for k in $(seq 1 $instances); do
    specs+=("10.94.$k.2=ip netns exec $(netns_name "s$k") $server status --json")
  done
  # Its scratch folder inside the work folder, which the clean-up removes even after a SIGKILL.
  TMPDIR=$work ip netns exec "$(netns_name bal)" "$checker" --interval 0.5 --timeout "$status_timeout" --failures 2 "${specs[@]}" \
    >"$work/checker.log" 2>&1 &
  checker_pid=$!
  wait_for_line "$work/checker.log" "balancing over $instances of $instances" 10 "$checker_pid" ||
    { sed 's/^/  checker: /' "$work/checker.log"; return 1; }
}

client_pids=()
start_client() {  # start_client I
  local i=$1
  ip netns exec "$(netns_name "c$i")" "$halvoro" up --channel tun --host "$vip" --port 4551 \
    --mac "$(printf '02:00:5E:10:01:%02X' "$i")" --password-file "$work/password" \
    --route 10.92.0.0 --route-subnet 255.255.255.0 >"$work/c$i.out" 2>"$work/c$i.err" &
  client_pids[$i]=$!
}

show_client() {
  tail -n 15 "$work/c$1.out" | sed "s/^/  c$1 out: /"
  tail -n 8 "$work/c$1.err" | sed "s/^/  c$1 err: /"
}

# routed I: far is routed through client I's tunnel device (its channel has started).
routed() { in_ns "c$1" ip -4 route get "$far_ip" 2>/dev/null | grep -q " dev halvoro0 "; }

connected_count() { grep -c '^status: Connected' "$work/c$1.out" 2>/dev/null; }

ping_pids=()
start_ping() {  # start_ping I: pings far through the tunnel every 0.2 s, for at most 120 s
  ip netns exec "$(netns_name "c$1")" ping -D -n -i 0.2 -W 1 -w 120 "$far_ip" >"$work/ping$1.log" 2>&1 &
  ping_pids[$1]=$!
}

now() { date +%s.%N; }

# replied_since I T: true when client I's ping log holds a reply stamped after T.
replied_since() {
  awk -v t="$2" '/bytes from/ { s = substr($1, 2, length($1) - 2); if (s + 0 > t + 0) { found = 1; exit } }
    END { exit !found }' "$work/ping$1.log"
}

# recovery_after I T: seconds from T to the first reply after a lost ping that follows T (replies
# already on their way at T do not count); nothing when there is none yet.
recovery_after() {
  awk -v t="$2" '/bytes from/ {
      s = substr($1, 2, length($1) - 2); split($0, a, "icmp_seq="); q = a[2] + 0
      if (s + 0 > t + 0 && seen && q > last + 1) { print s - t; exit }
      seen = 1; last = q
    }' "$work/ping$1.log"
}

# lost_between_replies I: pings lost between the first and the last reply of client I.
lost_between_replies() {
  awk '/bytes from/ { split($0, a, "icmp_seq="); q = a[2] + 0; if (!n) first = q; last = q; n++ }
    END { print (n ? last - first + 1 - n : -1) }' "$work/ping$1.log"
}

declare -A instance_of  # client number -> instance number
assign_instances() {
  local k address i
  instance_of=()
  for k in $(seq 1 $instances); do
    for address in $(clients_of "$k"); do
      i=$(echo "$address" | cut -d. -f3)
      instance_of[$i]=$k
    done
  done
}

fleet() {
  local k i _ ok=1 counts victim=0 most=-1 t_kill moved=() stayed=() worst=0 at lost
  for k in $(seq 1 $instances); do start_server "$k" || { fail "instance $k did not start"; return 1; }; done
  start_checker || { fail "the checker did not write the balancer"; return 1; }
  for i in $(seq 1 $clients); do start_client "$i"; done
  # Every client connected once, its tunnel routed.
  for _ in $(seq 1 600); do
    local all=1
    for i in $(seq 1 $clients); do
      [ "$(connected_count "$i")" -ge 1 ] && routed "$i" || { all=0; break; }
    done
    [ $all -eq 1 ] && break
    sleep 0.1
  done
  for i in $(seq 1 $clients); do
    [ "$(connected_count "$i")" -ge 1 ] && routed "$i" || { show_client "$i"; fail "client $i did not connect within 60 s"; ok=0; }
  done
  [ $ok -eq 1 ] || return 1
  local connected_at=$SECONDS
  for i in $(seq 1 $clients); do start_ping "$i"; done
  for _ in $(seq 1 100); do
    local all=1
    for i in $(seq 1 $clients); do replied_since "$i" 0 || { all=0; break; }; done
    [ $all -eq 1 ] && break
    sleep 0.1
  done
  for i in $(seq 1 $clients); do
    replied_since "$i" 0 || { show_client "$i"; head -n 3 "$work/ping$i.log" | sed 's/^/  ping: /'; fail "client $i: no reply through the tunnel"; ok=0; }
  done
  [ $ok -eq 1 ] || return 1

  # Spread: every client on exactly one instance, every instance with clients.
  assign_instances
  [ "${#instance_of[@]}" -eq "$clients" ] || { fail "${#instance_of[@]} of $clients clients found in the instances' sessions"; ok=0; }
  counts=""
  for k in $(seq 1 $instances); do
    local n=0
    for i in "${!instance_of[@]}"; do [ "${instance_of[$i]}" -eq "$k" ] && n=$((n + 1)); done
    counts+="${counts:+, }s$k: $n"
    [ $n -gt 0 ] || { fail "instance $k has no client"; ok=0; }
    [ $n -gt $most ] && { most=$n; victim=$k; }
  done
  echo "  clients per instance: $counts"
  [ $ok -eq 1 ] || return 1

  # A tunnel connected for 10 s counts as stable (its client starts again after 0.5 s, not 1 s);
  # the kill comes once every tunnel is that old.
  while [ $((SECONDS - connected_at)) -lt 10 ]; do sleep 0.2; done
  for i in $(seq 1 $clients); do
    if [ "${instance_of[$i]}" -eq "$victim" ]; then moved+=("$i"); else stayed+=("$i"); fi
  done
  t_kill=$(now)
  kill -KILL "${server_pids[$victim]}"
  wait "${server_pids[$victim]}" 2>/dev/null
  echo "  instance s$victim (${#moved[@]} clients) killed"

  if wait_for_line "$work/checker.log" "instance 10.94.$victim.2 taken out" "$failover_limit" "$checker_pid"; then
    echo "  the checker took it out $(awk -v t="$t_kill" -v n="$(now)" 'BEGIN { printf "%.1f", n - t }') s after the kill (or sooner)"
  else
    sed 's/^/  checker: /' "$work/checker.log"; fail "the checker did not take instance $victim out"; ok=0
  fi

  # Each of its clients: traffic again within the limit.
  local pending=("${moved[@]}")
  for _ in $(seq 1 $((failover_limit * 10 + 20))); do
    local still=()
    for i in "${pending[@]}"; do [ -n "$(recovery_after "$i" "$t_kill")" ] || still+=("$i"); done
    pending=("${still[@]}")
    [ ${#pending[@]} -eq 0 ] && break
    sleep 0.1
  done
  for i in "${moved[@]}"; do
    at=$(recovery_after "$i" "$t_kill")
    if [ -z "$at" ]; then
      show_client "$i"; fail "client $i: no traffic again after the kill"; ok=0; continue
    fi
    awk -v a="$at" -v w="$worst" 'BEGIN { exit !(a > w) }' && worst=$at
    awk -v a="$at" -v l="$failover_limit" 'BEGIN { exit !(a <= l) }' ||
      { show_client "$i"; fail "client $i: traffic again only ${at} s after the kill"; ok=0; }
    grep -q '^Reconnecting ' "$work/c$i.out" || { show_client "$i"; fail "client $i did not start again"; ok=0; }
  done
  [ $ok -eq 1 ] && echo "  the killed instance's ${#moved[@]} clients carry traffic again within ${worst} s (the slowest)"
  # ... on the other instances.
  sleep 3
  assign_instances
  for i in "${moved[@]}"; do
    k=${instance_of[$i]:-none}
    if [ "$k" = none ] || [ "$k" = "$victim" ]; then fail "client $i is on no surviving instance"; ok=0; fi
  done

  for i in $(seq 1 $clients); do kill -INT "${ping_pids[$i]}" 2>/dev/null; done
  for i in $(seq 1 $clients); do wait "${ping_pids[$i]}" 2>/dev/null; done
  # The others' clients: never started again, no ping lost.
  local lost_total=0
  for i in "${stayed[@]}"; do
    lost=$(lost_between_replies "$i")
    [ "$lost" = 0 ] || { fail "client $i (instance ${instance_of[$i]}): $lost pings lost"; ok=0; }
    [ "$lost" -gt 0 ] 2>/dev/null && lost_total=$((lost_total + lost))
    [ "$(connected_count "$i")" -eq 1 ] || { show_client "$i"; fail "client $i (instance ${instance_of[$i]}) started again"; ok=0; }
  done
  echo "  the other instances' ${#stayed[@]} clients: $lost_total pings lost, none started again"

  # The survivors stop cleanly (a sanitizer's finding would change the exit code).
  for k in $(seq 1 $instances); do
    [ "$k" -eq "$victim" ] && continue
    kill -TERM "${server_pids[$k]}"
    local code
    wait_exit "${server_pids[$k]}" 15
    code=$?
    [ "$code" -eq 0 ] || { tail -n 10 "$work/server$k.log" | sed 's/^/  /'; fail "instance $k: exit $code after SIGTERM"; ok=0; }
  done
  [ $ok -eq 1 ]
}
check "$clients clients over $instances instances; one killed: its clients carry traffic again within ${failover_limit} s on the others, which lose nothing" fleet

no_secret() {
  if grep -qF "$password" "$work"/*.out "$work"/*.err "$work"/*.log 2>/dev/null; then
    fail "the password appears in an output"
  fi
}
check "the password appears in no output" no_secret

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
