#!/usr/bin/env bash
# Runs the window tests against a real window: a private X server (xvfb-run), a private D-Bus
# session and openbox as the window manager, with HOME and the XDG folders in a temporary place
# so nothing of the user's own desktop is touched.
#
#   tests/e2e/run.sh PROGRAM [ARTIFACT_FOLDER]
#
# Every test_NAME.py here runs in turn as  test_NAME.py PROGRAM ARTIFACT_FOLDER, each with its
# own X server, D-Bus session and empty HOME, and exits 0 when all its checks passed. All run
# even when one fails; the exit code says whether any did.
set -euo pipefail

program=$(realpath "$1")
artifacts=$(realpath -m "${2:-build/e2e-artifacts}")
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$artifacts"

scratch=$(mktemp -d /tmp/qv-e2e-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The program may be the sanitizer build: GTK and WebKit keep caches until exit on purpose.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

status=0
for test in "$here"/test_*.py; do
    name=$(basename "$test" .py)
    place="$scratch/$name"
    mkdir -p "$place/home" "$place/data" "$place/config" "$place/cache" "$place/run"
    chmod 700 "$place/run"
    echo "== $name"
    HOME="$place/home" XDG_DATA_HOME="$place/data" XDG_CONFIG_HOME="$place/config" \
    XDG_CACHE_HOME="$place/cache" XDG_RUNTIME_DIR="$place/run" \
        xvfb-run -a -s "-screen 0 1400x900x24" \
        dbus-run-session -- /usr/bin/python3 "$test" "$program" "$artifacts" || status=1
done
exit $status
