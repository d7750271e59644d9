#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a given time each, then prints one line per
# target: the inputs run and the crashes found (libFuzzer stops a target at its first crash
# and saves the input as build/fuzz/crashes/<target>-crash-<hash>).
#
#   tests/fuzz/run.sh build/fuzz 45
#
# Each target starts from its seeds in tests/fuzz/corpus/<target>/ and keeps what it learns in
# build/fuzz/corpus/<target>/, so a second run goes on from there.
set -uo pipefail

build=${1:-build/fuzz}
seconds=${2:-45}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$build/corpus" "$build/crashes" "$build/logs"

# One target: runs it, then writes its summary line (and "failed" when it did not end well).
fuzz_one() {
    local program=$1 name seeds learned log status runs crashes
    name=$(basename "$program")
    seeds="$source_dir/tests/fuzz/corpus/$name"
    learned="$build/corpus/$name"
    log="$build/logs/$name.log"
    mkdir -p "$learned" "$seeds"
    "$program" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$name-" "$learned" "$seeds" >"$log" 2>&1
    status=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    if [[ -z "$runs" ]]; then
        runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
    fi
    crashes=$(grep -c 'Test unit written to' "$log")
    if [[ $status -ne 0 ]]; then
        [[ $crashes -eq 0 ]] && crashes="1 (exit $status, see $log)"
        echo failed >"$build/logs/$name.failed"
    fi
    printf '%-24s runs %-10s crashes %s\n' "$name" "${runs:-?}" "$crashes" >"$build/logs/$name.summary"
}

# The targets run side by side, as many at once as there are processors (FUZZ_JOBS to change it).
jobs=${FUZZ_JOBS:-$(nproc)}
rm -f "$build/logs/"*.summary "$build/logs/"*.failed
running=0
for program in "$build"/fuzz/fuzz_*; do
    [[ -x "$program" ]] || continue
    echo "fuzz: $(basename "$program") for ${seconds}s"
    fuzz_one "$program" &
    running=$((running + 1))
    if (( running >= jobs )); then
        wait -n
        running=$((running - 1))
    fi
done
wait

cat "$build/logs/"*.summary
if compgen -G "$build/logs/*.failed" >/dev/null; then exit 1; fi
exit 0
