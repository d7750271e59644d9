#!/usr/bin/python3
"""fs_read through the whole device session, side by side with cat and iconv of the same file.

    /usr/bin/python3 bench/fs_read_side_by_side.py [--runs N] [--mb SIZE] QV_DEVICE

    e.g. /usr/bin/python3 bench/fs_read_side_by_side.py build/release/qv-device

QV_DEVICE is tools/qv-device built; tests/peers/fake_service.py plays the service. Three files
of the same mixed text (mostly ASCII, one word in ten Chinese) are written to a temporary
device root: UTF-8, UTF-16LE with its mark (about twice the size) and GBK. Every round, for
each file in turn, the service sends one "tools/call" of fs_read (a page from the middle, so
the whole file is read, decoded and counted) and the device answers through the real session;
right after the answer, `cat FILE` and `iconv -f ENC -t UTF-8 FILE` run as whole processes with
their output thrown away. The device's figure is the service's own clock from sending the
request to receiving the answer; cat and iconv are timed from start to exit. So every ratio is
taken pair by pair, in the same round, on the same file in the page cache.

Then the request pump: "initialize" alone, and "initialize" sent right behind an fs_read of the
UTF-16 file (while the device decodes it), each round; the ratio is busy over idle.

Prints min/median/max of every figure and of every per-round ratio. The files are removed at
the end.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SERVICE = HERE.parent / "tests" / "peers" / "fake_service.py"
PYTHON = "/usr/bin/python3"


def make_text(size: int) -> str:
    """Lines of 20 to 140 characters of words, one word in ten Chinese."""
    ascii_words = ["the", "device", "reads", "files", "page", "by", "while", "offset", "limit",
                   "return", "value;", "if", "(x)", "{", "}", "for", "int", "std::string", "=", "+"]
    other_words = ["中文", "日本", "文件", "读取", "设备", "页面", "数据", "编码"]
    generator = random.Random(42)
    lines = []
    for _ in range(20000):
        target = 20 + generator.randrange(121)
        line = []
        length = 0
        while length < target:
            word = (other_words[generator.randrange(len(other_words))] if generator.randrange(10) == 0
                    else ascii_words[generator.randrange(len(ascii_words))])
            line.append(word)
            length += len(word) + 1
        lines.append(" ".join(line) + "\n")
    block = "".join(lines)
    return block * max(1, size // len(block.encode()))


class Device:
    """qv-device with its stdin open for messages, its output drained into a file."""

    def __init__(self, program, url, root, folder):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("QAVO_")}
        environment["QAVO_KEY_FILE"] = str(folder / "device.key")
        self.log = open(folder / "device.log", "wb")
        self.process = subprocess.Popen([program, "--url", url, "--root", str(root)],
                                        stdin=subprocess.PIPE, stdout=self.log,
                                        stderr=subprocess.STDOUT, env=environment)

    def say(self, text):
        message = json.dumps({"t": "echo", "text": text}) + "\n"
        self.process.stdin.write(message.encode())
        self.process.stdin.flush()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


class Record:
    """The service's record file, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.entries = []
        self.offset = 0

    def wait(self, match, timeout=600):
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            if self.path.exists():
                with open(self.path, "rb") as file:
                    file.seek(self.offset)
                    data = file.read()
                cut = data.rfind(b"\n") + 1
                self.offset += cut
                self.entries += [json.loads(line) for line in data[:cut].splitlines() if line]
            for entry in self.entries[seen:]:
                if match(entry):
                    return entry
            seen = len(self.entries)
            if time.monotonic() > deadline:
                raise TimeoutError("the device did not answer")
            time.sleep(0.002)


def answer_of(request_id):
    def match(entry):
        body = entry.get("json")
        return entry.get("plane") == 1 and isinstance(body, dict) and body.get("id") == request_id
    return match


def sent_of(request_id):
    return lambda entry: entry.get("event") == "sent" and entry.get("id") == request_id


def whole_run(argv):
    start = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def spread(values):
    return f"{min(values):9.4f} {statistics.median(values):9.4f} {max(values):9.4f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program", help="qv-device")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mb", type=int, default=100, help="size of the UTF-8 file in MB")
    args = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="qv-bench-fs-read-"))
    service = None
    device = None
    try:
        root = folder / "root"
        root.mkdir()
        text = make_text(args.mb * 1_000_000)
        files = [
            ("UTF-8", "utf8.txt", text.encode("utf-8"), "UTF-8"),
            ("UTF-16LE", "utf16le.txt", b"\xff\xfe" + text.encode("utf-16-le"), "UTF-16"),
            ("GBK", "gbk.txt", text.encode("gbk"), "GBK"),
        ]
        lines = text.count("\n")
        for _, name, data, _ in files:
            (root / name).write_bytes(data)
        del text

        # The script: each round waits for the driver's word, so cat and iconv run between the
        # device's calls and never beside them.
        steps = []
        request_id = 0
        plan = []
        for run in range(args.runs + 1):  # the first round warms up and is not counted
            for label, name, _, _ in files:
                request_id += 1
                steps.append({"wait_for": {"t": "echo", "text": f"go {request_id}"}, "timeout": None})
                steps.append({"request": {"id": request_id, "method": "tools/call", "params": {
                    "name": "fs_read", "arguments": {"path": name, "offset": lines // 2, "limit": 100}}}})
                plan.append((run, "read", label, request_id))
            request_id += 1
            steps.append({"wait_for": {"t": "echo", "text": f"go {request_id}"}, "timeout": None})
            steps.append({"request": {"id": request_id, "method": "initialize"}})
            plan.append((run, "idle", "initialize", request_id))
            request_id += 2
            steps.append({"wait_for": {"t": "echo", "text": f"go {request_id}"}, "timeout": None})
            steps.append({"request": {"id": request_id - 1, "method": "tools/call", "params": {
                "name": "fs_read", "arguments": {"path": "utf16le.txt", "offset": lines // 2, "limit": 100}}}})
            steps.append({"request": {"id": request_id, "method": "initialize"}})
            plan.append((run, "busy", "initialize", request_id))
        script = folder / "script.json"
        script.write_text(json.dumps({"after_login": steps}))
        record = Record(folder / "record.jsonl")
        service = subprocess.Popen([PYTHON, str(SERVICE), "serve", "--script", str(script),
                                    "--record", str(record.path)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        port = int(service.stdout.readline().split()[1])
        device = Device(args.program, f"ws://127.0.0.1:{port}", root, folder)
        record.wait(lambda entry: entry.get("event") == "welcome", timeout=60)

        figures = {}  # (label, what) -> [seconds per counted round]
        ratios = {}
        for run, kind, label, rid in plan:
            if kind == "busy":
                device.say(f"go {rid}")
                answer = record.wait(answer_of(rid))
                record.wait(answer_of(rid - 1))
            else:
                device.say(f"go {rid}")
                answer = record.wait(answer_of(rid))
            if "error" in answer["json"]:
                raise RuntimeError(f"request {rid} failed: {answer['json']['error']}")
            seconds = answer["at"] - record.wait(sent_of(rid))["at"]
            if kind == "read":
                path = str(root / dict((f[0], f[1]) for f in files)[label])
                encoding = dict((f[0], f[3]) for f in files)[label]
                cat = whole_run(["cat", path])
                iconv = whole_run(["iconv", "-f", encoding, "-t", "UTF-8", path])
                if run == 0:
                    continue
                for what, value in (("device fs_read", seconds), ("cat", cat), ("iconv", iconv)):
                    figures.setdefault((label, what), []).append(value)
                ratios.setdefault((label, "fs_read / cat"), []).append(seconds / cat)
                ratios.setdefault((label, "fs_read / iconv"), []).append(seconds / iconv)
            elif run > 0:
                figures.setdefault(("initialize", kind), []).append(seconds)
        idle = figures[("initialize", "idle")]
        busy = figures[("initialize", "busy")]
        ratios[("initialize", "during UTF-16 read / idle")] = [b / i for b, i in zip(busy, idle)]

        sizes = {label: len(data) for label, _, data, _ in files}
        print(f"fs_read through qv-device and the fake service, {args.runs} rounds "
              f"(page at line {lines // 2} of {lines})")
        print(f"{'file':10} {'figure (seconds)':28} {'min':>9} {'median':>9} {'max':>9}")
        for (label, what), values in figures.items():
            size = f" ({sizes[label] / 1e6:.0f} MB)" if label in sizes else ""
            print(f"{label:10} {what + size:28} {spread(values)}")
        print(f"\n{'file':10} {'ratio, pair by pair':28} {'min':>9} {'median':>9} {'max':>9}")
        for (label, what), values in ratios.items():
            print(f"{label:10} {what:28} {spread(values)}")
        return 0
    finally:
        if device:
            device.stop()
        if service:
            service.terminate()
            service.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
