#!/usr/bin/env bash
# Runs a command on a private X server, D-Bus session, unlocked throw-away keyring and temporary HOME.
# Kept under this name for callers; the start-up itself is the shared desktop test bed.
exec bash "$(dirname "$0")/../support/with_desktop.sh" --display --keyring --home -- "$@"
