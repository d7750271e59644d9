#!/usr/bin/python3
"""End-to-end tests of the native file dialogs in the real window, run by tests/e2e/run.sh
inside a private X server: a bridge client asks for pick_files and save_text as the page would,
and xdotool answers the dialog with the keyboard as a person would (type a path, Enter; or
Escape to cancel). Screenshots of the open dialogs are kept.

  test_dialogs.py PROGRAM ARTIFACT_FOLDER
"""
import asyncio
import base64
import subprocess
import sys
from pathlib import Path

from e2e_support import (DEADLINE, BridgeClient, activate, check, close_window, press, run_under_window_manager,
                         settled, start_program, steady, type_text, visible_windows, wait_until, window_area)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])


def dialog_windows(process):
    """The program's shown dialogs: its windows other than the main one, of a dialog's size."""
    # Every visible window with a title: only this program shows windows on this X server. A
    # tooltip of the page carries a title too, and may come and go while a dialog opens: keys
    # sent to it would be lost.
    def large(window):
        shape = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                               capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in shape.split() if "=" in line)
        return int(values.get("WIDTH", 0)) >= 300 and int(values.get("HEIGHT", 0)) >= 200

    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                           capture_output=True, text=True)
    main = set(visible_windows())
    return [w for w in found.stdout.split() if w not in main and large(w)]


def answer_dialog(process, before, keys, shot):
    """Waits for a new dialog window, keeps a screenshot, then presses `keys` (xdotool
    arguments); the last key is pressed again while the dialog stays open, as a person would
    when a completion pop-up took the first Enter. Answered only when no new dialog is left."""
    def new_dialogs():
        return [w for w in dialog_windows(process) if w not in before]

    if not wait_until(new_dialogs):
        return False
    answered = None
    for attempt in range(4):
        # On a loaded machine another window of a dialog's size may show for a moment while the
        # dialog opens: the dialogs are taken once the same ones are seen twice in a row.
        dialogs = steady(new_dialogs, 10) or []
        if not dialogs:
            return True
        if answered in dialogs:
            activate(answered)
            subprocess.run(["xdotool"] + keys[-1], check=False, timeout=30)
        else:
            # A dialog that had none of the keys yet: all of them, from the first.
            answered = dialogs[-1]
            activate(answered)
            if attempt == 0:
                subprocess.run(["import", "-window", "root", str(ARTIFACTS / shot)], check=False)
            for step in keys:
                subprocess.run(["xdotool"] + step, check=False, timeout=30)
        wait_until(lambda: answered not in dialog_windows(process), seconds=5)
    return not new_dialogs()


def choose_folder(process, before, folder, shot):
    """Answers the folder dialog that opens after `before` as a person would: the home folder
    (Alt+Home; the recent files choose no folder), the location field (Ctrl+L), the folder's
    path, the "/" the field may complete taken away, Enter; the Select button (Alt+S) when the
    dialog went into the folder instead. All again while it stays open. The screen with the typed
    path is kept as `shot`."""
    dialogs = wait_until(lambda: [w for w in dialog_windows(process) if w not in before])
    if not dialogs:
        return False
    dialog = dialogs[0]
    top = (200, 0, 700, 70)  # where the location field opens
    for _ in range(3):
        activate(dialog)
        press("alt+Home")
        settled(dialog, top)
        shown = window_area(dialog, *top)
        press("ctrl+l")
        if not wait_until(lambda: window_area(dialog, *top) != shown, 30):
            # No location field: the keys went elsewhere (the dialog had not taken the focus
            # yet), so typing now would answer nothing. Again, from the activation.
            continue
        press("ctrl+a")
        type_text(str(folder))
        settled(dialog, top)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / shot)],
                       check=False, timeout=DEADLINE)
        press("Delete", "Return")
        if wait_until(lambda: dialog not in dialog_windows(process), 20):
            return True
        press("alt+s")
        if wait_until(lambda: dialog not in dialog_windows(process), 20):
            return True
    return False


async def with_dialog(client, process, cmd, args, keys, shot):
    before = dialog_windows(process)
    call = asyncio.create_task(client.invoke(cmd, args))
    answered = await asyncio.to_thread(answer_dialog, process, before, keys, shot)
    check(answered, f"{cmd}: the dialog appeared and closed ({shot})")
    return await call


async def dialogs():
    folder = Path.home() / "dialog-files"
    folder.mkdir(parents=True, exist_ok=True)
    picked = folder / "picked.txt"
    picked.write_text("chosen in the dialog")
    saved = folder / "saved.md"

    process, info = start_program(PROGRAM)
    async with BridgeClient(info) as client:
        await client.wait_for_page()
        check(bool(wait_until(visible_windows)), "the main window is visible")

        before = await client.invoke("file_read", {"path": str(picked), "offset": 0, "len": 100})
        check(before and not before["ok"] and before["value"] == "this file was not dropped or chosen here",
              f"file_read before the pick is refused ({before})")

        reply = await with_dialog(client, process, "pick_files", {}, [
            ["key", "--clearmodifiers", "ctrl+l"],
            ["type", "--delay", "20", str(picked)],
            ["key", "Return"],
        ], "pick_files.png")
        check(reply and reply["ok"] and reply["value"] == [str(picked)], f"pick_files answers the typed path ({reply})")
        read = await client.invoke("file_read", {"path": str(picked), "offset": 0, "len": 100})
        check(read and read["ok"] and base64.b64decode(read["value"]) == picked.read_bytes(),
              f"the picked file is readable by file_read ({read})")

        reply = await with_dialog(client, process, "pick_files", {}, [["key", "Escape"]], "pick_files_cancel.png")
        check(reply and reply["ok"] and reply["value"] == [], f"a cancelled pick_files answers [] ({reply})")

        reply = await with_dialog(client, process, "save_text", {"name": "chat.md", "text": "# saved\n"}, [
            ["key", "--clearmodifiers", "ctrl+a"],
            ["type", "--delay", "20", str(saved)],
            ["key", "Return"],
        ], "save_text.png")
        check(reply and reply["ok"] and reply["value"] == str(saved), f"save_text answers the chosen path ({reply})")
        check(saved.exists() and saved.read_text() == "# saved\n", "save_text wrote the text to the chosen file")

        other = folder / "never.md"
        reply = await with_dialog(client, process, "save_text", {"name": "never.md", "text": "x"},
                                  [["key", "Escape"]], "save_text_cancel.png")
        check(reply and reply["ok"] and reply["value"] is None, f"a cancelled save_text answers null ({reply})")
        check(not other.exists(), "a cancelled save_text writes nothing")

        reply = await with_dialog(client, process, "pick_folder", {}, [["key", "Escape"]], "pick_folder_cancel.png")
        check(reply and reply["ok"] and reply["value"] is None, f"a cancelled pick_folder answers null ({reply})")
    close_window()
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()


if __name__ == "__main__":
    sys.exit(run_under_window_manager(dialogs))
