#!/usr/bin/python3
"""End-to-end tests of the real window, run by tests/e2e/run.sh inside a private X server and
D-Bus session. A bridge client (python3-websockets) reads bridge.json, connects and drives the
real page; xdotool looks at and closes the window; `import` keeps a screenshot.

  test_window.py PROGRAM ARTIFACT_FOLDER
"""
import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import websockets

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
DATA = Path(os.environ["XDG_DATA_HOME"]) / "com.qvrozaz.Rozaz"
DISCOVERY = DATA / "bridge.json"
TITLE = "QV Rozaz"
# Generous: a loaded two-core machine starting WebKit under the sanitizers.
DEADLINE = int(os.environ.get("QV_E2E_DEADLINE", "90"))

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait_until(predicate, seconds=DEADLINE, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def visible_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$"],
                           capture_output=True, text=True)
    return found.stdout.split()


def start_program():
    if DISCOVERY.exists():
        DISCOVERY.unlink()
    process = subprocess.Popen([PROGRAM])

    def discovered():
        try:
            info = json.loads(DISCOVERY.read_text())
        except (OSError, ValueError):
            return None
        return info if info.get("pid") == process.pid else None

    info = wait_until(discovered)
    if not info:
        process.kill()
        raise SystemExit("the program never wrote bridge.json")
    return process, info


class BridgeClient:
    def __init__(self, info):
        self.info = info
        self.next_id = 1
        self.events = []
        self.replies = {}

    async def __aenter__(self):
        self.socket = await websockets.connect(f"ws://127.0.0.1:{self.info['port']}/",
                                               max_size=None, open_timeout=DEADLINE)
        await self.socket.send(json.dumps({"t": "hello", "token": self.info["token"]}))
        self.hello = await self.receive_until(lambda m: m.get("t") == "hello")
        return self

    async def __aexit__(self, *exc):
        await self.socket.close()

    async def receive_until(self, predicate, seconds=DEADLINE):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                message = json.loads(await asyncio.wait_for(self.socket.recv(), left))
            except asyncio.TimeoutError:
                return None
            if message.get("t") == "event":
                self.events.append(message)
            elif message.get("t") == "reply":
                self.replies[message["id"]] = message
            if predicate(message):
                return message

    async def invoke(self, cmd, args=None, seconds=DEADLINE):
        request_id = self.next_id
        self.next_id += 1
        message = {"t": "invoke", "id": request_id, "cmd": cmd}
        if args is not None:
            message["args"] = args
        await self.socket.send(json.dumps(message))
        if request_id in self.replies:
            return self.replies.pop(request_id)
        reply = await self.receive_until(lambda m: m.get("t") == "reply" and m["id"] == request_id,
                                         seconds)
        self.replies.pop(request_id, None)
        return reply

    async def wait_for_page(self):
        # Until the page has loaded its scripts, __bridgeInvoke does not exist and a request
        # gets no answer; ask again until one comes.
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            reply = await self.invoke("__version", seconds=2)
            if reply and reply["ok"]:
                return reply
            if reply:
                await asyncio.sleep(0.5)  # the window is not created yet
        return None


async def first_run():
    process, info = start_program()
    check(len(info["token"]) == 64, "bridge.json holds a 64-digit token")
    check(oct(DISCOVERY.stat().st_mode & 0o777) == "0o600", "bridge.json is private (0600)")
    async with BridgeClient(info) as client:
        check(client.hello == {"state": [], "t": "hello", "version": "0.1.38"} or
              client.hello.get("version") == "0.1.38", "hello reply names version 0.1.38")
        version = await client.wait_for_page()
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / "early.png")], check=False)
        check(version == {"id": version and version["id"], "ok": True, "t": "reply",
                          "value": "0.1.38"}, f"__version answers 0.1.38 ({version})")
        running = await client.invoke("is_running", {})
        check(running and running["ok"] and running["value"] is False,
              f"is_running answers false ({running})")
        unknown = await client.invoke("x", {})
        check(unknown and not unknown["ok"] and unknown["value"] == "Command x not found",
              f"an unknown command rejects with 'Command x not found' ({unknown})")
        prefs = await client.invoke("__prefs")
        check(prefs and prefs["ok"] and isinstance(prefs["value"], dict), f"__prefs answers ({prefs})")

        windows = wait_until(visible_windows)
        check(bool(windows), "the main window is visible")
        time.sleep(2)  # let the page paint before the screenshot
        shot = ARTIFACTS / "window.png"
        subprocess.run(["import", "-window", "root", str(shot)], check=False)
        check(shot.exists() and shot.stat().st_size > 0, f"screenshot kept at {shot}")

        # A second launch hands over and ends; the window stays (or comes back) in front.
        second = subprocess.run([PROGRAM, "--some", "argument"], timeout=DEADLINE)
        check(second.returncode == 0, f"a second launch exits 0 ({second.returncode})")
        check(process.poll() is None, "the first copy keeps running")

        # Keep running on: closing hides the window and the program goes on.
        keep = await client.invoke("set_keep_running", {"on": True})
        check(keep and keep["ok"], f"set_keep_running on ({keep})")
        close_window()
        check(wait_until(lambda: not visible_windows()) or not visible_windows(),
              "closing with keep-running on hides the window")
        time.sleep(1)
        check(process.poll() is None, "the program is still alive with its window hidden")
        still = await client.invoke("is_running", {})
        check(still and still["ok"], "the hidden window still answers the bridge")

        second = subprocess.run([PROGRAM], timeout=DEADLINE)
        check(second.returncode == 0, "a second launch with the window hidden exits 0")
        check(bool(wait_until(visible_windows)), "a second launch shows the hidden window again")

        # Keep running off: closing ends the program with exit code 0.
        keep = await client.invoke("set_keep_running", {"on": False})
        check(keep and keep["ok"], "set_keep_running off")
    close_window()
    try:
        code = process.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        process.kill()
        code = "still running"
    check(code == 0, f"closing with keep-running off ends the program with 0 ({code})")
    return prefs["value"] if prefs and prefs["ok"] else None


def close_window():
    windows = visible_windows()
    if not windows:
        return
    # openbox closes the active window on Alt+F4, as a user would.
    subprocess.run(["xdotool", "windowactivate", "--sync", windows[0]], check=False, timeout=30)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], check=False, timeout=30)


async def second_run(prefs_before):
    process, info = start_program()
    async with BridgeClient(info) as client:
        await client.wait_for_page()
        prefs = await client.invoke("__prefs")
        check(prefs and prefs["ok"] and prefs["value"] == prefs_before and bool(prefs_before),
              f"local storage survives a restart ({prefs and prefs['value']})")
    close_window()
    try:
        process.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        process.kill()


def main():
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        prefs = asyncio.run(first_run())
        asyncio.run(second_run(prefs))
    finally:
        wm.terminate()
        wm.wait()
    if failures:
        print(f"{len(failures)} window test(s) failed", flush=True)
        return 1
    print("all window tests passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
