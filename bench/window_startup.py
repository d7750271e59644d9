#!/usr/bin/python3
"""Start-up time and memory of the window next to the floor of its toolkit.

    /usr/bin/python3 bench/window_startup.py [--runs N] [--settle SECONDS] [--page FILE]
                                             PROGRAM FLOOR

    e.g. /usr/bin/python3 bench/window_startup.py \\
             build/release/desktop/qv-rozaz build/release/bench/window_floor

PROGRAM is qv-rozaz, FLOOR is bench/window_floor.c built (a blank GtkApplication + WebKitGTK
window). Both print "page loaded" on standard error when their page has finished loading (the
program only with QV_TEST_LOAD_MARKER set, which this script does).
A third contender, "floor+page", is the floor loading the program's own front end as a plain
local file: what that page costs in the bare toolkit, without the program around it. FILE is by
default the copy the build serves, generated/ui/index.html in FLOOR's build folder: the source
folder's ui/index.html names scripts that only the build joins, so loaded from there the page
would run none of them. Its scripts find no program to call, so it is a guide to the page's
share, not an exact copy of the program's start.

Everything runs in a private X server (xvfb-run) and D-Bus session (dbus-run-session), each
contender with its own temporary HOME and XDG folders, kept across its runs as a user's are
between two starts. After one start of each that is not counted (it fills the file cache and
creates the programs' folders), they are started N times each, in turn (the order reverses
every round so that a drift of the machine hits all alike). For every start it measures:

- start-up: from just before the process is created to the "page loaded" line;
- CPU time: at that line, the user and system time used by the program and the processes
  descended from it then alive; on a busy machine it drifts far less than the start-up time;
- memory: SETTLE seconds after that line, the proportional set size (the "Pss:" of
  /proc/PID/smaps_rollup) summed over the program and every process descended from it, which
  are WebKit's web and network processes.

The PSS of shared library pages also falls when other programs on the machine map the same
libraries, which is why the contenders take turns and only the ratios compare well between runs.

It prints min/median/max of both figures for each contender, the median PSS of each kind of
process, the program over the floor in each round (min/median/max of those ratios), and the
ratios of the medians: the program over the floor, against the goal of at most 1.3, and the
program over the floor with the page. The exit code is 0 when every start was measured,
whatever the figures; 1 when a start failed.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

MARKER = b"page loaded"
INSIDE = "QV_WINDOW_BENCH_INSIDE"
GOAL = 1.3
# Generous: the first start of WebKit on a loaded machine.
LOAD_DEADLINE = 120
STOP_DEADLINE = 15


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program", help="the window program (qv-rozaz)")
    parser.add_argument("floor", help="the floor program (window_floor)")
    parser.add_argument("--runs", type=int, default=10, help="counted starts of each (10)")
    parser.add_argument("--settle", type=float, default=1.0,
                        help="seconds between the load and the memory reading (1.0)")
    parser.add_argument("--page", default=None,
                        help="the front end's page for the floor+page contender (the build's "
                             "served copy); '' leaves that contender out")
    options = parser.parse_args()
    if options.page is None:
        # FLOOR is BUILD/bench/window_floor; the build joins the page into BUILD/generated/ui.
        options.page = str(Path(options.floor).resolve().parent.parent / "generated" / "ui" /
                           "index.html")
    return options


# ---------------------------------------------------------------------------- outside


def run_outside(options):
    """Puts the measurement in its own X server and D-Bus session, then cleans up."""
    for path in (options.program, options.floor):
        if not os.access(path, os.X_OK):
            sys.exit(f"not an executable program: {path}")
    if options.page and not os.path.isfile(options.page):
        sys.exit(f"no such page: {options.page}")
    scratch = tempfile.mkdtemp(prefix="qv-window-bench-")
    try:
        environment = dict(os.environ, **{INSIDE: scratch})
        command = ["xvfb-run", "-a", "-s", "-screen 0 1400x900x24",
                   "dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(__file__),
                   "--runs", str(options.runs), "--settle", str(options.settle),
                   "--page", os.path.abspath(options.page) if options.page else "",
                   os.path.abspath(options.program), os.path.abspath(options.floor)]
        return subprocess.run(command, env=environment).returncode
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---------------------------------------------------------------------------- processes


def parent_of(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name may hold blanks and parentheses; the fields after it do not.
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[1])


def family_of(root):
    """The process and all its descendants alive now."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = parent_of(int(entry))
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    family, waiting = [], [root]
    while waiting:
        pid = waiting.pop()
        family.append(pid)
        waiting.extend(children.get(pid, []))
    return family


def pss_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass  # gone between the listing and the reading
    return 0


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def name_of(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return state[state.rindex(")") + 2] != "Z"


def stop(process, family):
    """Ends one start: the program first, then whatever of its family outlives it."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(STOP_DEADLINE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    end = time.monotonic() + STOP_DEADLINE
    others = [pid for pid in family if pid != process.pid]
    while any(alive(pid) for pid in others) and time.monotonic() < end:
        time.sleep(0.05)
    for pid in others:
        if alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# ---------------------------------------------------------------------------- one start


class Start:
    def __init__(self, seconds, cpu, pss, processes):
        self.seconds = seconds
        self.cpu = cpu
        self.pss = pss
        self.processes = processes


def start_once(command, environment, settle):
    loaded = threading.Event()
    moments = {}
    tail = []

    started = time.perf_counter()
    process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def read_errors():
        # Read to the end so that the program never blocks on a full pipe.
        for line in process.stderr:
            if not loaded.is_set() and line.strip() == MARKER:
                moments["loaded"] = time.perf_counter()
                loaded.set()
            else:
                tail.append(line.decode(errors="replace").rstrip())
                del tail[:-20]

    reader = threading.Thread(target=read_errors, daemon=True)
    reader.start()
    family = [process.pid]
    try:
        end = time.monotonic() + LOAD_DEADLINE
        while not loaded.wait(0.1):
            if process.poll() is not None or time.monotonic() > end:
                reader.join(STOP_DEADLINE)  # the last lines of a program that ended
                what = (f"ended with code {process.returncode}" if process.poll() is not None
                        else f"loaded no page within {LOAD_DEADLINE} s")
                print(f"{' '.join(command)} {what}; its last error lines:", *tail, sep="\n  ", flush=True)
                return None
        cpu = sum(cpu_seconds(pid) for pid in family_of(process.pid))
        time.sleep(settle)
        family = family_of(process.pid)
        processes = {}  # name: PSS in KiB, summed where WebKit runs several of one kind
        for pid in family:
            name = name_of(pid)
            processes[name] = processes.get(name, 0) + pss_kib(pid)
        return Start(moments["loaded"] - started, cpu, sum(processes.values()), processes)
    finally:
        stop(process, family_of(process.pid) if process.poll() is None else family)
        reader.join(STOP_DEADLINE)


# ---------------------------------------------------------------------------- inside


def private_environment(scratch, label):
    place = Path(scratch) / label
    folders = {"HOME": "home", "XDG_DATA_HOME": "data", "XDG_CONFIG_HOME": "config",
               "XDG_CACHE_HOME": "cache", "XDG_RUNTIME_DIR": "run"}
    environment = dict(os.environ)
    environment.pop(INSIDE, None)
    for variable, folder in folders.items():
        (place / folder).mkdir(parents=True, exist_ok=True)
        environment[variable] = str(place / folder)
    (place / "run").chmod(0o700)
    # No desktop keychain here: the device key, if anything asks for it, lives in a file.
    environment["QAVO_KEY_FILE"] = str(place / "device.key")
    environment["NO_AT_BRIDGE"] = "1"
    # The program prints its "page loaded" line only when asked.
    environment["QV_TEST_LOAD_MARKER"] = "1"
    environment["GDK_BACKEND"] = "x11"
    return environment


def summary(values):
    return min(values), statistics.median(values), max(values)


def run_inside(options):
    scratch = os.environ[INSIDE]
    programs = [("qv-rozaz", [options.program]), ("floor", [options.floor])]
    if options.page:
        programs.append(("floor+page", [options.floor, Path(options.page).as_uri()]))
    environments = {label: private_environment(scratch, label) for label, _ in programs}
    results = {label: [] for label, _ in programs}

    for label, command in programs:
        if start_once(command, environments[label], options.settle) is None:
            return 1
    for round_number in range(options.runs):
        order = programs if round_number % 2 == 0 else list(reversed(programs))
        for label, command in order:
            start = start_once(command, environments[label], options.settle)
            if start is None:
                return 1
            results[label].append(start)
        print(f"round {round_number + 1}/{options.runs}: " + ", ".join(
            f"{label} {results[label][-1].seconds * 1000:.0f} ms "
            f"(CPU {results[label][-1].cpu * 1000:.0f} ms) "
            f"{results[label][-1].pss / 1024:.1f} MiB" for label, _ in programs), flush=True)

    print(f"\n{options.runs} starts each, {options.settle:g} s settle before the memory reading")
    print(f"{'':12} {'start-up ms (min/median/max)':>30} {'PSS MiB (min/median/max)':>28} "
          f"{'CPU ms (min/median/max)':>24}")
    medians = {}
    for label, _ in programs:
        seconds = summary([start.seconds * 1000 for start in results[label]])
        pss = summary([start.pss / 1024 for start in results[label]])
        cpu = summary([start.cpu * 1000 for start in results[label]])
        medians[label] = (seconds[1], pss[1])
        print(f"{label:12} {'%.0f / %.0f / %.0f' % seconds:>30} "
              f"{'%.1f / %.1f / %.1f' % pss:>28} {'%.0f / %.0f / %.0f' % cpu:>24}")
    # Where the memory is: the median of each process, by its name, over the starts.
    for label, _ in programs:
        by_name = {}
        for start in results[label]:
            for name, kib in start.processes.items():
                by_name.setdefault(name, []).append(kib / 1024)
        print(f"{label} PSS by process (median MiB): " + ", ".join(
            f"{name} {statistics.median(values):.1f}" for name, values in sorted(by_name.items())))
    # The ratio of each round's pair, started one right after the other, drifts least with the
    # load of the machine.
    for what, figure in (("start-up", lambda start: start.seconds),
                         ("CPU time to the load", lambda start: start.cpu),
                         ("PSS", lambda start: start.pss)):
        pairs = [figure(ours) / figure(floor) for ours, floor in zip(results["qv-rozaz"], results["floor"])]
        print(f"{what} ratio qv-rozaz/floor per round (min/median/max): "
              f"{'%.2f / %.2f / %.2f' % summary(pairs)}")
    for index, what in ((0, "start-up"), (1, "PSS")):
        ratio = medians["qv-rozaz"][index] / medians["floor"][index]
        verdict = "within" if ratio <= GOAL else "over"
        line = f"{what} ratio qv-rozaz/floor: {ratio:.2f} ({verdict} the {GOAL}x goal)"
        if "floor+page" in medians:
            line += (f"; qv-rozaz/floor+page: "
                     f"{medians['qv-rozaz'][index] / medians['floor+page'][index]:.2f}")
        print(line)
    return 0


def main():
    options = arguments()
    if options.runs < 1:
        sys.exit("--runs must be at least 1")
    if os.environ.get(INSIDE):
        return run_inside(options)
    return run_outside(options)


if __name__ == "__main__":
    sys.exit(main())
