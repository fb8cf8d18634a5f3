#!/usr/bin/env bash
# Whole-program figures of the viewer on a private desktop against the simulated relay:
#   - start to the first "depth-update" on screen (target <= 1.5 s): from starting the process to
#     the first screenshot that shows a ladder band; screenshots are taken back to back, so the
#     figure is late by at most one screenshot's time, which is printed beside it. Measured for the
#     relay over QUIC and for "quic-tunnel" (the simulated relay's tunnel to the gateway simulator,
#     with the key in the private keyring), after one uncounted start;
#   - resident memory of the native process after 1 minute of feed, and after 10 minutes when
#     QUILLON_BENCH_LONG=1 (growth target <= 5 MB); the web content processes are shown apart.
# Uses the Release tree (BUILD_DIR, default build/release, as scripts/bench builds it).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/release}
viewer=$build/app/quillon-gui
relay=$(find "$build/tests/support" -type f -name fake-relay -perm -u+x 2>/dev/null | head -n 1)
gateway=$(find "$build/tests/support" -type f -name fake_tws_gateway -perm -u+x 2>/dev/null | head -n 1)
[ -x "$viewer" ] || { echo "startup bench: $viewer is missing (bash scripts/build release)" >&2; exit 1; }
[ -n "$relay" ] || { echo "startup bench: fake-relay is missing (bash scripts/build release)" >&2; exit 1; }
[ -n "$gateway" ] || { echo "startup bench: fake_tws_gateway is missing (bash scripts/build release)" >&2; exit 1; }

if [ -z "${QUILLON_BENCH_ON_DESKTOP:-}" ]; then
  QUILLON_BENCH_ON_DESKTOP=1 exec bash "$here/tests/gui/with_desktop.sh" bash "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-startup-XXXXXX")
relay_pid= viewer_pid= gateway_pid= tunnel_pid=
cleanup() {
  for p in $viewer_pid $relay_pid $tunnel_pid $gateway_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The first "<name> <number>" line a simulator prints: its port.
port_of() {
  local name=$1 out=$2 port=
  for _ in $(seq 100); do
    port=$(sed -n "s/^$name \([0-9]\+\)\$/\1/p" "$out" | head -n 1)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  echo "startup bench: a simulator did not start" >&2
  return 1
}

"$relay" --simulate --quic-port 0 --symbol ABAT >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
port=$(port_of quic-port "$work/relay.out") || { cat "$work/relay.err" >&2; exit 1; }

# The tunnel's road: the gateway simulator (it runs while its standard input stays open) behind the
# simulated relay's tunnel, which lets only this key through.
mkfifo "$work/gateway.in"
"$gateway" --simulate <"$work/gateway.in" >"$work/gateway.out" 2>"$work/gateway.err" &
gateway_pid=$!
exec 3>"$work/gateway.in"
gateway_port=$(port_of listening "$work/gateway.out") || { cat "$work/gateway.err" >&2; exit 1; }
key="bench-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
"$relay" --quic-port 0 --tunnel-ibkr "$gateway_port" --tunnel-api-key "$key" >"$work/tunnel.out" 2>"$work/tunnel.err" &
tunnel_pid=$!
tunnel_port=$(port_of tunnel-port "$work/tunnel.out") || { cat "$work/tunnel.err" >&2; exit 1; }

# The first band colour of the ladder (price-color-0), looked for in the book area.
band='#2f9755'
shows_ladder() {
  import -silent -window root -depth 8 "ppm:$work/screen.ppm" 2>/dev/null || return 1
  [ "$(convert "$work/screen.ppm" -crop 520x330+0+110 +repage -fill black +opaque "$band" \
        -format '%[fx:maxima>0?1:0]' info:)" = 1 ]
}
now() { date +%s.%N; }

# Starts the viewer (its arguments after the label) with a settings folder of its own and prints
# the time to the first ladder on screen; the viewer keeps running, its pid in viewer_pid.
first_depth() {
  local label=$1 config=$2
  shift 2
  # Each run starts with caches of its own, as the first start in a fresh home does.
  local home="$work/home-$label"
  mkdir -p "$home/.cache" "$home/.local/share"
  start=$(now)
  HOME="$home" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
    XDG_CONFIG_HOME="$config" SSL_CERT_FILE="$build/test-ca/ca.pem" NO_COLOR=1 \
    "$viewer" "$@" >"$work/viewer-$label.out" 2>"$work/viewer.err" 3>&- &
  viewer_pid=$!
  local seen= before=
  for _ in $(seq 300); do
    before=$(now)
    if shows_ladder; then seen=$(now); break; fi
    kill -0 "$viewer_pid" 2>/dev/null || { cat "$work/viewer.err" >&2; echo "startup bench: the viewer ended" >&2; exit 1; }
  done
  [ -n "$seen" ] || { cat "$work/viewer-$label.out" >&2; echo "startup bench: no ladder within the time allowed ($label)" >&2; exit 1; }
  awk -v l="$label" -v s="$start" -v b="$before" -v e="$seen" \
    'BEGIN { printf "start to first depth-update on screen (%s): %.2f s (target <= 1.5 s; screenshot takes %.2f s)\n", l, e - s, e - b }'
}

# Stops the running viewer and waits until its ladder has left the screen.
stop_viewer() {
  kill "$viewer_pid" 2>/dev/null || true
  wait "$viewer_pid" 2>/dev/null || true
  viewer_pid=
  for _ in $(seq 100); do shows_ladder || break; sleep 0.1; done
}

# The first window of a desktop session also starts the session's accessibility bus, about two
# seconds on a busy machine that belong to neither mode and that a user's running desktop has
# long paid: one start, not counted, pays them.
mkdir -p "$work/warm-config"
first_depth warm-up "$work/warm-config" --quic-url "quic://127.0.0.1:$port" ABAT >/dev/null
stop_viewer

# The tunnel's settings file names the tunnel; the key waits in the private keyring.
mkdir -p "$work/tunnel-config/quillon-gui"
printf '{"protocol":"quic-tunnel","tunnel_quic_url":"quic://127.0.0.1:%s","tunnel_ibkr_host":"127.0.0.1:%s"}' \
  "$tunnel_port" "$gateway_port" >"$work/tunnel-config/quillon-gui/settings.json"
printf '%s' "$key" | secret-tool store --label="Quillon relay API key" service zenthra-quillon-gui username api-key
first_depth quic-tunnel "$work/tunnel-config" ABAT
stop_viewer
secret-tool clear service zenthra-quillon-gui username api-key || true

mkdir -p "$work/config"
first_depth quic "$work/config" --quic-url "quic://127.0.0.1:$port" ABAT

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
web_kb() {
  local total=0 p
  for p in $(pgrep -P "$viewer_pid" || true); do
    total=$((total + $(rss_kb "$p")))
  done
  echo "$total"
}
report() {
  awk -v t="$1" -v n="$2" -v w="$3" 'BEGIN { printf "after %s of feed: native RSS %.1f MB, web processes %.1f MB\n", t, n / 1024, w / 1024 }'
}

sleep_until() { local target=$1; while awk -v s="$start" -v t="$target" -v n="$(now)" 'BEGIN { exit !(n - s < t) }'; do sleep 1; done; }
sleep_until 60
one=$(rss_kb "$viewer_pid")
report "1 min" "$one" "$(web_kb)"
if [ "${QUILLON_BENCH_LONG:-}" = 1 ]; then
  sleep_until 600
  ten=$(rss_kb "$viewer_pid")
  report "10 min" "$ten" "$(web_kb)"
  awk -v a="$one" -v b="$ten" 'BEGIN { printf "native growth 1 -> 10 min: %+.1f MB (target <= 5 MB)\n", (b - a) / 1024 }'
else
  echo "(the 10-minute figure runs with QUILLON_BENCH_LONG=1)"
fi
