#!/usr/bin/python3
"""End-to-end tests of the real window, run by tests/e2e/run.sh inside a private X server and
D-Bus session. A bridge client (python3-websockets) reads bridge.json, connects and drives the
real page; xdotool looks at and closes the window; `import` keeps a screenshot.

  test_window.py PROGRAM ARTIFACT_FOLDER
"""
import subprocess
import sys
import time
from pathlib import Path

from e2e_support import (DEADLINE, DISCOVERY, BridgeClient, check, close_window, run_under_window_manager,
                         start_program, visible_windows, wait_until)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])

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


def main():
    state = {}

    async def first():
        state["prefs"] = await first_run()

    async def second():
        await second_run(state.get("prefs"))

    return run_under_window_manager(first, second)


if __name__ == "__main__":
    sys.exit(main())
