#!/usr/bin/env bash
# TCP throughput through our tunnel beside bare veth, wireguard-go and OpenVPN 2.6, in one run.
#
# Each tunnel runs between its own two network namespaces, "a" (the client side) and "b" (the
# server side), joined by a veth pair (10.97.0.1 - 10.97.0.2); iperf3 sends through the tunnel to
# 10.98.0.2 in b for DURATION seconds, a->b ("client->server") and b->a (iperf3 -R,
# "server->client"). The tunnels take turns within a round; the table gives the median per tunnel
# and direction, its ratio to ours, and the CPU time (user + system, from /proc/PID/stat) that the
# tunnel's own processes spent per GB received; the kernel's share (veth, TUN, softirq) is not in it.
# Beside it, the crypto floor of the same machine in the same run (bench/crypto_floor: the raw
# secretbox seal + open of a GB in 1400-byte packets, the least any tunnel with our cipher spends)
# and each tunnel's CPU per GB as a multiple of that floor.
#
#   halvoro        halvoro up --channel tun  ->  halvoro-server --tun (route 10.98.0.2/32)
#   wireguard-go   a userspace wg device in each namespace (ChaCha20-Poly1305)
#   openvpn        peer to peer over UDP, TLS with self-signed certificates checked by fingerprint,
#                  data channel AES-256-GCM, no kernel offload (--disable-dco)
#   veth           no tunnel: the path underneath all of them
#   halvoro-1260   ours with `halvoro up --mtu 1260` (one datagram per packet); not in the default list
#
# Usage (root): bench/tunnel-throughput.sh [--rounds N] [--seconds S] [--build DIR] [--paths "halvoro wireguard ..."]
#                                          [--impair SPEC] [--stats]
# --paths measures only the named paths (for a quick look while working; the table's ratios still
# compare with halvoro, so keep it in the list).
# --impair SPEC puts a bad link under every path: each veth pair runs through a middle namespace
# where tests/netns/impair_bridge passes the frames both ways with SPEC (loss=P,dup=P,reorder=P,
# delay=MS; fixed seed). The lossy mix of the namespace tests beside wireguard-go:
#   bench/tunnel-throughput.sh --impair loss=5,dup=2,reorder=25,delay=20 --paths "halvoro halvoro-1260 wireguard"
# --stats prints, after each run, what the sending side's TCP did (segments sent and retransmitted,
# DSACKs and reordering seen, undone recoveries, RTOs: deltas of its namespace's counters) and the
# rate second by second (needs jq), and at
# the end our client's and server's counters and what each bridge did to the frames.
# Installs what it misses with apt; creates nothing outside its namespaces and a temporary folder,
# and removes both on every exit.
set -u
rounds=3
duration=10
build=build
tunnels=(halvoro veth wireguard openvpn)
impair=""
stats=0
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) duration=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --paths) read -r -a tunnels <<<"$2"; shift 2 ;;
    --impair) impair=$2; shift 2 ;;
    --stats) stats=1; shift ;;
    *) echo "usage: $0 [--rounds N] [--seconds S] [--build DIR] [--paths LIST] [--impair SPEC] [--stats]" >&2; exit 2 ;;
  esac
done
for t in "${tunnels[@]}"; do
  case $t in halvoro|halvoro-1260|veth|wireguard|openvpn) ;; *) echo "--paths takes halvoro, halvoro-1260, veth, wireguard, openvpn" >&2; exit 2 ;; esac
done
case "$rounds$duration" in *[!0-9]*) echo "--rounds and --seconds take whole numbers" >&2; exit 2 ;; esac
if [ "$(id -u)" -ne 0 ]; then
  echo "tunnel-throughput: needs root (network namespaces, TUN devices)" >&2
  exit 1
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/netns/netns_lib.sh
source "$here/../tests/netns/netns_lib.sh"

# ---- what it needs --------------------------------------------------------------------------
need=(iproute2 iperf3 wireguard-go wireguard-tools openvpn openssl)
[ "$stats" = 1 ] && need+=(jq)
netns_install_missing tunnel-throughput "${need[@]}" || exit 1

halvoro=$build/tools/halvoro/halvoro
floor_program=$build/bench/crypto_floor
server=$build/tools/halvoro-server/halvoro-server
bridge=$build/tests/netns/impair_bridge
if [ -n "$impair" ] && [ ! -x "$bridge" ]; then
  echo "tunnel-throughput: --impair needs $bridge (cmake --build $build --target impair_bridge)" >&2
  exit 1
fi

netns_arm
work=$netns_work
umask 077
clock_ticks=$(getconf CLK_TCK)

# ---- the tunnels ----------------------------------------------------------------------------
declare -A tunnel_pids    # tunnel -> the processes that carry it (for CPU time)
declare -A unavailable    # tunnel -> why it could not be set up

# pair T: namespaces Ta and Tb joined by veth, with lo up; with --impair the veth runs through Tm,
# where the bridge impairs both directions.
pair() {
  netns_add "$1a" && netns_add "$1b" || return 1
  [ -z "$impair" ] && { netns_veth "$1a" 10.97.0.1/24 "$1b" 10.97.0.2/24; return; }
  netns_bridged_veth "$1a" 10.97.0.1/24 "$1b" 10.97.0.2/24 "$1m" || return 1
  ip netns exec "$(netns_name "$1m")" "$bridge" "$(netns_bridge_ifname "$1a")" "$(netns_bridge_ifname "$1b")" \
    --ab "$impair" --ba "$impair" --seed 23 >"$work/bridge-$1.log" 2>&1 &
  wait_for "$work/bridge-$1.log" "^impair_bridge: forwarding" 5 || { cat "$work/bridge-$1.log" >&2; return 1; }
}

# wait_for FILE REGEX SECONDS: until a line of FILE matches.
wait_for() {
  local _
  for _ in $(seq 1 $(($3 * 10))); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

setup_veth() {
  # The iperf3 target address on the veth itself: no tunnel.
  pair veth && in_ns vetha ip addr add 10.98.0.1/24 dev "$(netns_ifname vetha vethb)" &&
    in_ns vethb ip addr add 10.98.0.2/24 dev "$(netns_ifname vethb vetha)" || return 1
  tunnel_pids[veth]=""
}

setup_wireguard() {
  pair wg || return 1
  local side other
  for side in a b; do
    wg genkey >"$work/wg-$side.key" && wg pubkey <"$work/wg-$side.key" >"$work/wg-$side.pub" || return 1
  done
  for side in a b; do
    ip netns exec "$(netns_name "wg$side")" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f "wg$side" \
      >"$work/wg-$side.log" 2>&1 &
    tunnel_pids[wireguard]="${tunnel_pids[wireguard]:-} $!"
  done
  for side in a b; do
    in_ns "wg$side" sh -c "for i in \$(seq 1 50); do ip link show wg$side >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1" ||
      return 1
  done
  local n
  for side in a b; do
    [ $side = a ] && { other=b; n=1; } || { other=a; n=2; }
    in_ns "wg$side" wg set "wg$side" private-key "$work/wg-$side.key" listen-port 51820 \
      peer "$(cat "$work/wg-$other.pub")" endpoint "10.97.0.$((3 - n)):51820" allowed-ips "10.98.0.$((3 - n))/32" &&
      in_ns "wg$side" ip addr add "10.98.0.$n/24" dev "wg$side" &&
      in_ns "wg$side" ip link set "wg$side" up || return 1
  done
}

setup_openvpn() {
  pair ovpn || return 1
  local side
  for side in a b; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -keyout "$work/ovpn-$side.key" -out "$work/ovpn-$side.crt" -subj "/CN=bench-$side" 2>/dev/null &&
      openssl x509 -in "$work/ovpn-$side.crt" -noout -fingerprint -sha256 | cut -d= -f2 >"$work/ovpn-$side.fp" ||
      return 1
  done
  local common=(--dev-type tun --proto udp --port 1194 --data-ciphers AES-256-GCM --cipher AES-256-GCM
    --disable-dco --tls-version-min 1.2 --ping 5 --ping-exit 120 --script-security 0 --verb 3)
  ip netns exec "$(netns_name ovpnb)" openvpn "${common[@]}" --dev ovpnb --local 10.97.0.2 --remote 10.97.0.1 --tls-server --dh none \
    --cert "$work/ovpn-b.crt" --key "$work/ovpn-b.key" --peer-fingerprint "$(cat "$work/ovpn-a.fp")" \
    --ifconfig 10.98.0.2 10.98.0.1 >"$work/ovpn-b.log" 2>&1 &
  tunnel_pids[openvpn]="$!"
  ip netns exec "$(netns_name ovpna)" openvpn "${common[@]}" --dev ovpna --local 10.97.0.1 --remote 10.97.0.2 --tls-client \
    --cert "$work/ovpn-a.crt" --key "$work/ovpn-a.key" --peer-fingerprint "$(cat "$work/ovpn-b.fp")" \
    --ifconfig 10.98.0.1 10.98.0.2 >"$work/ovpn-a.log" 2>&1 &
  tunnel_pids[openvpn]+=" $!"
  wait_for "$work/ovpn-a.log" "Initialization Sequence Completed" 30 &&
    wait_for "$work/ovpn-b.log" "Initialization Sequence Completed" 30 &&
    grep -q "Data Channel: cipher 'AES-256-GCM'" "$work/ovpn-a.log" || { tail -n 5 "$work/ovpn-a.log" >&2; return 1; }
}

# run_halvoro NAME NS DEVICE [UP OPTIONS...]: our server in NSb and `halvoro up` in NSa on the TUN
# device DEVICE (which also names its control socket, so two paths need two names) as path NAME.
run_halvoro() {
  local name=$1 ns=$2 device=$3
  shift 3
  [ -x "$halvoro" ] && [ -x "$server" ] || { unavailable[$name]="not built in $build"; return 1; }
  pair "$ns" || return 1
  # The iperf3 target sits on b's loopback, a service on the server's machine as the peers' targets
  # are (the server refuses its own addresses to clients unless allowed); the client routes just
  # that address into the tunnel.
  in_ns "${ns}b" ip addr add 10.98.0.2/32 dev lo || return 1
  head -c 24 /dev/urandom | base64 >"$work/$ns-password"
  ip netns exec "$(netns_name "${ns}b")" "$server" --listen 10.97.0.2 --port 4551 --direct-port 4552 --keepalive-interval-ms 1000 \
    --tun "${ns}b0" --client-pool 10.96.0.0/24 --allow-local-addresses --password-file "$work/$ns-password" \
    >"$work/$ns-server.log" 2>&1 &
  tunnel_pids[$name]="$!"
  wait_for "$work/$ns-server.log" "listening on" 10 || { unavailable[$name]="server: $(tail -n 1 "$work/$ns-server.log")"; return 1; }
  ip netns exec "$(netns_name "${ns}a")" "$halvoro" up "$@" --channel tun --tun-name "$device" --host 10.97.0.2 --port 4551 --mac 02:00:5E:10:00:01 \
    --password-file "$work/$ns-password" --route 10.98.0.2 --route-subnet 255.255.255.255 \
    >"$work/$ns-client.log" 2>&1 &
  tunnel_pids[$name]+=" $!"
  local _
  for _ in $(seq 1 200); do
    in_ns "${ns}a" ip -4 route get 10.98.0.2 2>/dev/null | grep -q " dev $device " && return 0
    grep -q "status: Disconnected" "$work/$ns-client.log" && break
    sleep 0.1
  done
  unavailable[$name]="client: $(grep -v '^status' "$work/$ns-client.log" | tail -n 1)"
  return 1
}

setup_halvoro() { run_halvoro halvoro hv halvoro0; }
setup_halvoro-1260() { run_halvoro halvoro-1260 hm halvoro1 --mtu 1260; }

# ---- measuring --------------------------------------------------------------------------------
# cpu_ticks PIDS...: user + system clock ticks the processes (all their threads) have used.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    # Fields after the command name, which sits in parentheses and may hold spaces.
    fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    set -- $fields
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

# The sender's TCP counters that --stats reports (names as nstat prints them).
tcp_counters=(TcpOutSegs TcpRetransSegs TcpExtTCPDSACKRecv TcpExtTCPDSACKOfoRecv TcpExtTCPSACKReorder
  TcpExtTCPTSReorder TcpExtTCPLostRetransmit TcpExtTCPFastRetrans TcpExtTCPLossProbes TcpExtTCPTimeouts
  TcpExtTCPSpuriousRTOs TcpExtTCPDSACKUndo TcpExtTCPLossUndo TcpExtTCPFullUndo TcpExtTCPPartialUndo
  TcpExtTCPSackRecoveryFail TcpExtTCPDSACKIgnoredDubious)
# counter_values NS: "name value" for each of tcp_counters in the namespace (absolute, not reset).
counter_values() {
  in_ns "$1" nstat -asz 2>/dev/null | awk -v names="${tcp_counters[*]}" \
    'BEGIN{n=split(names,w," "); for(i=1;i<=n;i++) want[w[i]]=1} want[$1]{print $1, $2}'
}

# measure TUNNEL DIRECTION: one iperf3 run; appends "bits_per_second bytes cpu_ticks" to its results.
measure() {
  local tunnel=$1 direction=$2 role=${ns_of[$1]} before after json flags=()
  [ "$direction" = s2c ] && flags=(-R)
  # shellcheck disable=SC2086  # the pid list splits into words on purpose
  before=$(cpu_ticks ${tunnel_pids[$tunnel]})
  local sender=${role}a counters_before=""
  [ "$direction" = s2c ] && sender=${role}b
  [ "$stats" = 1 ] && counters_before=$(counter_values "$sender")
  json=$(in_ns "${role}a" timeout $((duration + 30)) iperf3 -c 10.98.0.2 -t "$duration" -J "${flags[@]}" 2>/dev/null)
  # shellcheck disable=SC2086
  after=$(cpu_ticks ${tunnel_pids[$tunnel]})
  local summary bps bytes
  summary=$(tr -d ' \n\t' <<<"$json" | grep -o '"sum_received":{[^}]*}')
  bps=$(grep -o '"bits_per_second":[0-9.e+]*' <<<"$summary" | cut -d: -f2)
  bytes=$(grep -o '"bytes":[0-9]*' <<<"$summary" | cut -d: -f2)
  if [ -z "$bps" ]; then
    echo "  $tunnel $direction: no result" >&2
    return 1
  fi
  echo "$bps $bytes $((after - before))" >>"$work/result.$tunnel.$direction"
  printf '  %-12s %s %8.0f Mbit/s\n' "$tunnel" "$direction" "$(awk -v b="$bps" 'BEGIN{print b/1e6}')" >&2
  if [ "$stats" = 1 ]; then
    # Deltas of the sender's counters over this run; zeros left out.
    { echo "$counters_before" | sed 's/^/b /'; counter_values "$sender" | sed 's/^/a /'; } |
      awk '$1=="b"{v[$2]-=$3} $1=="a"{v[$2]+=$3; if(!($2 in seen)){seen[$2]=1; order[++n]=$2}}
           END{line="    sender:"; for(i=1;i<=n;i++) if(v[order[i]]!=0) line=line " " order[i] "=" v[order[i]]; print line}' |
      sed 's/TcpExt//g; s/Tcp//g' >&2
    # Mbit/s second by second: a stall shows as a run of low seconds, a slow path as all of them.
    echo "    per second: $(jq -r '[.intervals[].sum.bits_per_second / 1e6 | floor] | map(tostring) | join(" ")' \
      <<<"$json" 2>/dev/null)" >&2
  fi
}

median_mbps() {  # median_mbps FILE
  [ -s "$1" ] || { echo ""; return; }
  cut -d' ' -f1 "$1" | sort -g | awk '{v[NR]=$1} END{m = NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "%.0f", m/1e6}'
}

cpu_per_gb() {  # cpu_per_gb FILE: CPU seconds per GB over all rounds
  [ -s "$1" ] || { echo ""; return; }
  awk -v hz="$clock_ticks" '{bytes+=$2; ticks+=$3} END{if (bytes>0) printf "%.1f", (ticks/hz)/(bytes/1e9)}' "$1"
}

# ---- the run --------------------------------------------------------------------------------
declare -A ns_of=([halvoro]=hv [halvoro-1260]=hm [veth]=veth [wireguard]=wg [openvpn]=ovpn)
ready=()
for t in "${tunnels[@]}"; do
  if "setup_$t" && in_ns "${ns_of[$t]}b" sh -c 'iperf3 -s -B 10.98.0.2 >/dev/null 2>&1 &' &&
    netns_wait_listen "${ns_of[$t]}b" 5201; then
    ready+=("$t")
  else
    unavailable[$t]=${unavailable[$t]:-"could not be set up"}
    echo "tunnel-throughput: $t: ${unavailable[$t]}" >&2
  fi
done
if [ "${#ready[@]}" -eq 0 ]; then
  echo "tunnel-throughput: no path could be set up" >&2
  exit 1
fi

for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds" >&2
  for t in "${ready[@]}"; do
    measure "$t" c2s
    measure "$t" s2c
  done
done

# The crypto floor, measured now, on the machine as loaded as it was for the rounds.
floor=""
if [ -x "$floor_program" ] && read -r seal_mbs open_mbs _ _ floor < <("$floor_program" --bytes 1400 --seconds 1); then
  :
else
  echo "tunnel-throughput: no crypto floor ($floor_program not built: cmake --build $build --target crypto_floor)" >&2
fi
of_floor() {  # of_floor CPU_S_PER_GB: its multiple of the floor, or "-"
  [ -n "$floor" ] && [ -n "$1" ] && awk -v c="$1" -v f="$floor" 'BEGIN{printf "%.1fx", c/f}' || echo "-"
}

ours_c2s=$(median_mbps "$work/result.halvoro.c2s")
ours_s2c=$(median_mbps "$work/result.halvoro.s2c")
ratio() {  # ratio VALUE OURS: VALUE / OURS, or "-" without both
  [ -n "$1" ] && [ -n "$2" ] && [ "$2" != 0 ] && awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}' || echo "-"
}

echo
[ -n "$impair" ] && echo "every path over a link impaired both ways by impair_bridge: $impair"
echo "iperf3 TCP, $duration s per run, median of $rounds rounds; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)"
[ -n "$floor" ] && echo "crypto floor (raw secretbox, 1400-byte packets, this run): seal $seal_mbs MB/s, open $open_mbs MB/s: $floor CPU s/GB for one seal + one open"
echo
echo "| path | client→server Mbit/s | ratio to halvoro | server→client Mbit/s | ratio to halvoro | CPU s/GB c→s | CPU s/GB s→c | CPU ÷ floor c→s | CPU ÷ floor s→c |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for t in "${tunnels[@]}"; do
  if [ -n "${unavailable[$t]:-}" ]; then
    echo "| $t | not run: ${unavailable[$t]//|//} | | | | | | | |"
    continue
  fi
  c2s=$(median_mbps "$work/result.$t.c2s")
  s2c=$(median_mbps "$work/result.$t.s2c")
  cpu_c2s=$(cpu_per_gb "$work/result.$t.c2s")
  cpu_s2c=$(cpu_per_gb "$work/result.$t.s2c")
  floor_c2s=$(of_floor "$cpu_c2s")
  floor_s2c=$(of_floor "$cpu_s2c")
  [ -z "${tunnel_pids[$t]}" ] && cpu_c2s="kernel only" && cpu_s2c="kernel only" && floor_c2s="-" && floor_s2c="-"
  echo "| $t | ${c2s:--} | $(ratio "$c2s" "$ours_c2s") | ${s2c:--} | $(ratio "$s2c" "$ours_s2c") | ${cpu_c2s:--} | ${cpu_s2c:--} | $floor_c2s | $floor_s2c |"
done

if [ "$stats" = 1 ]; then
  echo
  for t in "${ready[@]}"; do
    case $t in
      halvoro|halvoro-1260)
        ns=${ns_of[$t]}
        device=halvoro0
        [ "$t" = halvoro-1260 ] && device=halvoro1
        echo "$t client: $(in_ns "${ns}a" "$halvoro" status --json "$device" 2>&1 | tr -d '\n' | tr -s ' ')"
        echo "$t server: $(in_ns "${ns}b" "$server" status --port 4551 --json 2>&1 | tr -d '\n' | tr -s ' ')"
        ;;
    esac
  done
  # Drops outside our counters: interfaces (a TUN queue that overflows drops on transmit) and UDP
  # sockets whose receive buffer was full, per end of each path, since the namespace was made.
  for t in "${ready[@]}"; do
    for side in a b; do
      ns=${ns_of[$t]}$side
      echo "$t $side: $(in_ns "$ns" ip -j -s link 2>/dev/null | jq -r '[.[] | select(.ifname != "lo") |
        "\(.ifname) rx dropped \(.stats64.rx.dropped) tx dropped \(.stats64.tx.dropped)"] | join(", ")' 2>/dev/null);" \
        "$(in_ns "$ns" nstat -asz 2>/dev/null | awk '$1=="UdpRcvbufErrors"||$1=="UdpSndbufErrors"||$1=="UdpInErrors"{printf "%s %s ", $1, $2}')"
    done
  done
  # Each bridge prints its counts when it stops.
  for t in "${ready[@]}"; do
    [ -n "$impair" ] || break
    for pid in $(ip netns pids "$(netns_name "${ns_of[$t]}m")" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  done
  sleep 0.5
  for t in "${ready[@]}"; do
    [ -n "$impair" ] || break
    grep -v forwarding "$work/bridge-${ns_of[$t]}.log" 2>/dev/null | sed "s/^/$t /"
  done
fi

# The client's memory with the tunnel up and idle again after the load (the server is the first
# of halvoro's processes, the client the second).
client_pid=$(echo "${tunnel_pids[halvoro]:-}" | awk '{print $2}')
if [ -n "$client_pid" ] && [ -r "/proc/$client_pid/status" ]; then
  sleep 2
  echo
  awk '/^VmRSS|^VmHWM/ {printf "%s %.1f MiB  ", $1, $2 / 1024} END {print ""}' "/proc/$client_pid/status" |
    sed 's/^/halvoro up, tunnel idle after the load: /'
fi
