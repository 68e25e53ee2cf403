#!/usr/bin/env bash
# Many real clients at once against one forwarding server: C namespaces each running
# `halvoro up --channel tun`, joined by a Linux bridge to the server's namespace, and iperf3 TCP
# from every client at once for S seconds to a target behind the server. The same load runs once
# per shard setting (by default `--shards 1` and the server's default, one shard per core), so
# one table compares them.
#
#   c1..cC 10.97.x.y/16 ──veth── sw (bridge br0) ──veth── srv 10.97.0.1 ──veth── tgt 10.98.0.2
#     halvoro up (TUN, route 10.98.0.2/32)        halvoro-server --tun        C x iperf3 -s
#                                                 pool 10.96.0.0/20           (port 5200 + i)
#
# Each client needs a namespace of its own: it always binds UDP port 4550. The target sits in a
# namespace of its own behind the server (routed through the server's TUN device and the kernel's
# forwarding), so the server's namespace holds no UDP socket but the server's, and its
# /proc/net/snmp counts only the server's datagrams.
#
# Per run: each client's Mbit/s (iperf3's receiver figure, the first second left out with -O 1 as
# the clients start within about a second of each other): min / median / max, max/min spread and
# sum; the senders' median RTT and their TCP retransmits; the clients connected before the load (their route to the target goes through their TUN
# device) and the sessions the server holds; the server's socket drops (Udp RcvbufErrors in its
# namespace, over the run, as a share of the datagrams that reached its sockets: InDatagrams +
# RcvbufErrors); drops at its TUN device (rx_dropped / tx_dropped); the server's CPU (user +
# system of all its threads from /proc/PID/stat, over the load's wall time, 100 % = one core) and
# that of its busiest thread; its VmHWM after the run; the CPU of all the clients together (halvoro
# up only, not iperf3) and how busy the whole machine was (/proc/stat, other users included), to
# tell whether the server or the machine set the limit.
#
# Usage (root): bench/many-clients.sh [--clients C] [--seconds S] [--shards "1 default"] [--rounds R]
#                                     [--reverse] [--tun-queue N] [--build DIR]
# --shards takes a list of shard settings, each a number or "default" (no --shards option: one
# shard per core); the settings take turns within each of R rounds (default 1).
# --reverse sends server->client (iperf3 -R) instead of client->server.
# --tun-queue N sets the transmit queue of the server's TUN device (the packets for the clients
# that wait for its device reader) to N packets once the server has started; without it the
# device keeps what the server gives it.
# Installs what it misses with apt; creates nothing outside its namespaces and a temporary folder,
# and removes both on every exit.
set -u
clients=64
duration=10
build=build
shard_list="1 default"
rounds=1
reverse=""
tun_queue=""
while [ $# -gt 0 ]; do
  case $1 in
    --clients) clients=$2; shift 2 ;;
    --seconds) duration=$2; shift 2 ;;
    --shards) shard_list=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --reverse) reverse=1; shift ;;
    --tun-queue) tun_queue=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--clients C] [--seconds S] [--shards LIST] [--rounds R] [--reverse] [--tun-queue N] [--build DIR]" >&2; exit 2 ;;
  esac
done
case "$clients$duration$rounds$tun_queue" in *[!0-9]*|"") echo "--clients, --seconds, --rounds and --tun-queue take whole numbers" >&2; exit 2 ;; esac
if [ "$clients" -lt 1 ] || [ "$clients" -gt 1000 ] || [ "$duration" -lt 2 ] || [ "$duration" -gt 600 ] ||
  [ "$rounds" -lt 1 ] || [ "$rounds" -gt 20 ]; then
  echo "--clients 1-1000, --seconds 2-600, --rounds 1-20" >&2
  exit 2
fi
read -r -a shard_settings <<<"$shard_list"
[ ${#shard_settings[@]} -gt 0 ] || { echo "--shards needs at least one setting" >&2; exit 2; }
for s in "${shard_settings[@]}"; do
  case $s in default) ;; *[!0-9]*|"") echo "--shards takes numbers and \"default\"" >&2; exit 2 ;; esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "many-clients: needs root (network namespaces, TUN devices)" >&2
  exit 1
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/netns/netns_lib.sh
source "$here/../tests/netns/netns_lib.sh"
# shellcheck source=../tests/netns/tunnel_lib.sh
source "$here/../tests/netns/tunnel_lib.sh"

# ---- what it needs --------------------------------------------------------------------------
need=(iproute2 iperf3 jq procps)
netns_install_missing many-clients "${need[@]}" || exit 1

halvoro=$build/tools/halvoro/halvoro
server=$build/tools/halvoro-server/halvoro-server
for b in "$halvoro" "$server"; do
  [ -x "$b" ] || { echo "many-clients: $b is not built (cmake --build $build --target halvoro halvoro-server)" >&2; exit 1; }
done

netns_arm
work=$netns_work
umask 077
clock_ticks=$(getconf CLK_TCK)
head -c 24 /dev/urandom | base64 >"$work/password"
target=10.98.0.2
server_ip=10.97.0.1
server_tun=hvsrv0

# ---- the namespaces -------------------------------------------------------------------------
# quiet ROLE: no IPv6 on the role's links (no router solicitations or address detection beside
# the load).
quiet() {
  in_ns "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1
  return 0
}

# bridge_port ROLE ADDR/LEN: a veth from ROLE's namespace to a port of sw's bridge.
bridge_port() {
  local ns sw inner outer
  ns=$(netns_name "$1")
  sw=$(netns_name sw)
  inner=$(netns_ifname "$1" sw)
  outer=$(netns_ifname sw "$1")
  ip link add name "$inner" netns "$ns" type veth peer name "$outer" netns "$sw" &&
    ip -n "$ns" addr add "$2" dev "$inner" &&
    ip -n "$ns" link set "$inner" up &&
    ip -n "$sw" link set "$outer" master br0 up
}

client_addr() {  # client_addr I: client I's address on the bridge (I from 1)
  echo "10.97.$((($1 - 1) / 250)).$((($1 - 1) % 250 + 2))"
}

setup() {
  local i
  netns_add sw && quiet sw && in_ns sw ip link add br0 type bridge &&
    in_ns sw ip link set br0 up || return 1
  netns_add srv && quiet srv && in_ns srv sysctl -qw net.ipv4.ip_forward=1 &&
    bridge_port srv "$server_ip/16" || return 1
  netns_add tgt && quiet tgt &&
    netns_veth tgt 10.99.0.2/24 srv 10.99.0.1/24 &&
    in_ns tgt ip addr add "$target/32" dev lo &&
    in_ns tgt ip route add 10.96.0.0/20 via 10.99.0.1 &&
    in_ns srv ip route add "$target/32" via 10.99.0.2 || return 1
  for i in $(seq 1 "$clients"); do
    netns_add "c$i" && quiet "c$i" && bridge_port "c$i" "$(client_addr "$i")/16" || return 1
  done
  # One iperf3 server per client: each serves one test at a time.
  in_ns tgt sh -c "for p in \$(seq 5201 $((5200 + clients))); do iperf3 -s -B $target -p \$p >/dev/null 2>&1 & done" ||
    return 1
  local _ listening=0
  for _ in $(seq 1 100); do
    listening=$(in_ns tgt ss -Hltn "src $target" | wc -l)
    [ "$listening" -ge "$clients" ] && return 0
    sleep 0.1
  done
  echo "many-clients: only $listening of $clients iperf3 servers listen" >&2
  return 1
}

echo "many-clients: building $clients client namespaces ($(netns_name "c*"))" >&2
if ! setup; then
  echo "many-clients: could not build the namespaces" >&2
  exit 1
fi

# ---- one run ----------------------------------------------------------------------------------
server_pid=""
client_pids=()

# cpu_ticks PID (or PID/task/TID): user + system clock ticks of the process (all its threads), or
# of one thread.
cpu_ticks() {
  local fields
  fields=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  [ -n "$fields" ] || { echo 0; return; }
  # shellcheck disable=SC2086  # the fields split into words on purpose
  set -- $fields
  echo $((${12} + ${13}))
}

# udp_counter NAME: a counter of the Udp line of /proc/net/snmp in the server's namespace.
udp_counter() {
  in_ns srv awk -v name="$1" '$1 == "Udp:" { if (!h) { for (i = 2; i <= NF; i++) col[$i] = i; h = 1 } else print $col[name] }' /proc/net/snmp
}

# machine_ticks: "busy total" clock ticks of all CPUs from /proc/stat (the whole machine, other
# users' work included; idle and iowait are the only not-busy fields).
machine_ticks() {
  awk '$1 == "cpu" {t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t; exit}' /proc/stat
}

# clients_ticks: user + system clock ticks of every running client process together.
clients_ticks() {
  local pid total=0
  for pid in "${client_pids[@]}"; do total=$((total + $(cpu_ticks "$pid"))); done
  echo "$total"
}

# thread_ticks PID: "TID ticks" for each of the process's threads.
thread_ticks() {
  local task
  for task in /proc/"$1"/task/*; do
    echo "${task##*/} $(cpu_ticks "$1/task/${task##*/}")"
  done
}

# tun_drops: "rx_dropped tx_dropped" of the server's TUN device (rx: packets the server wrote that
# the kernel dropped; tx: packets for the clients that the kernel dropped before the server's
# device reader took them, its queue full).
tun_drops() {
  in_ns srv sh -c "echo \$(cat /sys/class/net/$server_tun/statistics/rx_dropped) \$(cat /sys/class/net/$server_tun/statistics/tx_dropped)" 2>/dev/null ||
    echo 0 0
}

routed() { in_ns "c$1" ip -4 route get "$target" 2>/dev/null | grep -q " dev hvc$1 "; }

start_server() {  # start_server SETTING LOG
  local flags=()
  [ "$1" != default ] && flags=(--shards "$1")
  ip netns exec "$(netns_name srv)" "$server" --listen "$server_ip" --port 4551 --direct-port 4552 \
    --keepalive-interval-ms 1000 --tun "$server_tun" --client-pool 10.96.0.0/20 --max-sessions 1024 \
    --password-file "$work/password" "${flags[@]}" >"$2" 2>&1 &
  server_pid=$!
  wait_for_line "$2" "listening on" 15 "$server_pid" || { tail -n 5 "$2" >&2; return 1; }
  [ -z "$tun_queue" ] || in_ns srv ip link set "$server_tun" txqueuelen "$tun_queue"
}

stop_all() {
  local pid
  for pid in "${client_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${client_pids[@]}"; do wait_exit "$pid" 10 >/dev/null 2>&1; done
  client_pids=()
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait_exit "$server_pid" 15 >/dev/null 2>&1
    server_pid=""
  fi
}

# run SETTING ROUND: one run of the load; appends a line to $work/results.
run() {
  local setting=$1 round=$2 tag="$1-$2" i
  local log="$work/server-$tag.log"
  echo "many-clients: round $round, shards $setting" >&2
  if ! start_server "$setting" "$log"; then
    echo "| $round | $setting | server did not start | | | | | | | | | | | | | | | | |" >>"$work/results"
    stop_all
    return
  fi
  local threads
  threads=$(find "/proc/$server_pid/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  for i in $(seq 1 "$clients"); do
    ip netns exec "$(netns_name "c$i")" "$halvoro" up --channel tun --tun-name "hvc$i" --host "$server_ip" --port 4551 \
      --mac "$(printf '02:00:5E:%02X:%02X:%02X' $((i >> 16 & 255)) $((i >> 8 & 255)) $((i & 255)))" \
      --password-file "$work/password" --route "$target" --route-subnet 255.255.255.255 \
      >"$work/c$i-$tag.out" 2>"$work/c$i-$tag.err" &
    client_pids+=("$!")
  done
  # Up to 60 s until every client's route goes through its tunnel.
  local up=() _ started=$SECONDS
  for _ in $(seq 1 120); do
    up=()
    for i in $(seq 1 "$clients"); do
      grep -q '^status: Connected' "$work/c$i-$tag.out" 2>/dev/null && routed "$i" && up+=("$i")
    done
    [ ${#up[@]} -ge "$clients" ] && break
    [ $((SECONDS - started)) -ge 60 ] && break
    sleep 0.5
  done
  local sessions
  sessions=$(in_ns srv timeout 10 "$server" status --json 2>/dev/null |
    jq '[.sessions[] | select(.state == "authenticated")] | length' 2>/dev/null)
  echo "many-clients: ${#up[@]} of $clients clients connected, server holds ${sessions:-?} sessions" >&2

  local flags=(-t "$duration" -O 1 -J)
  [ -n "$reverse" ] && flags+=(-R)
  local in0 drop0 tun0 cpu0 t0 pids=()
  in0=$(udp_counter InDatagrams)
  drop0=$(udp_counter RcvbufErrors)
  tun0=$(tun_drops)
  cpu0=$(cpu_ticks "$server_pid")
  thread_ticks "$server_pid" >"$work/threads0-$tag"
  local mach0 cl0
  mach0=$(machine_ticks)
  cl0=$(clients_ticks)
  t0=$(date +%s.%N)
  for i in "${up[@]}"; do
    ip netns exec "$(netns_name "c$i")" timeout $((duration + 30)) iperf3 -c "$target" -p $((5200 + i)) "${flags[@]}" \
      >"$work/iperf-$tag-$i.json" 2>/dev/null &
    pids+=("$!")
  done
  for i in "${pids[@]}"; do wait "$i"; done  # each bounded by its timeout
  local t1 cpu1 in1 drop1 tun1 hwm
  t1=$(date +%s.%N)
  cpu1=$(cpu_ticks "$server_pid")
  thread_ticks "$server_pid" >"$work/threads1-$tag"
  local mach1 cl1
  mach1=$(machine_ticks)
  cl1=$(clients_ticks)
  in1=$(udp_counter InDatagrams)
  drop1=$(udp_counter RcvbufErrors)
  tun1=$(tun_drops)
  hwm=$(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status" 2>/dev/null)
  stop_all
  local summary
  summary=$(grep -o 'forwarded .*' "$log" | tail -n 1)
  [ -n "$summary" ] && echo "many-clients: server: $summary" >&2

  # Per client: receiver's bits/s, retransmits, the sender's mean RTT (µs; only when the client
  # sends), client number.
  for i in "${up[@]}"; do
    jq -r --arg i "$i" '[.end.sum_received.bits_per_second, .end.sum_sent.retransmits,
        (.end.streams[0].sender.mean_rtt // 0), $i] | @tsv' "$work/iperf-$tag-$i.json" 2>/dev/null |
      grep -E '^[0-9]' || true
  done >"$work/rates-$tag"
  sort -g "$work/rates-$tag" | awk '{printf "c%s %.1f", $4, $1 / 1e6; if ($3 > 0) printf " (%.1f ms)", $3 / 1000; printf "  "}
    END {print ""}' |
    fold -s -w 120 | sed 's/^/  per client, Mbit\/s (mean RTT): /' >&2
  local rtt
  # With --reverse the client's report holds no RTT (the target sends): "-".
  rtt=$(cut -f3 "$work/rates-$tag" | awk '$1 > 0' | sort -g | awk '{v[NR] = $1} END {if (NR) printf "%.1f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1000; else print "-"}')
  local measured retrans
  measured=$(wc -l <"$work/rates-$tag")
  retrans=$(awk '{s += $2} END {print s + 0}' "$work/rates-$tag")
  local stats
  stats=$(cut -f1 "$work/rates-$tag" | sort -g | awk '{v[NR] = $1 / 1e6; s += $1 / 1e6}
    END {
      if (NR == 0) { print "- - - - -"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      spread = v[1] > 0 ? sprintf("%.1fx", v[NR] / v[1]) : "inf"
      printf "%.1f %.1f %.1f %s %.0f\n", v[1], m, v[NR], spread, s
    }')
  local min med max spread sum
  read -r min med max spread sum <<<"$stats"
  local received=$((in1 - in0 + drop1 - drop0)) drops=$((drop1 - drop0))
  local share cpu
  share=$(awk -v d="$drops" -v r="$received" 'BEGIN {if (r > 0) printf "%.2f", 100 * d / r; else print "-"}')
  cpu=$(awk -v t="$((cpu1 - cpu0))" -v hz="$clock_ticks" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f", 100 * t / hz / (b - a)}')
  # The server's start line names the shards when there are more than one; the threads were
  # counted after the start: the shards' I/O threads and the server's own (main, device reader).
  # The busiest thread of the server over the load (100 % = one core): a thread at 100 % is the
  # limit whatever the total says.
  local busiest
  busiest=$(awk -v hz="$clock_ticks" -v a="$t0" -v b="$t1" 'NR == FNR {before[$1] = $2; next}
    {d = $2 - before[$1]; if (d > m) m = d} END {printf "%.0f", 100 * m / hz / (b - a)}' \
    "$work/threads0-$tag" "$work/threads1-$tag")
  # The clients' CPU (all of them together, 100 % = one core) and how busy the whole machine was.
  local clients_cpu machine_busy
  clients_cpu=$(awk -v t="$((cl1 - cl0))" -v hz="$clock_ticks" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f", 100 * t / hz / (b - a)}')
  machine_busy=$(awk -v a="$mach0" -v b="$mach1" 'BEGIN {split(a, x, " "); split(b, y, " ");
    if (y[2] > x[2]) printf "%.0f", 100 * (y[1] - x[1]) / (y[2] - x[2]); else print "-"}')
  local named
  named=$(grep -oE '[0-9]+ shards' "$log" | head -n 1 | cut -d' ' -f1)
  echo "| $round | $setting | ${named:-1} ($threads threads) | ${#up[@]} / ${sessions:-?} | $measured | $min | $med | $max | $spread | $sum | $rtt | $retrans | $drops / $received ($share %) | $(awk -v a="$tun0" -v b="$tun1" 'BEGIN {split(a, x, " "); split(b, y, " "); print y[1] - x[1] " / " y[2] - x[2]}') | $cpu | $busiest | $hwm | $clients_cpu | $machine_busy |" >>"$work/results"
}

for round in $(seq 1 "$rounds"); do
  for s in "${shard_settings[@]}"; do
    run "$s" "$round"
  done
done

direction="client→server"
[ -n "$reverse" ] && direction="server→client (iperf3 -R)"
echo
queue=""
[ -n "$tun_queue" ] && queue=", the server's TUN device with txqueuelen $tun_queue"
echo "$clients clients, iperf3 TCP $direction, $duration s each at once (first second left out)$queue; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg) at the end, kernel $(uname -r)"
echo
echo "| round | --shards | shards | connected / server sessions | measured | min Mbit/s | median | max | max/min | sum Mbit/s | median RTT ms | TCP retransmits | socket drops / datagrams | TUN drops rx / tx | server CPU % | busiest thread % | server VmHWM MiB | clients' CPU % | machine busy % |"
echo "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
cat "$work/results"
