#!/usr/bin/env bash
# A long run of the viewer on a private desktop against the simulated relay over QUIC (depth rows,
# trades and volume on datagrams, the larger records on one-way streams). Once a minute it prints the
# viewer's native resident memory, its CPU time in that minute (the work it does for a feed that
# moves at a fixed pace, so a flat figure means a flat rate), the web content processes apart, and
# where the viewer's anonymous memory lies: glibc's main heap, its per-thread arenas (the runtime's
# workers allocate there), every other anonymous mapping (WebKit's own allocator, stacks) and the
# anonymous pages of mapped files (relocations, data). At the end the growth of the anonymous part
# per minute from the end of the first minute on (target <= 10 kB/min), over the second half of
# the run alone (memory that levels off shows there), and each region's share of the growth.
#   QUILLON_BENCH_LONG=1 bash bench/soak/run.sh      (30 minutes; QUILLON_SOAK_MINUTES=N for another length)
# QUILLON_SOAK_PROTOCOL=ws runs the same feed over secure WebSocket instead.
# The viewer inherits the environment, so glibc's own settings reach it: MALLOC_ARENA_MAX=1 (one
# arena for every thread) or GLIBC_TUNABLES=glibc.malloc.tcache_count=0 (no per-thread cache) tell
# the allocator's per-thread caches filling up, which levels off, from memory the program keeps.
# scripts/bench runs every bench/*/run.sh; without either variable this one only says how to run it.
# Uses the Release tree (BUILD_DIR, default build/release, as scripts/bench builds it).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${QUILLON_BENCH_LONG:-}" != 1 ] && [ -z "${QUILLON_SOAK_MINUTES:-}" ]; then
  echo "(the 30-minute soak runs with QUILLON_BENCH_LONG=1 bash bench/soak/run.sh)"
  exit 0
fi
minutes=${QUILLON_SOAK_MINUTES:-30}
protocol=${QUILLON_SOAK_PROTOCOL:-quic}
case "$protocol" in quic | ws) ;; *) echo "soak: QUILLON_SOAK_PROTOCOL must be quic or ws" >&2; exit 2 ;; esac
case "$minutes" in '' | *[!0-9]* | 0 | 1) echo "soak: QUILLON_SOAK_MINUTES must be a whole number above 1" >&2; exit 2 ;; esac
build=${BUILD_DIR:-$here/build/release}
viewer=$build/app/quillon-gui
relay=$(find "$build/tests/support" -type f -name fake-relay -perm -u+x 2>/dev/null | head -n 1)
[ -x "$viewer" ] || { echo "soak: $viewer is missing (bash scripts/build release)" >&2; exit 1; }
[ -n "$relay" ] || { echo "soak: fake-relay is missing (bash scripts/build release)" >&2; exit 1; }

if [ -z "${QUILLON_BENCH_ON_DESKTOP:-}" ]; then
  QUILLON_BENCH_ON_DESKTOP=1 exec bash "$here/tests/gui/with_desktop.sh" bash "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-soak-XXXXXX")
relay_pid= viewer_pid=
cleanup() {
  for p in $viewer_pid $relay_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

relay_args=(--simulate --quic-port 0 --symbol ABAT)
[ "$protocol" = ws ] && relay_args+=(--ws-port 0 --ca-dir "$build/test-ca")
"$relay" "${relay_args[@]}" >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n "s/^$protocol-port \([0-9]\+\)$/\1/p" "$work/relay.out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/relay.err" >&2; echo "soak: the simulator did not start" >&2; exit 1; }
if [ "$protocol" = ws ]; then
  feed=(--protocol ws --remote "wss://127.0.0.1:$port/")
  subscribed_line="L2 WS connected, subscribed to ABAT"
else
  feed=(--quic-url "quic://127.0.0.1:$port")
  subscribed_line="QUIC: authenticated and subscribed to ABAT"
fi

mkdir -p "$work/config"
XDG_CONFIG_HOME="$work/config" SSL_CERT_FILE="$build/test-ca/ca.pem" NO_COLOR=1 \
  "$viewer" "${feed[@]}" ABAT >"$work/viewer.out" 2>"$work/viewer.err" &
viewer_pid=$!
start=$(date +%s)

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
anon_kb() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
web_kb() {
  local total=0 p
  for p in $(pgrep -P "$viewer_pid" || true); do total=$((total + $(rss_kb "$p"))); done
  echo "$total"
}
# Anonymous kB by region: "heap arenas other files". A per-thread arena is a heap that glibc maps
# at a 64 MiB boundary; the main heap is the one named [heap].
regions_kb() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {
         split($1, r, "-"); name = NF >= 6 ? $6 : ""
         region = name == "[heap]" ? "heap" : name ~ /^\[/ ? "other" : name != "" ? "files" : \
                  substr(r[1], length(r[1]) - 6) ~ /^[048c]000000$/ ? "arenas" : "other"
         next
       }
       /^Anonymous:/ { kb[region] += $2 }
       END { printf "%d %d %d %d\n", kb["heap"], kb["arenas"], kb["other"], kb["files"] }' \
    "/proc/$1/smaps" 2>/dev/null || echo "0 0 0 0"
}
# utime + stime of the process, in clock ticks (fields 14 and 15, counted after the name's ")").
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
hz=$(getconf CLK_TCK)

last_cpu=$(cpu_ticks "$viewer_pid")
printf '%6s %12s %12s %14s %16s %10s %10s %10s %10s\n' minute "native kB" "anon kB" "CPU s/minute" "web procs kB" \
  "heap" "arenas" "other" "files"
for m in $(seq 1 "$minutes"); do
  while [ $(($(date +%s) - start)) -lt $((m * 60)) ]; do
    kill -0 "$viewer_pid" 2>/dev/null || { cat "$work/viewer.err" >&2; echo "soak: the viewer ended" >&2; exit 1; }
    sleep 1
  done
  rss=$(rss_kb "$viewer_pid")
  anon=$(anon_kb "$viewer_pid")
  cpu=$(cpu_ticks "$viewer_pid")
  regions=$(regions_kb "$viewer_pid")
  awk -v m="$m" -v r="$rss" -v a="$anon" -v c=$((cpu - last_cpu)) -v hz="$hz" -v w="$(web_kb)" -v g="$regions" \
    'BEGIN { split(g, k, " "); printf "%6d %12d %12d %14.2f %16d %10d %10d %10d %10d\n", m, r, a, c / hz, w, k[1], k[2], k[3], k[4] }'
  last_cpu=$cpu
  echo "$m $anon $regions" >>"$work/rss"
done
# The feed must have run the whole time: one subscription, no reconnect.
log() { cat "$work/viewer.out" "$work/viewer.err"; }
subscribed=$(log | grep -c "$subscribed_line" || true)
reconnects=$(log | grep -c "reconnecting in" || true)
echo "viewer log: $subscribed subscription(s), $reconnects reconnect(s)"
[ "$subscribed" -ge 1 ] || { cat "$work/viewer.err" >&2; echo "soak: the viewer never subscribed" >&2; exit 1; }
# End to end, and the least-squares slope over every minute, which one late sample moves less; then
# the slope over the second half alone, and what each region added from the first minute to the last.
awk 'function slope(from, to,   i, n, sx, sy, sxx, sxy) {
       for (i = from; i <= to; ++i) { n++; sx += m[i]; sy += r[i]; sxx += m[i] * m[i]; sxy += m[i] * r[i] }
       return (n * sxy - sx * sy) / (n * sxx - sx * sx)
     }
  { m[NR] = $1; r[NR] = $2; heap[NR] = $3; arenas[NR] = $4; other[NR] = $5; files[NR] = $6 }
  END {
    n = NR
    half = int((n + 1) / 2)
    printf "native anonymous memory, minute %d -> %d: %+d kB, %+.1f kB/min; fitted slope %+.1f kB/min (target <= 10 kB/min)\n",
      m[1], m[n], r[n] - r[1], (r[n] - r[1]) / (m[n] - m[1]), slope(1, n)
    if (n - half >= 1)
      printf "second half, minute %d -> %d: %+d kB, %+.1f kB/min; fitted slope %+.1f kB/min\n", m[half], m[n],
        r[n] - r[half], (r[n] - r[half]) / (m[n] - m[half]), slope(half, n)
    printf "growth by region, minute %d -> %d: heap %+d kB, arenas %+d kB, other %+d kB, files %+d kB\n",
      m[1], m[n], heap[n] - heap[1], arenas[n] - arenas[1], other[n] - other[1], files[n] - files[1]
  }' "$work/rss"
