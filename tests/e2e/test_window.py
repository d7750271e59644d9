#!/usr/bin/python3
"""End-to-end tests of the real window, run by tests/e2e/run.sh inside a private X server and
D-Bus session. A bridge client (python3-websockets) reads bridge.json, connects and drives the
real page; xdotool looks at and closes the window; `import` keeps a screenshot.

  test_window.py PROGRAM ARTIFACT_FOLDER
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from e2e_support import (DEADLINE, DISCOVERY, BridgeClient, check, close_window, json_lines, run_under_window_manager,
                         screenshot, settle, start_program, visible_windows, wait_until, xdotool)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
FAKE_SERVICE = Path(__file__).resolve().parent.parent / "peers" / "fake_service.py"
DRAG_SOURCE = Path(__file__).resolve().parent / "drag_source.py"

async def first_run():
    process, info = start_program(PROGRAM)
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
        await settle(client)
        screenshot("window.png")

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


async def second_run(prefs_before):
    process, info = start_program(PROGRAM)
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


def start_fake_service(folder):
    """The stand-in cloud service on a free loopback port: (process, port, record file)."""
    script = folder / "script.json"
    script.write_text(json.dumps({"login": "accept", "end": "hold"}))
    record = folder / "record.jsonl"
    service = subprocess.Popen(["/usr/bin/python3", str(FAKE_SERVICE), "serve", "--script", str(script),
                                "--record", str(record)], stdout=subprocess.PIPE, text=True)
    line = service.stdout.readline().split()
    if len(line) != 2 or line[0] != "ready":
        service.kill()
        raise SystemExit(f"the fake service did not start ({line})")
    return service, int(line[1]), record


def recorded(record):
    return json_lines(record)


def statuses(client):
    return [event["payload"] for event in client.events if event.get("name") == "qavo-status"]


async def session_run():
    with tempfile.TemporaryDirectory(prefix="qv-e2e-session-") as scratch:
        folder = Path(scratch)
        service, port, record = start_fake_service(folder)
        # No keychain in this D-Bus session: the device key lives in a file.
        process, info = start_program(PROGRAM, {"QAVO_KEY_FILE": str(folder / "device.key")})
        try:
            async with BridgeClient(info) as client:
                await client.wait_for_page()
                root = folder / "root"
                mark = len(client.events)
                started = await client.invoke("start", {"url": f"ws://127.0.0.1:{port}", "invite": "",
                                                        "root": str(root), "pin": ""})
                check(started and started["ok"] and started["value"] is None,
                      f"start through the bridge answers null ({started})")
                await client.event_since(mark, "qavo-status", lambda payload: payload == "online")
                check(statuses(client)[:2] == ["connecting", "online"],
                      f"qavo-status events reach the client: connecting, then online ({statuses(client)})")
                check(any(entry.get("event") == "welcome" for entry in recorded(record)),
                      "the service logged the device in")
                check(root.is_dir(), "start made the device root")
                running = await client.invoke("is_running", {})
                check(running and running["ok"] and running["value"] is True,
                      f"is_running answers true while connected ({running})")
                again = await client.invoke("start", {"url": f"ws://127.0.0.1:{port}", "invite": "",
                                                      "root": str(root), "pin": ""})
                check(again and not again["ok"] and again["value"] == "already running — stop first",
                      f"a second start is refused while running ({again})")

                mark = len(client.events)
                stopped = await client.invoke("stop", {})
                check(stopped and stopped["ok"] and stopped["value"] is None, f"stop answers null ({stopped})")
                await client.event_since(mark, "qavo-status", lambda payload: payload == "stopped")
                check(statuses(client) == ["connecting", "online", "stopped"],
                      f"stop ends with qavo-status stopped ({statuses(client)})")
                check(wait_until(lambda: any(entry.get("event") == "closed" for entry in recorded(record))),
                      "the service saw the connection close")
                running = await client.invoke("is_running", {})
                check(running and running["ok"] and running["value"] is False,
                      f"is_running answers false after stop ({running})")
        finally:
            close_window()
            try:
                process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                process.kill()
            service.kill()
            service.wait()


def windows_named(title):
    return xdotool("search", "--onlyvisible", "--name", "^" + title + "$").split()


def window_centre(window):
    geometry = dict(line.strip().split("=", 1) for line in
                    xdotool("getwindowgeometry", "--shell", window).splitlines() if "=" in line)
    return (int(geometry["X"]) + int(geometry["WIDTH"]) // 2,
            int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2)


def glide(start, end, steps=25):
    for step in range(1, steps + 1):
        xdotool("mousemove", start[0] + (end[0] - start[0]) * step // steps,
                start[1] + (end[1] - start[1]) * step // steps)
        time.sleep(0.04)


def drag(source, target, drop):
    """Presses in `source`, moves over `target`; releases there when `drop`, else back over
    the source (where nothing takes the files)."""
    xdotool("mousemove", *source)
    time.sleep(0.3)
    xdotool("mousedown", 1)
    time.sleep(0.3)
    glide(source, target)
    for wiggle in range(10):  # motion over the page, as a hand never holds still
        xdotool("mousemove", target[0] + wiggle % 3, target[1] + wiggle % 2)
        time.sleep(0.1)
    if not drop:
        glide(target, source)
        time.sleep(0.5)
    xdotool("mouseup", 1)
    time.sleep(0.5)


DRAG_AND_DROP = ("qavo-drag-enter", "qavo-drag-leave", "qavo-drop")


def page_events(record):
    """The drag-and-drop events the window handed to its page, as the program wrote them to the
    file named by QV_TEST_PAGE_EVENTS."""
    return json_lines(record)


async def drop_run():
    with tempfile.TemporaryDirectory(prefix="qv-e2e-drop-") as scratch:
        # The last name is not UTF-8 (Latin-1 "café"): the page gets it with U+FFFD.
        files = [Path(scratch) / "notes one.txt", Path(scratch) / "über.md",
                 Path(scratch) / os.fsdecode(b"caf\xe9.txt")]
        for file in files:
            file.write_text("dropped\n")
        sources = [subprocess.Popen(["/usr/bin/python3", str(DRAG_SOURCE), *arguments],
                                    stdout=subprocess.PIPE, text=True)
                   for arguments in ([str(f) for f in files], ["--text", "just words"])]
        record = Path(scratch) / "page-events.jsonl"
        process, info = start_program(PROGRAM, {"QV_TEST_PAGE_EVENTS": str(record)})
        try:
            check(all(s.stdout.readline().strip() == "ready" for s in sources), "the drag sources are up")
            async with BridgeClient(info) as client:
                await client.wait_for_page()
                main_window = wait_until(visible_windows)
                file_source = wait_until(lambda: windows_named("qv-drag-source"))
                text_source = wait_until(lambda: windows_named("qv-text-source"))
                check(bool(main_window and file_source and text_source), "all three windows are visible")
                if not (main_window and file_source and text_source):
                    return
                # Side by side, so the pointer can go from one to the other.
                xdotool("windowsize", main_window[0], 900, 700)
                xdotool("windowmove", main_window[0], 450, 50)
                xdotool("windowmove", file_source[0], 20, 50)
                xdotool("windowmove", text_source[0], 20, 450)
                time.sleep(1)
                files_point = window_centre(file_source[0])
                text_point = window_centre(text_source[0])
                page_point = window_centre(main_window[0])
                expected = {"paths": [str(f) for f in files[:2]] + [str(Path(scratch) / "caf\ufffd.txt")]}

                def named(name):
                    return [m for m in page_events(record) if m.get("name") == name]

                # Files dragged over the page and taken back, then a drop of text only: neither
                # hands over a path, not even those seen while the files passed over the page.
                drag(files_point, page_point, drop=False)
                entered = wait_until(lambda: named("qavo-drag-enter"))
                check(bool(entered), "a drag over the page tells it the drag entered")
                drag(text_point, page_point, drop=True)
                drag(files_point, page_point, drop=True)
                dropped = wait_until(lambda: named("qavo-drop"))
                check(bool(dropped) and dropped[-1]["payload"] == expected,
                      f"a drop hands the page every dropped path ({dropped and dropped[-1]['payload']})")
                drops = [m["payload"] for m in named("qavo-drop")]
                check(drops == [expected],
                      f"a drag taken back and a drop of text hand over no path ({drops})")
                # The bridge client was connected the whole time; whatever the window had sent
                # it would have arrived before this reply.
                running = await client.invoke("is_running", {})
                check(running and running["ok"], "the page still answers after the drops (it did not navigate away)")
                told = [m["name"] for m in client.events if m.get("name") in DRAG_AND_DROP]
                check(told == [], f"the bridge client hears of no drag and no drop, the paths stay with the page ({told})")
        finally:
            for source in sources:
                source.kill()
                source.wait()
            close_window()
            try:
                process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                process.kill()


def main():
    state = {}

    async def first():
        state["prefs"] = await first_run()

    async def second():
        await second_run(state.get("prefs"))

    return run_under_window_manager(first, second, session_run, drop_run)


if __name__ == "__main__":
    sys.exit(main())
