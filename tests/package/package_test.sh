#!/usr/bin/env bash
# package_test.sh BUILD: packs BUILD's files into the .debs of each role (cpack; nothing is
# compiled, so the build must be complete), unpacks them into a temporary root and checks what a
# user gets: each file in its role's package, each package depending only on what its role needs,
# the files in their places, the programs' help from the unpacked files, the shipped example
# settings, a tunnel over loopback between the unpacked server and client (memory channel), the
# man pages; then lintian and systemd-analyze verify when installed. Exit 77 (skip) without the
# packing tools. Prints "N passed, N failed".
set -u
build=$1
password='correct horse battery staple'
work=$(mktemp -d)
server_pid=""
client_pid=""
cleanup() {
  for pid in $client_pid $server_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps.sh)"; exit 77; }
done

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

wait_for() {  # wait_for FILE PATTERN: up to 20 s for a line matching the extended pattern
  for _ in $(seq 1 200); do
    grep -qE "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}

if ! (cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAILED: cpack (is the build complete?)"
  exit 1
fi
declare -A deb
for package in halvoro halvoro-common halvoro-server halvoro-ui; do
  deb[$package]=$(ls "$work/deb/${package}_"*.deb 2>/dev/null) || { echo "FAILED: no package $package"; exit 1; }
done
root=$work/root
for package in "${!deb[@]}"; do
  dpkg-deb -x "${deb[$package]}" "$root"
done
# The unpacked programs run with a clean environment: no LD_LIBRARY_PATH, no package folder
# override; control sockets in the work folder, not in /run. Background programs are started as `env ... &` (env execs), never through a shell
# function, which would fork: their process id is the program's.
clean_env=(env -i PATH=/usr/bin:/bin XDG_DATA_HOME="$work/data" HALVORO_RUN_DIR="$work/run")
run() { "${clean_env[@]}" "$@"; }

stop_and_wait() {  # stop_and_wait PID: SIGINT, then up to 20 s for the exit; its exit code
  kill -INT "$1" 2>/dev/null
  for _ in $(seq 1 200); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && { echo "process $1 did not stop within 20 s"; kill -KILL "$1"; }
  wait "$1"
}

layout() {
  # Each package's files (without folders), as its role needs them.
  local missing=0 package file
  local -A files=(
    [halvoro-common]="usr/lib/halvoro/libhalvoro_platform.so usr/lib/halvoro/libhalvoro_foundation.so
      usr/lib/halvoro/libhalvoro_linuxnet.so"
    [halvoro]="usr/bin/halvoro usr/lib/halvoro/libVellicor.so usr/lib/halvoro/libhalvoro_reactnative.so
      usr/lib/halvoro/libhalvoro_demo.so usr/lib/systemd/system/halvoro@.service usr/share/man/man1/halvoro.1.gz
      usr/share/doc/halvoro/examples/client.conf"
    [halvoro-server]="usr/bin/halvoro-server usr/lib/systemd/system/halvoro-server.service
      usr/share/man/man1/halvoro-server.1.gz usr/share/doc/halvoro-server/examples/server.conf
      usr/share/doc/halvoro-server/examples/forward-policy.nft usr/share/doc/halvoro-server/examples/fleet-balancer.nft
      usr/lib/halvoro/halvoro-fleet-check"
    [halvoro-ui]="usr/lib/halvoro/libhalvoro_ui.so usr/share/lintian/overrides/halvoro-ui"
  )
  for package in "${!files[@]}"; do
    dpkg-deb -c "${deb[$package]}" | awk '!/\/$/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$work/has.$package"
    printf '%s\n' ${files[$package]} "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz" |
      sort >"$work/wants.$package"
    diff -u "$work/wants.$package" "$work/has.$package" >"$work/diff.$package" ||
      { echo "$package holds other files than its role's:"; cat "$work/diff.$package"; missing=1; }
  done
  return $missing
}
check "each package holds its role's files" layout

dependencies() {
  # Our own packages of exactly this version; the HTTP library only for the page; libsodium where
  # sealing happens.
  local ok=0 package depends
  for package in "${!deb[@]}"; do
    depends=$(dpkg-deb -f "${deb[$package]}" Depends)
    case $package in
      halvoro-ui) [[ $depends == *"halvoro (= "* && $depends == *libmicrohttpd* ]] || { echo "$package: $depends"; ok=1; } ;;
      halvoro-common) [[ $depends != *halvoro* ]] || { echo "$package: $depends"; ok=1; } ;;
      *) [[ $depends == *"halvoro-common (= "* && $depends == *libsodium* ]] || { echo "$package: $depends"; ok=1; } ;;
    esac
    if [ "$package" != halvoro-ui ] && grep -qE 'microhttpd|libgnutls' <<<"$depends"; then
      echo "$package depends on the page's HTTP stack: $depends"
      ok=1
    fi
  done
  return $ok
}
check "each package depends only on what its role needs" dependencies

maintainer_scripts() {
  # The settings folder from halvoro-common's postinst (root only), units stopped before removal.
  local scripts=$work/scripts
  mkdir -p "$scripts"
  dpkg-deb -e "${deb[halvoro-common]}" "$scripts/common" && grep -q 'install -d -m 0750 /etc/halvoro' "$scripts/common/postinst" &&
    dpkg-deb -e "${deb[halvoro]}" "$scripts/client" && grep -q "stop 'halvoro@\*.service'" "$scripts/client/prerm" &&
    dpkg-deb -e "${deb[halvoro-server]}" "$scripts/server" && grep -q 'stop halvoro-server.service' "$scripts/server/prerm" &&
    grep -q '^RestartPreventExitStatus=2' "$root/usr/lib/systemd/system/halvoro-server.service" &&
    grep -q '^RestartPreventExitStatus=2' "$root/usr/lib/systemd/system/halvoro@.service"
}
check "settings folder made, units stopped on removal and not restarted after a settings error" maintainer_scripts

libraries_from_the_package() {
  local out=$work/ldd.out
  run ldd "$root/usr/bin/halvoro" "$root/usr/bin/halvoro-server" "$root/usr/lib/halvoro/libVellicor.so" \
    "$root/usr/lib/halvoro/libhalvoro_ui.so" >"$out" 2>&1
  ! grep -q 'not found' "$out" && grep -q "libhalvoro_platform.so => $root/usr/lib/halvoro/" "$out" &&
    ! grep -q "$build" "$out" || { cat "$out"; return 1; }
}
check "libraries found beside the programs (RUNPATH), none from the build" libraries_from_the_package

server_libraries() {
  # The server runs on the Linux mechanisms alone: none of the platform stand-ins is loaded.
  local out=$work/ldd.server
  run ldd "$root/usr/bin/halvoro-server" >"$out" 2>&1
  grep -q "libhalvoro_linuxnet.so => $root/" "$out" && ! grep -q 'libhalvoro_platform' "$out" ||
    { cat "$out"; return 1; }
}
check "halvoro-server loads libhalvoro_linuxnet.so, not the platform stand-ins" server_libraries

help_texts() {
  run "$root/usr/bin/halvoro" --help >"$work/help1" 2>&1 && grep -q '^  up ' "$work/help1" &&
    run "$root/usr/bin/halvoro" up --help >"$work/help2" 2>&1 && grep -q -- '--config FILE' "$work/help2" &&
    run "$root/usr/bin/halvoro-server" --help >"$work/help3" 2>&1 && grep -q -- '--log-format' "$work/help3" ||
    { cat "$work"/help*; return 1; }
}
check "halvoro --help, halvoro up --help, halvoro-server --help" help_texts

man_pages() {
  local page
  page=$(zcat "$root/usr/share/man/man1/halvoro.1.gz")
  for command in up status down demo; do
    grep -q "^\\.SS \"halvoro $command\"" <<<"$page" || { echo "halvoro.1 lacks $command"; return 1; }
  done
  page=$(zcat "$root/usr/share/man/man1/halvoro-server.1.gz")
  grep -q 'log\\-format' <<<"$page" && grep -q '^\.SS "halvoro-server status"' <<<"$page" ||
    { echo "halvoro-server.1 lacks --log-format or status"; return 1; }
}
check "man pages hold every command's options" man_pages

settings_file_errors() {
  # Each bad settings file: exit 2 and one line naming the fault, never the password.
  printf 'host = "127.0.0.1"\npassword = "%s"\n' "$password" >"$work/bad.conf"
  run "$root/usr/bin/halvoro" up --config "$work/bad.conf" >"$work/bad.out" 2>&1
  [ $? -eq 2 ] && grep -q 'cannot hold the password' "$work/bad.out" && ! grep -qF "$password" "$work/bad.out" ||
    { cat "$work/bad.out"; return 1; }
  printf 'hots = "127.0.0.1"\n' >"$work/unknown.conf"
  run "$root/usr/bin/halvoro" up --config "$work/unknown.conf" >"$work/unknown.out" 2>&1
  [ $? -eq 2 ] && grep -q 'unknown key "hots"' "$work/unknown.out" || { cat "$work/unknown.out"; return 1; }
  # Readable by others and naming a password file: a warning, then the run goes on (here to the
  # missing --mac).
  printf 'host = "127.0.0.1"\nport = 4551\npassword-file = "%s"\n' "$work/password" >"$work/open.conf"
  chmod 644 "$work/open.conf"
  run "$root/usr/bin/halvoro" up --config "$work/open.conf" >"$work/open.out" 2>&1
  [ $? -eq 2 ] && grep -q "warning: the settings file $work/open.conf names a password file and can be read by other users" \
    "$work/open.out" && grep -q -- '--mac is required' "$work/open.out" || { cat "$work/open.out"; return 1; }
}

# A tunnel between the unpacked programs, each reading the shipped example settings with the
# command line overriding what must differ here (loopback, free ports, password file).
printf '%s\n' "$password" >"$work/password"
chmod 600 "$work/password"
client_examples=$root/usr/share/doc/halvoro/examples
server_examples=$root/usr/share/doc/halvoro-server/examples
"${clean_env[@]}" "$root/usr/bin/halvoro-server" --config "$server_examples/server.conf" --listen 127.0.0.1 --port 0 --direct-port 0 \
  --direct-address 127.0.0.1 --password-file "$work/password" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

tunnel() {
  wait_for "$work/server.out" '"event":"started"' || { cat "$work/server.out" "$work/server.err"; return 1; }
  local port
  port=$(sed -n 's/.*"message":"listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
  "${clean_env[@]}" "$root/usr/bin/halvoro" up --channel memory --config "$client_examples/client.conf" --host 127.0.0.1 --port "$port" \
    --password-file "$work/password" >"$work/client.out" 2>&1 &
  client_pid=$!
  wait_for "$work/client.out" '^status: Connected \(Direct\)$' || { cat "$work/client.out" "$work/server.out"; return 1; }
  # The client runs the package's libVellicor.so, found as the platform library's neighbour.
  grep -q "$root/usr/lib/halvoro/libVellicor.so" "/proc/$client_pid/maps" || { echo "libVellicor.so not from the package"; return 1; }
  stop_and_wait "$client_pid"
  local code=$?
  client_pid=""
  [ "$code" -eq 0 ] && tail -n 1 "$work/client.out" | grep -qx "status: Disconnected" || { echo "exit $code"; cat "$work/client.out"; return 1; }
  # The stopped client's disconnect signal ends its session: at once, or, right after its sealed
  # traffic, once the server's probe goes unanswered.
  wait_for "$work/server.out" '"event":"(disconnect_received|session_closed)"' || { cat "$work/server.out"; return 1; }
}
check "tunnel over loopback between the unpacked server and client" tunnel

# `halvoro ui` loads the page's module from beside the platform library and serves the page.
web_page() {
  "${clean_env[@]}" "$root/usr/bin/halvoro" ui >"$work/ui.out" 2>&1 &
  local ui_pid=$!
  wait_for "$work/ui.out" '^halvoro ui: open http://127\.0\.0\.1:[0-9]+/\?token=' || { stop_and_wait "$ui_pid"; cat "$work/ui.out"; return 1; }
  grep -q "$root/usr/lib/halvoro/libhalvoro_ui.so" "/proc/$ui_pid/maps" || { stop_and_wait "$ui_pid"; echo "libhalvoro_ui.so not from the package"; return 1; }
  stop_and_wait "$ui_pid" || { cat "$work/ui.out"; return 1; }
}
check "halvoro ui serves its page from the unpacked module" web_page
check "settings file errors and the permission warning" settings_file_errors

server_log_json() {
  # Every line of the server (example settings: log-format = "json") is one JSON object.
  grep -q '"event":"authenticated"' "$work/server.out" && ! grep -qv '^{"time":"[^"]*","level":"[a-z]*","event":"' "$work/server.out" ||
    { cat "$work/server.out"; return 1; }
}
check "server events as JSON lines" server_log_json

password_absent() {
  ! grep -qF "$password" "$work/server.out" "$work/server.err" "$work/client.out"
}
check "the password is in no output" password_absent

if command -v lintian >/dev/null; then
  lint() {
    # Lintian warns when run as root; its findings are what counts.
    lintian --fail-on error,warning "${deb[@]}" >"$work/lintian.out" 2>&1
    local code=$?
    grep -v 'running with root privileges' "$work/lintian.out"
    return $code
  }
  check "lintian: no errors or warnings" lint
else
  echo "lintian not installed: not run"
fi

if command -v systemd-analyze >/dev/null; then
  verify_units() {
    # Checked as installed, except that the programs are the unpacked ones.
    mkdir -p "$work/units"
    for unit in halvoro-server.service halvoro@.service; do
      sed "s|/usr/bin/|$root/usr/bin/|g" "$root/usr/lib/systemd/system/$unit" >"$work/units/$unit"
    done
    local man=yes
    command -v man >/dev/null || man=no
    MANPATH=$root/usr/share/man systemd-analyze --man=$man verify "$work/units/halvoro-server.service" \
      "$work/units/halvoro@.service"
  }
  check "systemd-analyze verify of both units" verify_units
else
  echo "systemd-analyze not installed: not run"
fi

stop_and_wait "$server_pid" >/dev/null
server_pid=""
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
