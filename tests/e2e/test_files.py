#!/usr/bin/python3
"""End to end through the real window, the real shell and a stand-in service: files and folders
as the owner hands them to the page, one window for all steps.

- A folder picked in the file dialog from the composer's folder chip becomes a project folder
  of the shell (set_folders): the shell lists it for the page, which it refused before.
- A "!" command typed in the composer runs in that folder through the real shell; its output
  goes with the next message.
- "@" in the composer lists the folder's files, sub-folders included: a pick from the popup
  goes with the message.
- The account turns out to be a cloud one; a real file dropped on a new cloud conversation
  reaches the service as "file_put" parts whose sums match the file, and its chip ends done.
- A file of 1.5 MiB that the service serves as "file_data" parts lands in the Downloads
  folder with the same SHA-256.

What the page sent is read from the service's record; screenshots of each step are kept.

  test_files.py PROGRAM ARTIFACT_FOLDER
"""
import asyncio
import hashlib
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from e2e_support import (DEADLINE, BridgeClient, activate, check, click, click_until_changed, close_and_wait,
                         focus_composer, page_and_window, page_only_events, poll, press, run_under_window_manager,
                         screenshot, settle, start_program, type_text, use_downloads_folder, wait_until, window_area,
                         window_origin, xdotool)
from test_conversation import chat_seen
from test_dialogs import choose_folder, dialog_windows
from test_frontend import MEMBER, Service, event_seen, sign_in_with_invite, stored_prefs
from test_window import drag, window_centre, windows_named

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
DRAG_SOURCE = Path(__file__).resolve().parent / "drag_source.py"
DOWNLOADS = Path(os.environ["HOME"]) / "Downloads"

LOCAL_CONVERSATION = "c-files-local"
CLOUD_CONVERSATION = "c-files-cloud"
UPLOADS = "/work/uploads"
REMOTE_FILE = "/work/out/report.bin"
DOWNLOAD_SIZE = 1536 * 1024  # 1.5 MiB
DOWNLOAD_PART = 600000  # the service's part size, not the page's upload part size
UPLOAD_SIZE = 1300000  # three parts of the page's 512 KiB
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
# A new conversation after the first one: the tab strip above pushes the middle down.
COMPOSER_TABS = (700, 559)
PLACE_CHIP = (835, 598)
PLACE_MENU = (790, 552, 100, 14)
CLOUD_ENTRY = (900, 524)
# The file card's download button, on the right of the card under the message with the upload.
DOWNLOAD_BUTTON = (1082, 227)
DOWNLOAD_BUTTON_AREA = (1040, 215, 80, 24)
# The band above the message box at the bottom where the composer's popup opens (no star of
# the starry look twinkles there).
POPUP_BAND = (400, 610, 500, 30)


def event(session, kind, text):
    return {"send": {"t": "chat_event", "session": session, "kind": kind,
                     "text": text if isinstance(text, str) else json.dumps(text)}}


def script(folder):
    zero = {"requests": 0, "input": 0, "cache_write": 0, "cache_read": 0, "output": 0,
            "compactions": 0, "cost_usd": 0}
    steps = [
        # The message of the computer conversation: "!" notes and the "@" pick.
        {"wait_for": {"t": "chat_send"}, "timeout": DEADLINE * 4},
        event(LOCAL_CONVERSATION, "created", "Read the strings"),
        event(LOCAL_CONVERSATION, "text", "Read."),
        event(LOCAL_CONVERSATION, "status", "idle"),
        # From here the account is a cloud one.
        {"send": {"t": "usage", "today": zero, "week": zero, "month": zero, "cloud": True,
                  "me": "u1"}},
        {"take_upload": {"into": str(folder / "uploaded.bin"), "folder": UPLOADS,
                         "timeout": DEADLINE * 4}},
        {"wait_for": {"t": "chat_send", "place": "cloud"}, "timeout": DEADLINE * 4},
        event(CLOUD_CONVERSATION, "created", "The data"),
        event(CLOUD_CONVERSATION, "file", {"path": REMOTE_FILE, "name": "report.bin",
                                           "size": DOWNLOAD_SIZE}),
        event(CLOUD_CONVERSATION, "status", "idle"),
        {"serve_file": {"source": str(folder / "report.bin"), "path": REMOTE_FILE,
                        "part": DOWNLOAD_PART, "timeout": DEADLINE * 4}},
    ]
    return {"welcome": {"member": MEMBER}, "after_login": steps, "record_limit": 4096}


def make_project(root):
    for rel, text in [("README.md", "# project\n"), ("docs/notes.md", "notes\n"),
                      ("src/main.c", "int main(void) { return 0; }\n"),
                      ("src/util/strings.c", "/* strings */\n")]:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def service_events(service, name):
    return [entry for entry in service.entries() if entry.get("event") == name]


def chat_sends(service):
    return [message for message in service.frames(0) if message.get("t") == "chat_send"]


async def pick_project_folder(client, process, window, project):
    """The folder chip, "Pick a folder…", the dialog answered with the typed path."""
    listed = await client.invoke("list_dir", {"root": str(project), "rel": ""})
    check(bool(listed) and not listed["ok"] and "project folders" in str(listed["value"]),
          f"before the pick the shell refuses to list the folder ({listed})")
    check(click_until_changed(window, FOLDER_CHIP, FOLDER_MENU), "the folder chip opens its menu")
    screenshot("files-1-folder-menu.png")
    before = dialog_windows(process)
    click(window, PICK_FOLDER_ENTRY)
    answered = await asyncio.to_thread(choose_folder, process, before, project, "files-2-pick-folder.png")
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
    check(focus_composer(window, COMPOSER), "a click on the message box gives it the focus")
    type_text("!" + BANG)
    press("Return")
    # The command's block moves the message box to the bottom.
    await settle(client)
    screenshot("files-3-bang.png")

    focus_composer(window, COMPOSER_LOW)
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


async def upload_to_cloud(client, window, service, record, dropped_file):
    def cloud_usage(payload):
        try:
            return json.loads(payload).get("cloud") is True
        except (TypeError, ValueError, AttributeError):
            return False
    check(await event_seen(client, "qavo-usage", cloud_usage), "the service says the account is a cloud one")
    press("ctrl+n")  # a new conversation, where the place can be chosen
    await settle(client)
    screenshot("files-5-new.png")
    check(click_until_changed(window, PLACE_CHIP, PLACE_MENU), "the place chip opens its menu")
    screenshot("files-5-place-menu.png")
    click(window, CLOUD_ENTRY)
    await settle(client)
    # The message box keeps the focus while the file comes from the other window.
    click(window, COMPOSER_TABS)

    source = wait_until(lambda: windows_named("qv-drag-source"))
    check(bool(source), "the drag source is shown")
    if not source:
        return
    # The source beside the window, on top, so the pointer goes from one to the other.
    xdotool("windowmove", source[0], "1160", "560")
    xdotool("windowactivate", "--sync", source[0])
    page_at = window_origin(window)
    dropped_before = len(page_only_events(record, "qavo-drop"))
    await asyncio.to_thread(drag, window_centre(source[0]), (page_at[0] + 700, page_at[1] + 300), True)
    drops = wait_until(lambda: page_only_events(record, "qavo-drop")[dropped_before:])
    check(bool(drops) and drops[0].get("payload") == {"paths": [str(dropped_file)]},
          f"the file dropped on the page is handed to it ({drops})")

    ends = await poll(lambda: service_events(service, "upload_end"))
    data = dropped_file.read_bytes()
    check(bool(ends) and ends[0]["ok"] and ends[0]["sha256"] == hashlib.sha256(data).hexdigest()
          and ends[0]["length"] == len(data),
          f"the service got the whole file, its SHA-256 the dropped file's ({ends})")
    parts = service_events(service, "file_put")
    expected = [(seq, min(524288, len(data) - seq * 524288)) for seq in range(3)]
    check([(p["seq"], p["length"]) for p in parts] == expected and all(p["sum_ok"] for p in parts),
          f"the file came as three parts of 512 KiB at most, each with the right sum ({parts})")
    check([(p["last"], p["name"], p["size"]) for p in parts] ==
          [(False, dropped_file.name, len(data)), (False, None, 0), (True, None, 0)],
          "only the first part names the file and its size, only the last says it is the last")

    await settle(client)
    screenshot("files-6-uploaded.png")
    # The page sends nothing while an upload is on its way and names only uploads that are done:
    # the message with the file's place in the workspace says the chip ended done.
    activate(window)
    type_text("here it is")
    press("Return")
    sends = await poll(lambda: [m for m in chat_sends(service) if m.get("place") == "cloud"])
    check(bool(sends) and sends[0].get("text") == f"here it is\n\n[uploaded files] {UPLOADS}/{dropped_file.name}",
          f"the upload ended done: the message names the file where it landed in the workspace ({sends})")


async def download_from_cloud(client, window, service, served):
    check(await chat_seen(client, lambda v: v.get("kind") == "file"), "the service's file card reaches the page")
    await settle(client)
    screenshot("files-7-file-card.png")
    check(click_until_changed(window, DOWNLOAD_BUTTON, DOWNLOAD_BUTTON_AREA),
          "the card's download button answers the click")
    landed = DOWNLOADS / "report.bin"
    want = hashlib.sha256(served).hexdigest()
    arrived = wait_until(lambda: landed.is_file() and hashlib.sha256(landed.read_bytes()).hexdigest() == want)
    check(bool(arrived), f"the file lands in {DOWNLOADS} with the served file's SHA-256")
    check(sorted(p.name for p in DOWNLOADS.iterdir()) == ["report.bin"], "nothing else is left in Downloads")
    gets = [entry["offset"] for entry in service_events(service, "file_get")]
    check(gets == list(range(0, DOWNLOAD_SIZE, DOWNLOAD_PART)),
          f"the page asked for each part once, at the end of the one before ({gets})")
    await settle(client)
    screenshot("files-8-downloaded.png")


async def steps(client, process, service, record, folder):
    window = await page_and_window(client)
    if not window:
        return
    check(await sign_in_with_invite(client, window, service), "the account connects")
    await settle(client)
    screenshot("files-0-signed-in.png")
    project = folder / "project"
    await pick_project_folder(client, process, window, project)
    await bang_and_mention(client, window, service, project)
    await upload_to_cloud(client, window, service, record, folder / "dropped" / "data.bin")
    await download_from_cloud(client, window, service, (folder / "report.bin").read_bytes())

    recent = await client.invoke("__recent", {"n": 300})
    entries = (recent or {}).get("value") or []
    errors = [entry for entry in entries if " script-error " in entry]
    check(bool(recent) and recent["ok"] and errors == [], f"the page met no script error ({errors})")


def main():
    folder = Path(tempfile.mkdtemp(prefix="files-", dir=os.environ["HOME"]))
    make_project(folder / "project")
    (folder / "dropped").mkdir()
    (folder / "dropped" / "data.bin").write_bytes(os.urandom(UPLOAD_SIZE))
    (folder / "report.bin").write_bytes(os.urandom(DOWNLOAD_SIZE))
    use_downloads_folder(DOWNLOADS)
    service = Service(folder, script(folder), ARTIFACTS / "files-service-record.jsonl")
    record = folder / "page-events.jsonl"

    async def run():
        source = subprocess.Popen(["/usr/bin/python3", str(DRAG_SOURCE), str(folder / "dropped" / "data.bin")],
                                  stdout=subprocess.PIPE, text=True)
        process, info = start_program(PROGRAM, {"QAVO_KEY_FILE": str(folder / "device.key"),
                                                "QV_TEST_PAGE_EVENTS": str(record)})
        try:
            check(source.stdout.readline().strip() == "ready", "the drag source is up")
            async with BridgeClient(info) as client:
                await steps(client, process, service, record, folder)
        finally:
            source.kill()
            source.wait()
            code = close_and_wait(process)
        check(code == 0, f"closing the window ends the program with 0 ({code})")

    try:
        return run_under_window_manager(run)
    finally:
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
