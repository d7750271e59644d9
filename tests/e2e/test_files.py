#!/usr/bin/python3
"""End to end through the real window, the real shell and a stand-in service: folders and
files of this computer as the owner hands them to the page, one window for all steps.

- A folder picked in the file dialog from the composer's folder chip becomes a project folder
  of the shell (set_folders): the shell lists it for the page, which it refused before.
- A "!" command typed in the composer runs in that folder through the real shell; its output
  goes with the next message.
- "@" in the composer lists the folder's files, sub-folders included: a pick from the popup
  goes with the message.

What the page sent is read from the service's record; screenshots of each step are kept.

  test_files.py PROGRAM ARTIFACT_FOLDER
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from e2e_support import (DEADLINE, BridgeClient, check, click_until_changed, close_window,
                         run_under_window_manager, start_program, visible_windows, wait_until,
                         window_area)
from test_dialogs import dialog_windows
from test_frontend import (ACCOUNT_BUTTON, ADD_ACCOUNT_ENTRY, INVITE_CODE, MEMBER, SIGN_IN_BUTTON,
                           TYPED_NAME, Service, click, event_seen, pairing_text, poll, press,
                           screenshot, settle, stored_prefs, type_text, xdotool)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])

LOCAL_CONVERSATION = "c-files-local"
BANG = "echo made-in-$(basename $PWD)-$((6*7)) && ls docs"
BANG_OUT = "made-in-project-42\nnotes.md"
TYPED = "look at @strin"
PICKED = "look at @src/util/strings.c"

# Places in the window (1180 x 780, the page fills it), as a person would click them. The
# message box and its chips stand in the middle of an empty conversation and at the bottom of
# one with messages; a chip's menu opens above it.
COMPOSER = (700, 542)
COMPOSER_LOW = (700, 700)
FOLDER_CHIP = (483, 580)
FOLDER_MENU = (420, 542, 120, 14)
PICK_FOLDER_ENTRY = (497, 536)
# The band above the message box at the bottom where the composer's popup opens (no star of
# the starry look twinkles there).
POPUP_BAND = (400, 610, 500, 30)


def event(session, kind, text):
    return {"send": {"t": "chat_event", "session": session, "kind": kind,
                     "text": text if isinstance(text, str) else json.dumps(text)}}


def script(folder):
    steps = [
        # The message: "!" notes and the "@" pick.
        {"wait_for": {"t": "chat_send"}, "timeout": DEADLINE * 4},
        event(LOCAL_CONVERSATION, "created", "Read the strings"),
        event(LOCAL_CONVERSATION, "text", "Read."),
        event(LOCAL_CONVERSATION, "status", "idle"),
    ]
    return {"welcome": {"member": MEMBER}, "after_login": steps, "record_limit": 4096}


def make_project(root):
    for rel, text in [("README.md", "# project\n"), ("docs/notes.md", "notes\n"),
                      ("src/main.c", "int main(void) { return 0; }\n"),
                      ("src/util/strings.c", "/* strings */\n")]:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def chat_sends(service):
    return [message for message in service.frames(0) if message.get("t") == "chat_send"]


async def sign_in(client, window, service):
    xdotool("windowactivate", "--sync", window)
    await settle(client)
    press("Return")  # the privacy notice's accept button has the focus
    await settle(client)
    click(window, ACCOUNT_BUTTON)
    await settle(client)
    click(window, ADD_ACCOUNT_ENTRY)
    await settle(client)
    type_text(pairing_text(service.url, INVITE_CODE))
    press("Tab")
    type_text(TYPED_NAME)
    await settle(client)
    click(window, SIGN_IN_BUTTON)
    return await event_seen(client, "qavo-status", lambda payload: payload == "online")


def settled(window, area):
    """Waits until the part of the window shows the same twice in a row: what a key started
    there (a folder read, a completion) has been drawn."""
    last = [None]

    def same():
        now = window_area(window, *area)
        unchanged, last[0] = now == last[0], now
        return unchanged
    wait_until(same, 30, step=0.5)


def choose_folder(process, before, folder):
    """Answers the folder dialog that opens after `before` as a person would: the home folder
    (Alt+Home; the recent files choose no folder), the location field (Ctrl+L), the folder's
    path, the "/" the field may complete taken away, Enter; the Select button (Alt+S) when the
    dialog went into the folder instead. All again while it stays open."""
    dialogs = wait_until(lambda: [w for w in dialog_windows(process) if w not in before])
    if not dialogs:
        return False
    dialog = dialogs[0]
    top = (200, 0, 700, 70)  # where the location field opens
    for _ in range(3):
        xdotool("windowactivate", "--sync", dialog)
        press("alt+Home")
        settled(dialog, top)
        shown = window_area(dialog, *top)
        press("ctrl+l")
        wait_until(lambda: window_area(dialog, *top) != shown, 30)
        press("ctrl+a")
        type_text(str(folder))
        settled(dialog, top)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / "files-2-pick-folder.png")],
                       check=False, timeout=DEADLINE)
        press("Delete", "Return")
        if wait_until(lambda: dialog not in dialog_windows(process), 20):
            return True
        press("alt+s")
        if wait_until(lambda: dialog not in dialog_windows(process), 20):
            return True
    return False


async def pick_project_folder(client, process, window, project):
    """The folder chip, "Pick a folder…", the dialog answered with the typed path."""
    listed = await client.invoke("list_dir", {"root": str(project), "rel": ""})
    check(bool(listed) and not listed["ok"] and "project folders" in str(listed["value"]),
          f"before the pick the shell refuses to list the folder ({listed})")
    check(click_until_changed(window, FOLDER_CHIP, FOLDER_MENU), "the folder chip opens its menu")
    screenshot("files-1-folder-menu.png")
    before = dialog_windows(process)
    click(window, PICK_FOLDER_ENTRY)
    answered = await asyncio.to_thread(choose_folder, process, before, project)
    check(answered, "the folder dialog appeared and closed on the typed folder")

    async def shell_lists():
        reply = await client.invoke("list_dir", {"root": str(project), "rel": ""})
        return reply if reply and reply["ok"] else None
    listed = await poll(shell_lists)
    names = sorted(entry[0] for entry in (listed or {}).get("value") or [])
    check(names == ["README.md", "docs", "src"],
          f"after the pick the shell lists the folder: set_folders reached it ({listed})")
    prefs = await stored_prefs(client)
    check(prefs.get("folders", [])[:1] == [str(project)] and prefs.get("lastFolder") == str(project),
          f"the page keeps the picked folder as its project folder in use ({prefs.get('folders')})")


async def bang_and_mention(client, window, service, project):
    """A "!" command, then a message with a file picked from the "@" popup: the command's output
    and the picked path go with it."""
    click(window, COMPOSER)
    type_text("!" + BANG)
    press("Return")
    # The command's block moves the message box to the bottom.
    await settle(client)
    screenshot("files-3-bang.png")

    click(window, COMPOSER_LOW)
    type_text(TYPED[:-len("strin")])
    quiet = window_area(window, *POPUP_BAND)
    type_text("strin")
    opened = wait_until(lambda: window_area(window, *POPUP_BAND) != quiet)
    check(bool(opened), "typing \"@\" opens the popup above the message box")
    screenshot("files-4-at-popup.png")
    press("Tab")  # takes the popup's first entry
    press("Return")
    sends = await poll(lambda: chat_sends(service))
    text = sends[0].get("text", "") if sends else ""
    check(len(sends) == 1 and text.endswith(PICKED),
          f"the popup's first entry for \"@strin\" is the file two folders down ({text!r})")
    check(f"<bash-input>{BANG}</bash-input>\n<bash-stdout>{BANG_OUT}</bash-stdout>" in text,
          f"the command ran in the picked folder and its output goes with the next message ({text!r})")
    check(bool(sends) and sends[0].get("folder") == str(project),
          f"the message names the picked folder ({sends and sends[0].get('folder')})")


async def steps(client, process, service, folder):
    check(await client.wait_for_page() is not None, "the page loads and answers the bridge")
    window = wait_until(visible_windows)
    check(bool(window), "the main window is visible")
    if not window:
        return
    window = window[0]
    check(await sign_in(client, window, service), "the account connects")
    await settle(client)
    screenshot("files-0-signed-in.png")
    project = folder / "project"
    await pick_project_folder(client, process, window, project)
    await bang_and_mention(client, window, service, project)

    recent = await client.invoke("__recent", {"n": 300})
    entries = (recent or {}).get("value") or []
    errors = [entry for entry in entries if " script-error " in entry]
    check(bool(recent) and recent["ok"] and errors == [], f"the page met no script error ({errors})")


def main():
    folder = Path(tempfile.mkdtemp(prefix="files-", dir=os.environ["HOME"]))
    make_project(folder / "project")
    service = Service(folder, script(folder), ARTIFACTS / "files-service-record.jsonl")

    async def run():
        process, info = start_program(PROGRAM, {"QAVO_KEY_FILE": str(folder / "device.key")})
        try:
            async with BridgeClient(info) as client:
                await steps(client, process, service, folder)
        finally:
            close_window()
            try:
                code = process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                code = "still running"
                process.kill()
        check(code == 0, f"closing the window ends the program with 0 ({code})")

    try:
        return run_under_window_manager(run)
    finally:
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
