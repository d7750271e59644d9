#!/usr/bin/python3
"""Runs qv_bench with repetitions and prints min and median of every benchmark.

    /usr/bin/python3 bench/summary.py [--repetitions N] QV_BENCH [BENCHMARK ARGUMENTS...]

    e.g. /usr/bin/python3 bench/summary.py build/release/bench/qv_bench_json --benchmark_filter=read

Each benchmark is repeated N times (default 5; a benchmark that sets its own number of repeats
keeps it), the repetitions of all benchmarks interleaved in a random order, so that a drift of
the machine hits every contender alike. Google Benchmark's own report is printed as it runs;
the summary at the end gives, per benchmark, the min and the median of the repetitions for the
time of one iteration and for every counter it reports (ratios such as x_cat, peak memory).
Quote the median; the min shows the best the code can do on a quiet machine.
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from collections import OrderedDict


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("program")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    args = parser.parse_args()

    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        command = [args.program, f"--benchmark_repetitions={args.repetitions}",
                   "--benchmark_enable_random_interleaving=true",
                   f"--benchmark_out={out.name}", "--benchmark_out_format=json"] + args.rest
        finished = subprocess.run(command)
        try:
            report = json.load(open(out.name))
        except ValueError:
            print("no report from qv_bench", file=sys.stderr)
            return 1

    skip = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
            "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
            "time_unit", "aggregate_name", "aggregate_unit", "error_occurred", "error_message",
            "label"}
    runs = OrderedDict()
    for entry in report.get("benchmarks", []):
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        runs.setdefault(entry["run_name"], []).append(entry)

    print(f"\nSummary: min / median of the repetitions (time per iteration; counters as reported)")
    print(f"{'benchmark':60} {'n':>3} {'min':>12} {'median':>12}  unit")
    for name, entries in runs.items():
        times = [entry["real_time"] for entry in entries]
        unit = entries[0].get("time_unit", "ns")
        print(f"{name[:60]:60} {len(times):3} {min(times):12.4g} {statistics.median(times):12.4g}  {unit}")
        counters = [key for key, value in entries[0].items()
                    if key not in skip and isinstance(value, (int, float))]
        for counter in counters:
            values = [entry[counter] for entry in entries if counter in entry]
            print(f"{'  ' + counter:60} {len(values):3} {min(values):12.4g} {statistics.median(values):12.4g}")
    return finished.returncode


if __name__ == "__main__":
    sys.exit(main())
