#!/usr/bin/env bash
# Runs a test binary on a private D-Bus session bus with a Secret Service of its own: a fresh
# gnome-keyring whose login collection is unlocked with a throw-away password. Nothing touches the
# user's own keyring.
set -euo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-keyring-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

exec dbus-run-session -- bash -c '
  set -euo pipefail
  printf "%s" "throw-away-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon registers its bus name on its own time; the tests must not race it.
  for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      exec "$@"
    fi
    sleep 0.1
  done
  echo "with_keyring: the Secret Service did not come up" >&2
  exit 1
' with_keyring "$@"
