# shellcheck shell=bash
# Network namespaces for the tunnel tests and the throughput script (sourced, not run).
#
# Every namespace and veth is named after a tag unique to this run ("hv-<tag>-<role>", veths
# "h<tag><role>"), links are created straight inside their namespaces (never in the caller's), and
# netns_cleanup, armed by netns_arm before the first change, removes everything on any exit:
# normal end, a failed check, SIGINT or SIGTERM.

NETNS_TAG=$(printf '%04x%04x' $(($$ & 0xffff)) $((RANDOM & 0xffff)))
netns_created=()
netns_work=""

# netns_skip_unless_able: exits 77 (CTest's skip code here) with one line when the machine cannot
# run namespace tests: not root, no /dev/net/tun, no `ip netns`, or a missing tool.
netns_skip_unless_able() {
  local tool
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces and TUN devices)"
    exit 77
  fi
  if [ ! -c /dev/net/tun ]; then
    echo "SKIP: /dev/net/tun is missing"
    exit 77
  fi
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
      exit 77
    fi
  done
  if ! ip netns add "hv-$NETNS_TAG-probe" 2>/dev/null; then
    echo "SKIP: cannot create network namespaces here"
    exit 77
  fi
  ip netns del "hv-$NETNS_TAG-probe"
}

# netns_arm: registers the clean-up before anything is created, and makes a work folder that
# names this shell as the run's owner. Namespaces left by an earlier run whose owner died without
# its clean-up (killed outright: CTest ends a test that overruns its time with SIGKILL) go first.
netns_arm() {
  trap netns_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  netns_sweep_dead_runs
  netns_work=$(mktemp -d "/tmp/hv-$NETNS_TAG.XXXXXX")
  echo $$ >"$netns_work/owner"
}

# netns_sweep_dead_runs: for every work folder of another run whose owner is no longer alive,
# stops the processes in that run's namespaces, deletes the namespaces and the folder. A run
# without an owner file, or whose owner lives, is left alone.
netns_sweep_dead_runs() {
  local folder owner tag ns pid
  for folder in /tmp/hv-????????.*; do
    [ -f "$folder/owner" ] || continue
    owner=$(cat "$folder/owner" 2>/dev/null)
    case "$owner" in '' | *[!0-9]*) continue ;; esac
    kill -0 "$owner" 2>/dev/null && continue
    tag=${folder#/tmp/hv-}
    tag=${tag%%.*}
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^hv-$tag-"); do
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
      ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$folder"
  done
  return 0
}

# netns_cleanup: stops every process inside our namespaces, deletes the namespaces (their veths
# go with them) and the work folder. Runs every step even when one fails.
netns_cleanup() {
  local ns pid
  trap - EXIT INT TERM
  for ns in "${netns_created[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null  # reaps our own children without the shell's "Killed" notice
    done
  done
  for ns in "${netns_created[@]}"; do
    # A process that just died may hold the namespace a moment longer; the delete still unmounts it.
    ip netns del "$ns" 2>/dev/null
  done
  [ -n "$netns_work" ] && rm -rf "$netns_work"
  return 0
}

# netns_name ROLE: the namespace name of a role in this run.
netns_name() { echo "hv-$NETNS_TAG-$1"; }

# netns_add ROLE: creates the namespace with its loopback up.
netns_add() {
  local ns
  ns=$(netns_name "$1")
  ip netns add "$ns" || return 1
  netns_created+=("$ns")
  ip -n "$ns" link set lo up
}

# netns_veth ROLE_A ADDR_A/LEN ROLE_B ADDR_B/LEN: a veth pair between two namespaces, addressed
# and up. The ends are named after the role of the other side ("h<tag><peer role>").
netns_veth() {
  local a b
  a=$(netns_name "$1")
  b=$(netns_name "$3")
  local ifa="h$NETNS_TAG${3:0:5}" ifb="h$NETNS_TAG${1:0:5}"
  ip link add name "$ifa" netns "$a" type veth peer name "$ifb" netns "$b" || return 1
  ip -n "$a" addr add "$2" dev "$ifa" &&
    ip -n "$b" addr add "$4" dev "$ifb" &&
    ip -n "$a" link set "$ifa" up &&
    ip -n "$b" link set "$ifb" up
}

# netns_bridged_veth ROLE_A ADDR_A/LEN ROLE_B ADDR_B/LEN MIDDLE: the link of netns_veth, run
# through the namespace MIDDLE (created here, IPv6 off so it adds no traffic of its own): ROLE_A's
# end pairs with MIDDLE's "h<tag>m<A>", ROLE_B's with "h<tag>m<B>" (roles cut to 5 characters, as
# netns_veth cuts them), and a bridge program in MIDDLE
# joins those two (nothing passes until one runs). The ends in ROLE_A and ROLE_B get the names
# netns_veth would give them, so netns_ifname finds them either way, and hand over one packet per
# frame (gso_max_segs 1: the kernel cuts TCP and UDP super-packets before they leave), so the
# bridge's loss and reordering hit packets, not bursts of them.
netns_bridged_veth() {
  local a b m
  a=$(netns_name "$1")
  b=$(netns_name "$3")
  netns_add "$5" || return 1
  m=$(netns_name "$5")
  ip netns exec "$m" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 2>/dev/null
  local ifa="h$NETNS_TAG${3:0:5}" ifb="h$NETNS_TAG${1:0:5}"
  local ma="h${NETNS_TAG}m${1:0:5}" mb="h${NETNS_TAG}m${3:0:5}"
  ip link add name "$ifa" netns "$a" type veth peer name "$ma" netns "$m" || return 1
  ip link add name "$ifb" netns "$b" type veth peer name "$mb" netns "$m" || return 1
  ip -n "$a" addr add "$2" dev "$ifa" &&
    ip -n "$b" addr add "$4" dev "$ifb" &&
    ip -n "$a" link set "$ifa" gso_max_segs 1 up &&
    ip -n "$b" link set "$ifb" gso_max_segs 1 up &&
    ip -n "$m" link set "$ma" up &&
    ip -n "$m" link set "$mb" up
}

# netns_bridge_ifname ROLE: the name of the middle namespace's end of the veth to ROLE.
netns_bridge_ifname() { echo "h${NETNS_TAG}m${1:0:5}"; }

# netns_ifname ROLE PEER_ROLE: the name of ROLE's end of the veth to PEER_ROLE.
netns_ifname() { echo "h$NETNS_TAG${2:0:5}"; }

# in_ns ROLE COMMAND...: runs a command inside a role's namespace. In the background (`&`) a
# function runs in a subshell, so $! would not be the command's id; where the id matters (signals,
# CPU time) run `ip netns exec "$(netns_name ROLE)" COMMAND &` instead, which execs the command.
in_ns() {
  local ns
  ns=$(netns_name "$1")
  shift
  ip netns exec "$ns" "$@"
}

# netns_wait_listen ROLE PORT: up to 5 s for a TCP listener on PORT inside the namespace.
netns_wait_listen() {
  local _
  for _ in $(seq 1 50); do
    in_ns "$1" ss -Hltn "sport = :$2" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}

# netns_settle ROLE...: up to 5 s until no IPv6 address in the namespaces is still tentative (the
# kernel adds the link-local's local route only after duplicate address detection), so a snapshot
# taken afterwards stays put.
netns_settle() {
  local role _
  for role in "$@"; do
    for _ in $(seq 1 50); do
      in_ns "$role" ip -6 addr show tentative | grep -q . || break
      sleep 0.1
    done
  done
}

# check NAME COMMAND...: runs one check of a test script and records its outcome in the counters
# passed, failed and skipped (a check that returns 77 is skipped); then the script's own
# check_after, if it defines one. NETNS_CHECKS=REGEX runs only the checks whose names match (while
# working on one).
passed=0
failed=0
skipped=0
check() {
  local name=$1 started=$SECONDS code
  shift
  [ -n "${NETNS_CHECKS:-}" ] && ! [[ $name =~ $NETNS_CHECKS ]] && return 0
  echo "-- $name"
  "$@"
  code=$?
  if [ "$code" -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok: $name ($((SECONDS - started)) s)"
  elif [ "$code" -eq 77 ]; then
    skipped=$((skipped + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name ($((SECONDS - started)) s)"
  fi
  if declare -F check_after >/dev/null; then check_after; fi
}

# netns_install_missing WHO PACKAGE...: installs with apt the Debian packages that are missing (the
# benches' peers and tools); says so on standard error as WHO, and returns 1 when apt fails.
netns_install_missing() {
  local who=$1 p
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$who: installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { echo "$who: could not install ${missing[*]}" >&2; return 1; }
}
