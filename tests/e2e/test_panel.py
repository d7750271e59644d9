#!/usr/bin/python3
"""End to end through the real window and shell with a stand-in service: the owner's switches as
the settings screen hands them to the shell, the records the side panel shows, and the page
interface's limits.

- The page's own door: listen (the shell's events reach the page and through it the bridge) and
  version work; the shell's own dialog and window commands ("plugin:dialog|open",
  "plugin:window|close") are refused and the window stays shown.
- "Refuse instead of asking" with writes asking: a write of the service comes back refused at
  once, with no consent question; with "skip" the next write runs, and its "qavo-activity"
  record (what the changes tab draws its diff from) carries the old and new text.
- Commands of other parts of the program are used where they exist: undo_change puts the file
  back; mcp_status lists a server's state. Where they are missing the check says so and passes.

  test_panel.py PROGRAM ARTIFACT_FOLDER
"""
import json
import subprocess
import sys
from pathlib import Path

from e2e_support import (DEADLINE, BridgeClient, Service, check, close_window, poll, run_under_window_manager,
                         screenshot, settle, start_program, visible_windows, wait_until, xdotool)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
PRIVACY_VERSION = "2026-11-16"
REFUSAL = ("the device owner declined this fs_write call; do not retry it \u2014 continue another "
           "way or say what you need and why")


def fs_write(request_id, path, text):
    return {"request": {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                        "params": {"name": "fs_write", "arguments": {"path": path, "text": text}}}}


# Each write goes out once the page has sent a message that only this test sends.
SCRIPT = {"sessions": [{"login": "accept", "after_login": [
    {"wait_for": {"t": "settings_get"}, "timeout": 120},
    fs_write(51, "refused.txt", "never written\n"),
    {"wait_for": {"t": "instructions_get"}, "timeout": 120},
    fs_write(52, "notes.txt", "second version\n"),
]}]}


def error_text(answer):
    error = (answer or {}).get("error") or {}
    return error.get("message", "") if isinstance(error, dict) else str(error)


def events(client, name):
    return [event.get("payload") for event in client.events if event.get("name") == name]


async def steps(client, service, root):
    check(await client.wait_for_page() is not None, "the page loads and answers the bridge")
    window = wait_until(visible_windows)
    check(bool(window), "the main window is visible")
    await settle(client)
    xdotool("key", "Return")  # accept the notice

    # The page interface: version and listen work, the shell's own commands do not.
    version = await client.invoke("__version")
    check(version and version["ok"] and version["value"] == "0.1.38", f"version answers 0.1.38 ({version})")
    for cmd in ["plugin:dialog|open", "plugin:window|close"]:
        reply = await client.invoke(cmd, {})
        check(reply and not reply["ok"] and reply["value"] == f"Command {cmd} not found",
              f"{cmd} is refused ({reply})")
    await settle(client)
    check(bool(visible_windows()), "the window stays shown after plugin:window|close")

    # Writes ask, and "Refuse instead of asking" is on: what would ask is refused at once.
    for cmd, args in [("set_consent", {"mode": "all"}), ("set_consent_deny", {"on": True})]:
        reply = await client.invoke(cmd, args)
        check(reply and reply["ok"], f"{cmd} {args} ({reply})")
    mark = len(client.events)
    reply = await client.invoke("start", {"url": service.url, "invite": "", "root": str(root), "pin": "",
                                          "wait": 15, "profile": ""})
    check(reply and reply["ok"], f"the session starts ({reply})")
    online = await client.event_since(mark, "qavo-status", lambda payload: payload == "online")
    check(online is not None, "the session is online")
    await client.invoke("control", {"msg": {"t": "settings_get"}})
    refused = await poll(lambda: service.answer(51), 60)
    check(error_text(refused) == REFUSAL, f"the write is refused at once ({refused})")
    check(events(client, "qavo-consent") == [], "no consent question was asked")
    check(not (root / "refused.txt").exists(), "the refused write wrote nothing")

    # "skip": the write runs, and its activity record carries both texts.
    (root / "notes.txt").write_text("first version\n")
    for cmd, args in [("set_consent", {"mode": "skip"}), ("set_consent_deny", {"on": False})]:
        reply = await client.invoke(cmd, args)
        check(reply and reply["ok"], f"{cmd} {args} ({reply})")
    await client.invoke("control", {"msg": {"t": "instructions_get"}})
    written = await poll(lambda: service.answer(52), 60)
    check(written is not None and "result" in written, f"with skip the write runs ({written})")
    check((root / "notes.txt").read_text() == "second version\n", "the file holds the new text")

    def write_record():
        for payload in events(client, "qavo-activity"):
            try:
                record = json.loads(payload)
            except (TypeError, ValueError):
                continue
            if record.get("tool") == "fs_write" and record.get("path") == "notes.txt":
                return record
        return None
    await client.receive_until(lambda m: write_record() is not None, 30)
    record = write_record()
    check(record is not None and record.get("old") == "first version\n" and record.get("new") == "second version\n",
          f"the panel's record of the write carries the old and the new text ({record})")
    xdotool("key", "ctrl+j")  # the panel, as a person opens it
    await settle(client)
    screenshot("panel-e2e-open.png")

    # Undo where the shell has it: the folder is one of the project folders the page hands over.
    if record:
        folders = await client.invoke("set_folders", {"folders": [str(root)]})
        check(bool(folders) and folders["ok"], f"set_folders with the project folder ({folders})")
        reply = await client.invoke("undo_change", {"root": str(root), "rel": "notes.txt", "old": record["old"],
                                                   "new": record["new"], "edit": False, "all": False})
        if reply and not reply["ok"] and "not found" in str(reply["value"]):
            print("undo_change is not in this build: the undo is checked by the page tests only", flush=True)
        else:
            check(reply and reply["ok"] and (root / "notes.txt").read_text() == "first version\n",
                  f"undo_change puts the old bytes back ({reply})")
    reply = await client.invoke("mcp_status")
    if reply and not reply["ok"] and "not found" in str(reply["value"]):
        print("mcp_status is not in this build: the MCP tab is checked by the page tests only", flush=True)
    else:
        check(reply and reply["ok"] and isinstance(reply["value"], list), f"mcp_status answers a list ({reply})")


async def run():
    folder = Path(subprocess.check_output(["mktemp", "-d"], text=True).strip())
    root = folder / "project"
    root.mkdir()
    service = Service(folder, SCRIPT, folder / "record.jsonl")
    process, info = start_program(PROGRAM, {"QAVO_KEY_FILE": str(folder / "device.key")})
    try:
        async with BridgeClient(info) as client:
            await steps(client, service, root)
            await client.invoke("stop")
    finally:
        close_window()
        try:
            process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            process.kill()
        service.stop()


if __name__ == "__main__":
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    sys.exit(run_under_window_manager(run))
