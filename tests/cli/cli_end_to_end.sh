#!/usr/bin/env bash
# halvoro against a real server over loopback: demo in both modes, `up` until SIGINT, and the
# errors a user meets first. Prints "N passed, N failed".
set -u
halvoro=$1
server=$2
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check NAME COMMAND...: records the outcome of a command
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}

wait_for_line() {  # wait_for_line FILE LINE: up to 10 s for the exact line to appear
  for _ in $(seq 1 100); do
    grep -qx "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}

demo_path() {  # demo_path ARGS EXPECTED_LINE
  local out=$work/demo.out
  timeout 60 "$halvoro" demo $1 >"$out" 2>&1 || { cat "$out"; return 1; }
  grep -qx "$2" "$out" && grep -qx "status: Disconnected" "$out" && grep -q "^reply from 10.26.0.1: icmp_seq=3" "$out" ||
    { cat "$out"; return 1; }
}
check "demo, direct path" demo_path "" "status: Connected (Direct)"
check "demo, relay fallback" demo_path "--relay" "status: Connected (Relay)"

# A server process with its password in a file (never on the command line).
printf 'correct horse\n' >"$work/password"
port=$((20000 + RANDOM % 20000))
"$server" --port "$port" --direct-port 0 --echo --keepalive-interval-ms 1000 --password-file "$work/password" \
  >"$work/server.log" 2>&1 &
server_pid=$!
sleep 0.5

up_until_interrupted() {
  local out=$work/up.out
  "$halvoro" up --channel memory --host 127.0.0.1 --port "$port" --mac 02:00:5E:10:00:01 --password-file "$work/password" >"$out" 2>&1 &
  local pid=$!
  wait_for_line "$out" "status: Connected (Direct)"
  kill -INT "$pid"
  wait "$pid"
  local code=$?
  [ "$code" -eq 0 ] && grep -qx "status: Connected (Direct)" "$out" && tail -n 1 "$out" | grep -qx "status: Disconnected" ||
    { echo "exit $code"; cat "$out"; return 1; }
  # The client waited for its own stop: the server has its disconnect signal.
  grep -q "disconnect signal from 127.0.0.1:4550" "$work/server.log" || { cat "$work/server.log"; return 1; }
  ! grep -q "correct horse" "$out"
}
check "up, then SIGINT: clean stop" up_until_interrupted

password_from_environment() {
  HALVORO_PASSWORD='correct horse' timeout 30 "$halvoro" up --channel memory --host 127.0.0.1 --port "$port" --mac 02:00:5E:10:00:01 \
    >"$work/env.out" 2>&1 &
  local pid=$!
  wait_for_line "$work/env.out" "status: Connected (Direct)"
  kill -TERM "$pid"
  wait "$pid"
}
check "up with HALVORO_PASSWORD, then SIGTERM" password_from_environment

no_password() {
  env -u HALVORO_PASSWORD "$halvoro" up --channel memory --host 127.0.0.1 --port "$port" --mac 02:00:5E:10:00:01 >"$work/np.out" 2>&1
  [ $? -eq 2 ] && grep -q "no password" "$work/np.out"
}
check "up without a password: exit 2" no_password

wrong_password() {
  printf 'wrong\n' >"$work/wrong"
  timeout 60 "$halvoro" up --once --channel memory --host 127.0.0.1 --port "$port" --mac 02:00:5E:10:00:01 --password-file "$work/wrong" \
    >"$work/wrong.out" 2>&1
  [ $? -eq 1 ] && tail -n 2 "$work/wrong.out" | grep -qx "status: Disconnected" &&
    tail -n 1 "$work/wrong.out" | grep -qx "halvoro: the tunnel did not come up: the server answered the registration but not the authentication (is the password right?)" ||
    { cat "$work/wrong.out"; return 1; }
}
check "up with a wrong password: exit 1" wrong_password

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
