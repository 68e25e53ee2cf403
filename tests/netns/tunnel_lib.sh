#!/usr/bin/env bash
# Helpers that the namespace tests of the tunnel share: waiting on processes and log lines, failing
# a check, comparing transferred bytes, and the checks both end with. Sourced after netns_lib.sh;
# they read the calling script's $work, $password and $server_pid.

fail() { echo "  $*"; return 1; }

# is_running PID: true while the process exists and is no zombie.
is_running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# wait_exit PID SECONDS: waits for the process and returns its exit code; 124 (after SIGKILL)
# when it outlives the limit.
wait_exit() {
  local pid=$1 limit=$(($2 * 10)) _
  for _ in $(seq 1 "$limit"); do
    is_running "$pid" || break
    sleep 0.1
  done
  if is_running "$pid"; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 124
  fi
  wait "$pid"
}

# wait_for_line FILE REGEX SECONDS [PID]: until a line matching REGEX appears (or PID ends).
wait_for_line() {
  local _
  for _ in $(seq 1 $(($3 * 10))); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    [ -n "${4:-}" ] && ! is_running "$4" && return 1
    sleep 0.1
  done
  return 1
}

# abandon PID...: ends clients of a failed check at once; always false.
abandon() {
  kill -KILL "$@" 2>/dev/null
  wait "$@" 2>/dev/null
  return 1
}

same_bytes() {  # same_bytes SENT RECEIVED WHAT
  local a b
  a=$(sha256sum <"$1" | cut -d' ' -f1)
  b=$(sha256sum <"$2" | cut -d' ' -f1)
  rm -f "$2"
  [ "$a" = "$b" ] || fail "$3: received bytes differ from the sent ones"
}

no_secret_in_output() {
  if grep -qF "$password" "$work"/*.out "$work"/*.err "$work/server.log" 2>/dev/null; then
    fail "the password appears in an output"
  fi
}

# The server ends cleanly too (a sanitizer's finding would change its exit code).
server_stops() {
  local code
  kill -TERM "$server_pid"
  wait_exit "$server_pid" 15
  code=$?
  [ "$code" -eq 0 ] || { tail -n 20 "$work/server.log" | sed 's/^/  /'; fail "server exit $code after SIGTERM"; }
}
