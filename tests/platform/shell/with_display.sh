#!/usr/bin/env bash
# Runs a command on a private X server and a private D-Bus session.
# Kept under this name for callers; the start-up itself is the shared desktop test bed.
exec bash "$(dirname "$0")/../../support/with_desktop.sh" --display -- "$@"
