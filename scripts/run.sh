#!/usr/bin/env bash
# The demo: builds the client and the stand-ins, starts three SOCKS node servers and the control-plane stand-in
# with the demo account and its sample subscription, puts the engine stand-in where the host
# looks for its engine, and starts the client. Ctrl-C stops all of it (closing the window only
# hides it, as the client always does).
#
#   bash scripts/run.sh             install what is missing, build in build/, run
#   bash scripts/run.sh --no-build  run what build/ already holds
#
# The client keeps its data where it always does (the user's folders); only the services'
# files live in a temporary folder. Without a D-Bus session (under xvfb-run, say) the demo
# runs in one of its own, so that GNOME's proxy settings can be saved (dconf).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=${KESTRAVA_BUILD_DIR:-build}
demo_data=tools/control-plane/demo-data.json
demo_email="demo@kestrava.test"
demo_password="kestrava-demo"

if [ "${1:-}" != "--no-build" ]; then
  echo "== dependencies"
  bash scripts/install-deps.sh
  echo "== build ($build/)"
  cmake -S . -B "$build" -G Ninja >/dev/null
  # Only what the demo runs; the tests and benchmarks are built by their own commands.
  cmake --build "$build" --target kestrava sing-box kestrava-socks-node kestrava-control-plane
fi

# The value at a path of keys in a JSON file.
json_value() {
  python3 -c 'import functools, json, sys
print(functools.reduce(lambda value, key: value[key], sys.argv[2:], json.load(open(sys.argv[1]))))' "$@"
}
# The control plane's port and the engine's listener come from product.json; the node
# servers are the SOCKS nodes of the demo account's subscription ("name host port" each).
demo_port=${KESTRAVA_DEMO_PORT:-$(json_value product.json demo control_plane_port)}
listener_host=$(json_value product.json listener host)
listener_port=$(json_value product.json listener port)
listener="$listener_host:$listener_port"
mapfile -t nodes < <(python3 -c 'import json, sys
for account in json.load(open(sys.argv[1]))["accounts"]:
    for outbound in account.get("subscription", {}).get("outbounds", []):
        if outbound["type"] == "socks":
            print(outbound["tag"], outbound["server"], outbound["server_port"])' "$demo_data")

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  exec dbus-run-session -- bash "$0" --no-build
fi

tools="$build/tools"
for exe in "$tools/socks-node/kestrava-socks-node" "$tools/control-plane/kestrava-control-plane" \
  "$tools/engine/sing-box"; do
  [ -x "$exe" ] || { echo "missing $exe: build first (bash scripts/run.sh)" >&2; exit 1; }
done

state=$(mktemp -d "${TMPDIR:-/tmp}/kestrava-demo.XXXXXX")
pids=()
client_pid=""

stop_all() {
  trap - EXIT INT TERM
  echo
  echo "== stopping the demo"
  # The client runs in a session of its own, together with the engine it started.
  [ -n "$client_pid" ] && kill -TERM -- "-$client_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$state"
  proxy_hint
}

# The client puts the system proxy back when it quits on the TERM above; point it out if the
# settings still name the engine's listener, which is gone now.
proxy_hint() {
  command -v gsettings >/dev/null || return 0
  local mode host port
  mode=$(gsettings get org.gnome.system.proxy mode 2>/dev/null) || return 0
  host=$(gsettings get org.gnome.system.proxy.http host 2>/dev/null) || return 0
  port=$(gsettings get org.gnome.system.proxy.http port 2>/dev/null) || return 0
  if [ "$mode" = "'manual'" ] && [ "$host" = "'$listener_host'" ] && [ "$port" = "$listener_port" ]; then
    echo "note: the system proxy still points at $listener. Switch it off in the client next"
    echo "      time, or now with: gsettings set org.gnome.system.proxy mode 'none'"
  fi
}

trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits for the first line of a service's standard output; fails if the service ended.
first_line() {
  local file=$1 pid=$2
  for _ in $(seq 200); do
    if [ -s "$file" ] && [ "$(wc -l <"$file")" -ge 1 ]; then head -n1 "$file"; return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# The engine's delay tests cannot reach their https address from here: they all go, through
# the node measured, to this loopback answerer instead. The client starts the engine, which
# inherits the variable from it.
echo "== test request answerer"
"$tools/socks-node/kestrava-socks-node" --listen 127.0.0.1:0 --answer-http \
  >"$state/answerer.out" 2>"$state/answerer.log" &
pids+=($!)
line=$(first_line "$state/answerer.out" $!) || { cat "$state/answerer.log" >&2; exit 1; }
export KESTRAVA_STANDIN_TEST_TARGET=${line#listening on }
echo "   $KESTRAVA_STANDIN_TEST_TARGET (KESTRAVA_STANDIN_TEST_TARGET)"

# Each node holds every connection back by its own delay, so their measurements differ.
node_delays=(20 60 150)
echo "== SOCKS node servers"
for i in "${!nodes[@]}"; do
  read -r name host port <<<"${nodes[$i]}"
  delay=${node_delays[$((i % ${#node_delays[@]}))]}
  port_free "$port" || { echo "port $port (node $name) is in use; stop what listens there" >&2; exit 1; }
  "$tools/socks-node/kestrava-socks-node" --listen "$host:$port" --name "$name" \
    --delay-ms "$delay" >"$state/$name.out" 2>>"$state/nodes.log" &
  pids+=($!)
  first_line "$state/$name.out" $! >/dev/null || { cat "$state/nodes.log" >&2; exit 1; }
  echo "   $name on $host:$port, $delay ms per connection"
done

echo "== control plane"
port_free "$demo_port" || demo_port=0
"$tools/control-plane/kestrava-control-plane" --data "$demo_data" \
  --port "$demo_port" >"$state/control-plane.out" 2>"$state/control-plane.log" &
pids+=($!)
line=$(first_line "$state/control-plane.out" $!) || { cat "$state/control-plane.log" >&2; exit 1; }
api_base=${line#listening on }

echo "== engine"
mkdir -p "$build/src-host/binaries"
cp -f "$tools/engine/sing-box" "$build/src-host/binaries/sing-box"
echo "   $build/src-host/binaries/sing-box ($("$build/src-host/binaries/sing-box" version))"

cat <<EOF

  Control plane:  $api_base
  E-mail:         $demo_email
  Password:       $demo_password

  Type these into the client's sign-in form. The engine listens on $listener once
  you connect; which node carries your traffic shows in $state/nodes.log
  (e.g. curl -x socks5h://$listener http://example.com/). Ctrl-C stops everything.

  The system proxy mode in this demo's session, from another terminal:
    DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS' gsettings get org.gnome.system.proxy mode

EOF

client="$build/src-host/kestrava"
if [ ! -x "$client" ]; then
  echo "The client ($client) is not built yet; the services keep running. Ctrl-C stops them."
elif [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  echo "No display (DISPLAY is unset or does not answer), so the client cannot open its window."
  echo "Run the demo under a virtual display instead:  xvfb-run -a bash scripts/run.sh"
  echo "The services keep running meanwhile. Ctrl-C stops them."
else
  echo "== client"
  setsid "$client" &
  client_pid=$!
  pids+=("$client_pid")
fi

# Until Ctrl-C, or until the client (or a service) ends.
wait -n "${pids[@]}" || true
