#!/usr/bin/env bash
# The loss table: records/s and p50/p99 latency over QUIC streams, QUIC datagrams and wss.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
"$here/build/release/bench/faults/fault_bench"
