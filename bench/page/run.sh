#!/usr/bin/env bash
# Times the page's rendering and prints the figures (not a pass/fail test): in headless Chromium
# (render_bench.mjs), and in WebKitGTK, the product's engine, in the real window on a private X
# server (webkit/, built in the Release tree as page_webkit_bench).
# Needs the page tests' packages: scripts/setup runs `npm ci` in tests/page.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ ! -d "$root/tests/page/node_modules/playwright-core" ]; then
  echo "bench/page: playwright-core is missing; run scripts/setup first" >&2
  exit 1
fi
echo "Chromium (headless):"
node "$here/render_bench.mjs" "$@"

webkit=${BUILD_DIR:-$root/build/release}/bench/page/page_webkit_bench
if [ ! -x "$webkit" ]; then
  echo "bench/page: $webkit is missing (bash scripts/build release page_webkit_bench)" >&2
  exit 1
fi
# The accessibility bus is not needed and only adds start-up noise.
bash "$root/tests/gui/with_desktop.sh" env WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 "$webkit" 2>/dev/null
