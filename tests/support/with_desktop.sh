#!/usr/bin/env bash
# The desktop test bed: runs a command with private pieces of a desktop of its own, each started for
# this run alone and stopped after it. Nothing of the user's own desktop, bus or keyring is touched.
#   with_desktop.sh [--display] [--keyring] [--home] [--] command [args...]
#     --display  an X server (Xvfb) on a display number it picks itself among the free ones
#     --keyring  a Secret Service: a fresh gnome-keyring whose login collection is unlocked with a
#                throw-away password
#     --home     a temporary HOME with its XDG data and cache folders
# Every run has a private D-Bus session bus and its own XDG_RUNTIME_DIR. The command's exit status
# is the script's.
set -euo pipefail

display=0 keyring=0 home=0
while [ $# -gt 0 ]; do
  case "$1" in
    --display) display=1 ;;
    --keyring) keyring=1 ;;
    --home) home=1 ;;
    --) shift; break ;;
    -*) echo "with_desktop: unknown option '$1'" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "with_desktop: no command to run" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-desktop-XXXXXX")
xpid=
cleanup() {
  if [ -n "$xpid" ]; then kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The tests' own scratch folders (named after the tests) go here, not in a /tmp that the runs of
# two checkouts at the same time would share.
export TEST_TMPDIR="$work/tmp"
mkdir -p "$TEST_TMPDIR"
if [ "$home" = 1 ]; then
  export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
else
  # The keyring keeps its collections here; never in the user's own data folder.
  export XDG_DATA_HOME="$work/data"
  mkdir -p "$XDG_DATA_HOME"
fi

# Bounded waits for the pieces to come up: generous, since a busy machine can take seconds.
if [ "$display" = 1 ]; then
  # Larger than the largest window a test opens (1400 x 900), which must be on screen to be drawn.
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xpid=$!
  for _ in $(seq 600); do
    [ -s "$work/display" ] && break
    kill -0 "$xpid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.05
  done
  [ -s "$work/display" ] || { echo "with_desktop: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$work/display")"
else
  unset DISPLAY
fi
unset WAYLAND_DISPLAY

rc=0
QUILLON_DESKTOP_KEYRING=$keyring dbus-run-session -- bash -c '
  set -euo pipefail
  if [ "$QUILLON_DESKTOP_KEYRING" = 1 ]; then
    # In the foreground of a child of ours, so that it is stopped with the run, not left behind.
    printf "%s" "throw-away-test-password" |
      gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    kpid=$!
    trap "kill $kpid 2>/dev/null || true; wait $kpid 2>/dev/null || true" EXIT
    # The daemon registers its bus name on its own time; the tests must not race it.
    up=0
    for _ in $(seq 300); do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
           org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
        up=1
        break
      fi
      kill -0 "$kpid" 2>/dev/null || break
      sleep 0.1
    done
    [ "$up" = 1 ] || { echo "with_desktop: the Secret Service did not come up" >&2; exit 1; }
  fi
  unset QUILLON_DESKTOP_KEYRING
  rc=0
  "$@" || rc=$?
  exit "$rc"
' with_desktop "$@" || rc=$?
exit "$rc"
