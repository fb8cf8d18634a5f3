#!/usr/bin/env bash
# Times the page's rendering in headless Chromium and prints the figures (not a pass/fail test).
# Needs the page tests' packages: scripts/setup runs `npm ci` in tests/page.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ ! -d "$root/tests/page/node_modules/playwright-core" ]; then
  echo "bench/page: playwright-core is missing; run scripts/setup first" >&2
  exit 1
fi
exec node "$here/render_bench.mjs" "$@"
