#!/usr/bin/python3
"""How long "initialize" takes while the device is busy, beside the floor of the same peer.

    /usr/bin/python3 bench/request_pump.py [--runs N] [--mb SIZE] [--slow N] QV_DEVICE WS_ECHO_FLOOR

    e.g. /usr/bin/python3 bench/request_pump.py build/release/qv-device build/release/bench/ws_echo_floor

tests/peers/fake_service.py plays the service for two connections at once: a bare Beast
WebSocket client that sends every frame straight back (ws_echo_floor, the floor of a round trip
through this peer) and qv-device with its real tools. Every round, one after the other:

  floor   the service sends an "initialize" request to the echo client, which returns it;
  idle    "initialize" to the device with nothing else running;
  slow    "initialize" while N (default 200) exec calls of `sleep` are in flight: the service
          sends them and one "initialize" behind them, waits for that answer (every slow call
          has been taken then), and times a second "initialize";
  decode  "initialize" sent right behind an fs_read of a large UTF-16 file (a page from the
          middle, so the whole file is read and decoded while "initialize" waits).

Each state is timed --per-round times in a row (the busy work is still running after the last),
a time being the service's own clock from sending a request to receiving its answer. A round's
figure is the median of its times (one late wake on a path through a Python peer and two
processes does not make the round), and its worst time is shown beside it. Prints min/median/max
over the rounds of every figure and of the per-round ratios of the medians (busy over idle, idle
over the floor); the first round warms up and is not counted. The goal: "initialize" while busy
within 2x its idle time.
"""
import argparse
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from fs_read_side_by_side import PYTHON, SERVICE, Device, Record, answer_of, make_text, sent_of, spread


class EchoFloor:
    """ws_echo_floor connected to the service, driven like Device: a line becomes a frame."""

    def __init__(self, program, port, folder):
        self.log = open(folder / "echo.log", "wb")
        self.process = subprocess.Popen([program, str(port)], stdin=subprocess.PIPE,
                                        stdout=self.log, stderr=subprocess.STDOUT)

    say = Device.say

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.log.close()


def exec_sleep(request_id, seconds):
    return {"id": request_id, "method": "tools/call",
            "params": {"name": "exec", "arguments": {"cmd": "sleep", "args": [str(seconds)]}}}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program", help="qv-device")
    parser.add_argument("floor", help="ws_echo_floor")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mb", type=int, default=100, help="size of the text in MB (UTF-16: twice)")
    parser.add_argument("--slow", type=int, default=200, help="exec calls in flight")
    parser.add_argument("--sleep", type=int, default=5, help="seconds each slow call lasts")
    parser.add_argument("--per-round", type=int, default=5, help="requests timed per state and round")
    args = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="qv-bench-pump-"))
    service = floor = device = None
    try:
        root = folder / "root"
        root.mkdir()
        text = make_text(args.mb * 1_000_000)
        lines = text.count("\n")
        (root / "utf16le.txt").write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))
        del text

        # Ids are unique across both connections: the record tells answers apart by id alone.
        floor_steps, device_steps, plan = [], [], []
        request_id = 0

        def next_id():
            nonlocal request_id
            request_id += 1
            return request_id

        def go(steps, word):
            steps.append({"wait_for": {"t": "echo", "text": word}, "timeout": None})

        def timed_initializes(steps, first_step=()):
            """--per-round "initialize" requests, each sent on its own word; the first one
            after `first_step`."""
            ids = []
            for index in range(args.per_round):
                rid = next_id()
                go(steps, f"go {rid}")
                if index == 0:
                    steps.extend(first_step)
                steps.append({"request": {"id": rid, "method": "initialize"}})
                ids.append(rid)
            return ids

        for run in range(args.runs + 1):
            plan.append((run, "floor", timed_initializes(floor_steps), []))
            plan.append((run, "idle", timed_initializes(device_steps), []))

            slow = [next_id() for _ in range(args.slow)]
            marker = next_id()
            go(device_steps, f"go {marker}")
            device_steps += [{"request": exec_sleep(i, args.sleep)} for i in slow]
            device_steps.append({"request": {"id": marker, "method": "initialize"}})
            plan.append((run, "taken", [marker], []))
            plan.append((run, "slow", timed_initializes(device_steps), slow))

            read = next_id()
            read_step = {"request": {"id": read, "method": "tools/call", "params": {
                "name": "fs_read", "arguments": {"path": "utf16le.txt", "offset": lines // 2, "limit": 100}}}}
            plan.append((run, "decode", timed_initializes(device_steps, [read_step]), [read]))

        script = folder / "script.json"
        script.write_text(json.dumps({"sessions": [{"login": "none", "after_login": floor_steps},
                                                   {"after_login": device_steps}]}))
        record = Record(folder / "record.jsonl")
        service = subprocess.Popen([PYTHON, str(SERVICE), "serve", "--script", str(script),
                                    "--record", str(record.path)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        port = int(service.stdout.readline().split()[1])
        # The floor connects first, so that it is the service's connection 0.
        floor = EchoFloor(args.floor, port, folder)
        record.wait(lambda entry: entry.get("event") == "welcome" and entry.get("conn") == 0, timeout=60)
        device = Device(args.program, f"ws://127.0.0.1:{port}", root, folder)
        record.wait(lambda entry: entry.get("event") == "welcome" and entry.get("conn") == 1, timeout=60)

        figures = {}
        late = 0
        for run, kind, ids, behind in plan:
            times = []
            for rid in ids:
                (floor if kind == "floor" else device).say(f"go {rid}")
                answer = record.wait(answer_of(rid))
                if "error" in answer["json"]:
                    raise RuntimeError(f"request {rid} failed: {answer['json']['error']}")
                times.append(answer["at"] - record.wait(sent_of(rid))["at"])
            # The slow calls and the read must still be running when the last answer comes.
            for other in behind:
                finished = record.wait(answer_of(other))
                if "error" in finished["json"]:
                    raise RuntimeError(f"request {other} failed: {finished['json']['error']}")
                late += finished["at"] < answer["at"]
            if run > 0 and kind != "taken":
                figures.setdefault(kind, []).append(statistics.median(times))
                figures.setdefault(kind + ", worst", []).append(max(times))

        ratios = {
            "idle / floor": [i / f for i, f in zip(figures["idle"], figures["floor"])],
            "slow / idle": [s / i for s, i in zip(figures["slow"], figures["idle"])],
            "decode / idle": [d / i for d, i in zip(figures["decode"], figures["idle"])],
        }
        size = (root / "utf16le.txt").stat().st_size
        print(f'"initialize" through the fake service, {args.runs} rounds of {args.per_round} a state: '
              f"floor = ws_echo_floor, slow = {args.slow} exec calls of sleep {args.sleep} in flight, "
              f"decode = fs_read of {size / 1e6:.0f} MB of UTF-16")
        print(f"{'round median (milliseconds)':28} {'min':>9} {'median':>9} {'max':>9}")
        for kind, values in figures.items():
            print(f"{kind:28} {spread([v * 1000 for v in values])}")
        print(f"\n{'ratio, round by round':28} {'min':>9} {'median':>9} {'max':>9}")
        for name, values in ratios.items():
            print(f"{name:28} {spread(values)}")
        if late:
            print(f"\nwarning: {late} slow calls or reads ended before the \"initialize\" timed "
                  "beside them; raise --sleep or --mb")
        return 0
    finally:
        for peer in (device, floor):
            if peer:
                peer.stop()
        if service:
            service.terminate()
            service.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
