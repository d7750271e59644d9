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

failed=0
summary=()
for program in "$build"/fuzz/fuzz_*; do
    [[ -x "$program" ]] || continue
    name=$(basename "$program")
    seeds="$source_dir/tests/fuzz/corpus/$name"
    learned="$build/corpus/$name"
    log="$build/logs/$name.log"
    mkdir -p "$learned" "$seeds"
    echo "fuzz: $name for ${seconds}s"
    before=$(find "$build/crashes" -name "$name-*" | wc -l)
    "$program" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$name-" "$learned" "$seeds" >"$log" 2>&1
    status=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    if [[ -z "$runs" ]]; then
        runs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
    fi
    crashes=$(( $(find "$build/crashes" -name "$name-*" | wc -l) - before ))
    if [[ $status -ne 0 ]]; then
        failed=1
        [[ $crashes -eq 0 ]] && crashes="1 (exit $status, see $log)"
    fi
    summary+=("$(printf '%-24s runs %-10s crashes %s' "$name" "${runs:-?}" "$crashes")")
done

printf '%s\n' "${summary[@]}"
exit $failed
