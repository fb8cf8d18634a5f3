#!/usr/bin/env bash
# A busy tape in the real window: 10,000 prints a second for 60 s from a fake relay, over QUIC and
# over secure WebSocket, into the whole viewer on a private desktop (Xvfb). One line per run: prints
# sent and received by the page (and how many out of turn), the worst lateness of a print at the
# page and of the newest Time & Sales row (against the time the print was due), the resident memory
# of the viewer and of its web process at the start, at most and at the end; every 10 s a line on
# the way.
# Not a pass/fail test. Knobs: QUILLON_PRINTS_RATE, QUILLON_PRINTS_SECONDS, QUILLON_PRINTS_PROTOCOLS
# ("quic ws"). QUILLON_PRINTS_BEFORE=<another Release tree> runs that tree's viewer too, each
# protocol in turn on the same desktop, for figures before and after in one run.
# Uses the Release tree (BUILD_DIR, default build/release, as scripts/bench builds it).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build/release}
bench=$build/bench/prints/prints_bench
viewer=$build/tests/gui/quillon_gui_page_probe
[ -x "$bench" ] || { echo "bench/prints: $bench is missing (bash scripts/build release prints_bench)" >&2; exit 1; }
[ -x "$viewer" ] || { echo "bench/prints: $viewer is missing (bash scripts/build release quillon_gui_page_probe)" >&2; exit 1; }
before=${QUILLON_PRINTS_BEFORE:-}
if [ -n "$before" ] && [ ! -x "$before/tests/gui/quillon_gui_page_probe" ]; then
  echo "bench/prints: $before/tests/gui/quillon_gui_page_probe is missing" >&2
  exit 1
fi

if [ -z "${QUILLON_BENCH_ON_DESKTOP:-}" ]; then
  QUILLON_BENCH_ON_DESKTOP=1 exec bash "$here/tests/gui/with_desktop.sh" bash "$0" "$@"
fi

rate=${QUILLON_PRINTS_RATE:-10000}
seconds=${QUILLON_PRINTS_SECONDS:-60}
for protocol in ${QUILLON_PRINTS_PROTOCOLS:-quic ws}; do
  if [ -n "$before" ]; then
    "$bench" --viewer "$before/tests/gui/quillon_gui_page_probe" --protocol "$protocol" --rate "$rate" \
      --seconds "$seconds" --label before 2>/dev/null || echo "before $protocol: the run failed"
  fi
  "$bench" --viewer "$viewer" --protocol "$protocol" --rate "$rate" --seconds "$seconds" --label after \
    2>/dev/null || echo "after $protocol: the run failed"
done
