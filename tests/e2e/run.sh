#!/usr/bin/env bash
# Runs the window tests against a real window: a private X server (xvfb-run), a private D-Bus
# session and openbox as the window manager, with HOME and the XDG folders in a temporary place
# so nothing of the user's own desktop is touched.
#
#   tests/e2e/run.sh PROGRAM [ARTIFACT_FOLDER]
#
# Every test_NAME.py here runs as  test_NAME.py PROGRAM ARTIFACT_FOLDER, each with its own X
# server, D-Bus session and empty HOME, and exits 0 when all its checks passed. Up to
# E2E_JOBS of them (half the processors by default: each drives a window and a web process)
# run side by side; each one's output is printed whole when it ends. All run even when one
# fails; the exit code says whether any did.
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

jobs=${E2E_JOBS:-$(( $(nproc) / 2 ))}
(( jobs >= 1 )) || jobs=1

# One test program in its own HOME; its output goes to a log, its exit code to a file.
run_one() {
    local test=$1 number=$2 name place
    name=$(basename "$test" .py)
    place="$scratch/$name"
    mkdir -p "$place/home" "$place/data" "$place/config" "$place/cache" "$place/run"
    chmod 700 "$place/run"
    # xvfb-run -a looks for a free display from -n on; starting each program's search ten
    # numbers apart keeps two programs started together from picking the same one.
    local code=0
    HOME="$place/home" XDG_DATA_HOME="$place/data" XDG_CONFIG_HOME="$place/config" \
    XDG_CACHE_HOME="$place/cache" XDG_RUNTIME_DIR="$place/run" \
        xvfb-run -a -n $((100 + number * 10)) -s "-screen 0 1400x900x24" \
        dbus-run-session -- /usr/bin/python3 "$test" "$program" "$artifacts" \
        >"$scratch/$name.log" 2>&1 || code=$?
    echo "$code" >"$scratch/$name.code"
}

tests=("$here"/test_*.py)
running=0
for i in "${!tests[@]}"; do
    if (( running >= jobs )); then
        wait -n || true
        running=$((running - 1))
    fi
    run_one "${tests[$i]}" "$i" &
    running=$((running + 1))
done
wait || true

status=0
for test in "${tests[@]}"; do
    name=$(basename "$test" .py)
    echo "== $name"
    cat "$scratch/$name.log"
    code=$(cat "$scratch/$name.code" 2>/dev/null || echo 1)
    if [[ $code != 0 ]]; then
        echo "== $name FAILED (exit $code)"
        status=1
    fi
done
exit $status
