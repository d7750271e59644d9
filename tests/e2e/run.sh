#!/usr/bin/env bash
# Runs the window tests against a real window: a private X server (xvfb-run), a private D-Bus
# session and openbox as the window manager, with HOME and the XDG folders in a temporary place
# so nothing of the user's own desktop is touched.
#
#   tests/e2e/run.sh PROGRAM [ARTIFACT_FOLDER]
set -euo pipefail

program=$(realpath "$1")
artifacts=$(realpath -m "${2:-build/e2e-artifacts}")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$artifacts"

scratch=$(mktemp -d /tmp/qv-e2e-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"
chmod 700 "$scratch/run"

export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
# The program may be the sanitizer build: GTK and WebKit keep caches until exit on purpose.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

exec xvfb-run -a -s "-screen 0 1400x900x24" \
    dbus-run-session -- /usr/bin/python3 "$here/test_window.py" "$program" "$artifacts"
