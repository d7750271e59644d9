#!/usr/bin/python3
"""End to end through the real window, the real shell and a stand-in service, one start of the
program for four flows of the owner's conversations kept on this computer:

1. A conversation of 3 MiB moves here by itself; the owner opens it (from the disk: the page
   asks the service for no history of it), types in it and presses Enter. Before the message
   goes out, the page sends the file back in parts; the service receives the file byte for
   byte, the message follows it, and the file here is gone.
2. The owner exports the conversation as Markdown and saves it through the native dialog, which
   proposes the conversation's title as the name: the saved file is the history the service
   sent, in the page's Markdown form.
3. The owner picks a backup folder in the native dialog, keeps two copies and backs up: the
   service's 2 MiB archive arrives in parts and lands in the folder as it was sent, the oldest
   copies of the folder are removed, and a restore of it sends the file back in 512 KiB parts
   that join to the file.
4. The owner sends a problem report with its log; the service receives it, and nothing of the
   invite, the server's address, a code to move the account or a sign-in link is in the log.

What only a person can do (the sidebar, the composer, the settings screen, the dialogs) is done
with the mouse and the keyboard through xdotool; what happened is read from the stand-in's
record of every frame the device sent, from the disk and through the bridge.

  test_kept_flows.py PROGRAM ARTIFACT_FOLDER
"""
import asyncio
import base64
import hashlib
import json
import os
import random
import re
import sys
import tempfile
import time
from pathlib import Path

from e2e_support import (DEADLINE, check, click, click_until_changed, focus_composer, page_and_window, poll, press,
                         run_program, run_under_window_manager, screenshot, settle, settled, type_text, wait_until,
                         window_pixel)
from test_dialogs import answer_dialog, choose_folder, dialog_windows
from test_frontend import INVITE_CODE, Service, event_seen, sign_in_with_invite, stored_prefs
from test_kept import CONVERSATION, KEPT, event, package
from test_kept import script as move_here_script

ARTIFACTS = Path(sys.argv[2])
TEXTS = Path(__file__).resolve().parent.parent.parent / "ui" / "i18n" / "texts-zh.js"

BACK_PART = 512 * 1024  # what the page reads and sends at once, back to the service and in a restore
BACKUP_PART = 700 * 1024  # what the stand-in puts in one backup part
TYPED = "Carry on from where we stopped"
REPORT_TEXT = "The list jumped to the top after a restore"
TITLE = "A long one"

# Secrets the service hands the page; none may reach a problem report.
MOVE_CODE = "MV-7QX-93KD"
LINK_SECRET = "state=Q2hlY2tQb2ludDQ3MTE"
SIGN_IN_TOKEN = "sk-ant-oat01-Zx8v0Q4rT2mN7bW1yK5c"

# Places in the window (1180 x 780, the page fills it), as a person would click them: the
# sidebar's only conversation, the composer of an open conversation, the title bar's export
# button, the settings button beside the account, and on the settings screen its "back" button,
# the backup tab and that tab's rows; the centred dialog of a code to move the account.
CONVERSATION_ROW = (105, 236)
COMPOSER = (700, 700)
COMPOSER_WHILE_WORKING = (700, 665)  # the working row sits under the text
EXPORT_BUTTON = (1080, 24)
SETTINGS_BUTTON = (77, 751)
BACK_TO_CONVERSATION = (368, 81)
BACKUP_TAB = (368, 606)
CHANGE_FOLDER = (1110, 477)
KEEP_FIELD = (1095, 545)
BACK_UP_NOW = (1118, 613)
RESTORE_NEWEST = (1110, 690)
TRANSFER_OK = (758, 490)
# Parts of the window (x, y, width, height) that show whether a click or key did its work.
MOVE_CODE_DIALOG = (380, 270, 420, 240)
SETTINGS_LIST = (330, 150, 170, 400)
REPORT_DIALOG = (380, 240, 420, 300)
HEADER_TITLE = (310, 5, 400, 40)
REPORT_BOX = (588, 372)
REPORT_SEND = (758, 533)
REPORT_SEND_AREA = (735, 522, 46, 22)


def zh(key):
    """A text of the page's first-start language, as its table holds it."""
    found = re.search(r'^\s*\["' + re.escape(key) + r'",\s*("(?:[^"\\]|\\.)*")\]', TEXTS.read_text(), re.M)
    return json.loads(found.group(1))


def backup_name(seconds):
    return time.strftime("qv-backup-%Y%m%d-%H%M%S.tgz", time.gmtime(seconds))


def history(now):
    """The conversation's stored history as the service sends it for an export, oldest first."""
    reply = "The test runner was missing:\n\n```sh\napt-get install cargo\n```\n\nNow `make test` passes."
    return [
        {"id": 1, "at": now - 7200, "kind": "user", "text": "Make the build green"},
        {"id": 2, "at": now - 7195, "kind": "tool_call", "text": 'exec({"command":"make test"})'},
        {"id": 3, "at": now - 7194, "kind": "tool_call", "text": 'fs_write({"path":"ci/run.sh","text":"make"})'},
        {"id": 4, "at": now - 7193, "kind": "tool_error", "text": "exit 127: `cargo`   not found"},
        {"id": 5, "at": now - 7190, "kind": "text", "text": reply},
        {"id": 6, "at": now - 60, "kind": "user", "text": TYPED},
        {"id": 7, "at": now - 55, "kind": "text", "text": "Picking it up: the build is still green."},
    ]


def local_time(seconds):
    """A record's time as the page writes it in Chinese (the zh-CN form, hours 00 to 23)."""
    at = time.localtime(seconds)
    return f"{at.tm_year}/{at.tm_mon}/{at.tm_mday} {at.tm_hour:02}:{at.tm_min:02}:{at.tm_sec:02}"


def expected_markdown(records):
    """The lines the export must hold; the export time in the quote line is a pattern."""
    you, claude = zh("export.you"), zh("export.claude")
    at = re.escape(zh("export.at").split("{t}")[0]) + r".+"
    first, call, reply, typed, answer = records[0], records[1], records[4], records[5], records[6]
    return [
        f"# {TITLE}", "", re.compile("> " + at), "",
        f"## {you} · {local_time(first['at'])}", "", first["text"], "",
        f"## {claude} · {local_time(call['at'])}", "",
        "- 🔧 `" + zh("tool.run").replace("{c}", "make test") + "`",
        "- 🔧 `" + zh("tool.write").replace("{p}", "ci/run.sh") + "`",
        "  - ⚠️ `` exit 127: `cargo` not found ``", "",
        *reply["text"].split("\n"), "",
        f"## {you} · {local_time(typed['at'])}", "", typed["text"], "",
        f"## {claude} · {local_time(answer['at'])}", "", answer["text"], "",
    ]


def account_event(kind, text):
    return {"send": {"t": "chat_event", "session": "", "kind": kind,
                     "text": text if isinstance(text, str) else json.dumps(text)}}


def service_script(data, archive, name, records):
    """The stand-in's one connection: the move here, then each flow's answers in turn."""
    moved = move_here_script(data)
    steps = moved["after_login"]
    # Sending back: the service takes every part and asks for the next, then has it whole.
    for offset in range(0, len(data), BACK_PART):
        steps.append({"wait_for": {"t": "conv_put", "session": CONVERSATION, "offset": offset}, "timeout": 600})
        if offset + BACK_PART >= len(data):
            steps.append(event("conv_back", {}))
        else:
            steps.append(event("conv_part", {"next": offset + BACK_PART}))
    # The owner's message starts a turn: the service echoes it and lists the conversation again,
    # running (the turn goes on until the end of the test, so the conversation stays put).
    steps.append({"wait_for": {"t": "chat_send", "session": CONVERSATION}, "timeout": 600})
    steps.append({"send": {"t": "chat_event", "session": CONVERSATION, "kind": "user", "text": TYPED}})
    steps.append({"send": {"t": "chat_event", "session": CONVERSATION, "kind": "status", "text": "running"}})
    steps.append({"send": {"t": "chat_sessions", "sessions": [{
        "id": CONVERSATION, "title": TITLE, "created_at": int(time.time()) - 7200,
        "updated_at": int(time.time()), "running": True}]}})
    # The export: the whole history at once, newest page first.
    steps.append({"wait_for": {"t": "chat_export", "session": CONVERSATION}, "timeout": 600})
    steps.append({"send": {"t": "chat_history", "session": CONVERSATION, "events": records[5:], "more": True}})
    steps.append({"send": {"t": "chat_history", "session": CONVERSATION, "events": records[:5], "more": False}})
    # The backup, in parts of one name, then the restore's answer.
    steps.append({"wait_for": {"t": "local_backup"}, "timeout": 600})
    for seq, offset in enumerate(range(0, len(archive), BACKUP_PART)):
        part = archive[offset:offset + BACKUP_PART]
        steps.append(account_event("lbackup_chunk", {"name": name, "seq": seq, "data": base64.b64encode(part).decode(),
                                                     "last": offset + len(part) >= len(archive)}))
    steps.append({"wait_for": {"t": "local_backup_done", "name": name}, "timeout": 600})
    steps.append({"wait_for": {"t": "local_restore_chunk", "last": True}, "timeout": 600})
    steps.append(account_event("lrestore_done", {"restored": 2, "present": 5}))
    # A code to move the account and a sign-in link with its token, which the page must keep out
    # of its log; then the report's answer.
    steps.append(account_event("transfer_code", {"code": MOVE_CODE, "until": int(time.time()) + 600}))
    steps.append(account_event("error", f"sign-in did not finish at https://sign-in.example/continue?{LINK_SECRET} "
                                        f"with {SIGN_IN_TOKEN}"))
    steps.append({"wait_for": {"t": "report"}, "timeout": 600})
    steps.append(account_event("report_ok", "4711"))
    return moved


def control(service, kind):
    return [message for message in service.frames(0) if message.get("t") == kind]


def frame_order(service, test):
    """The numbers of the frames the device sent, in order, whose message passes `test`."""
    return [entry["frame"] for entry in service.entries()
            if entry.get("plane") == 0 and isinstance(entry.get("json"), dict) and test(entry["json"])]


async def prefs_holding(client, key, value):
    """The page's stored preferences once `key` holds `value`, else None."""
    prefs = await stored_prefs(client)
    return prefs if prefs.get(key) == value else None


# ---- the flows ---------------------------------------------------------------------------

async def sent_back(client, service, window, data):
    stored = await poll(lambda: control(service, "conv_stored"), seconds=DEADLINE * 3)
    check(bool(stored) and stored[0].get("digest") == hashlib.sha256(data).hexdigest(),
          "the conversation moves here by itself and the page confirms the package's digest")
    check(await poll(lambda: KEPT.is_file() and KEPT.read_bytes() == data), "the kept file is the package")
    # Only once the service removed its copy does the sidebar list the conversation as kept here.
    check(await event_seen(client, "qavo-chat", lambda payload: '"conv_cleared"' in str(payload)),
          "the service's removal of its copy reaches the page")
    await settle(client)

    check(click_until_changed(window, CONVERSATION_ROW, HEADER_TITLE), "a click on the row opens the conversation")
    await settle(client)
    screenshot("kept-flows-1-opened-from-disk.png")
    check(focus_composer(window, COMPOSER), "a click on the box gives it the focus")
    type_text(TYPED)
    await settle(client)
    press("Return")

    sends = await poll(lambda: control(service, "chat_send"), seconds=DEADLINE * 3)
    check(len(sends) == 1 and sends[0].get("session") == CONVERSATION and sends[0].get("text") == TYPED,
          f"Enter sends the typed message to the conversation once ({sends})")
    check(not [h for h in control(service, "chat_history") if h.get("session") == CONVERSATION],
          "the kept conversation was read from the disk: the service was asked for none of its history")
    puts = control(service, "conv_put")
    offsets = [put.get("offset") for put in puts]
    check(offsets == list(range(0, len(data), BACK_PART)), f"the file goes back in 512 KiB parts, in order, once each ({offsets})")
    parts = [base64.b64decode(put.get("data", "")) for put in puts]
    check(all(put.get("sum") == hashlib.sha256(part).hexdigest() for put, part in zip(puts, parts)),
          "each part carries the SHA-256 of its bytes")
    check([put.get("last") for put in puts] == [False] * (len(puts) - 1) + [True],
          "only the last part says it is the last")
    check(b"".join(parts) == data, f"the service receives the kept file byte for byte ({sum(map(len, parts))} of {len(data)} bytes)")
    last_put = max(frame_order(service, lambda m: m.get("t") == "conv_put"), default=None)
    first_send = min(frame_order(service, lambda m: m.get("t") == "chat_send"), default=None)
    check(last_put is not None and first_send is not None and last_put < first_send,
          "the message goes out only after the whole file went back")
    check(await poll(lambda: not KEPT.exists()), f"the file here is gone once the service has it ({KEPT})")
    check(not list(KEPT.parent.glob("*.part")), "no file is left being written")
    await settle(client)
    screenshot("kept-flows-2-sent-back.png")


async def exported(client, service, window, folder, records):
    # The dialog proposes the conversation's title as the name; the owner only puts the folder
    # before it.
    saved = folder / f"{TITLE}.md"
    before = dialog_windows(None)
    click(window, EXPORT_BUTTON)
    await settle(client)
    screenshot("kept-flows-3-export-choice.png")
    press("Return")  # "Markdown", the first and primary choice, has the focus
    asked = await poll(lambda: control(service, "chat_export"))
    check(asked == [{"t": "chat_export", "session": CONVERSATION}], f"the page asks for the conversation's history ({asked})")
    answered = await asyncio.to_thread(answer_dialog, None, before, [
        ["key", "--clearmodifiers", "Home"],
        ["type", "--delay", "20", f"{folder}/"],
        ["key", "Return"],
    ], "kept-flows-4-export-save.png")
    check(answered, "the save dialog appeared and closed")
    text = await poll(lambda: saved.is_file() and saved.read_text(encoding="utf-8"))
    lines = (text or "").split("\n")
    expected = expected_markdown(records)
    differ = [(want, got) for want, got in zip(expected, lines)
              if not (want.fullmatch(got) if isinstance(want, re.Pattern) else want == got)]
    check(bool(text) and len(lines) == len(expected) and not differ,
          f"the saved file is the history in the page's Markdown ({len(lines)} of {len(expected)} lines; first difference {differ[:1]})")
    await settle(client)
    screenshot("kept-flows-5-exported.png")


async def backed_up(client, service, window, folder, archive, name):
    # Three copies of earlier days are already in the folder.
    older = [backup_name(time.time() - days * 86400) for days in (3, 2, 1)]
    for index, old in enumerate(older):
        (folder / old).write_bytes(f"copy {index}".encode())

    click(window, SETTINGS_BUTTON)
    await settle(client)
    click(window, BACKUP_TAB)
    await settle(client)
    screenshot("kept-flows-6-backup-tab.png")
    before = dialog_windows(None)
    click(window, CHANGE_FOLDER)
    answered = await asyncio.to_thread(choose_folder, None, before, folder, "kept-flows-7-backup-folder.png")
    check(answered, "the folder dialog appeared and closed")
    prefs = await poll(lambda: prefs_holding(client, "backupDir", str(folder)))
    check(bool(prefs), f"the picked folder becomes the backup folder ({folder})")
    await settle(client)
    click(window, KEEP_FIELD)
    press("ctrl+a")
    type_text("2")
    press("Tab")
    check(bool(await poll(lambda: prefs_holding(client, "backupKeep", 2))), "two copies are kept")
    await settle(client)
    click(window, BACK_UP_NOW)

    done = await poll(lambda: control(service, "local_backup_done"), seconds=DEADLINE * 2)
    written = folder / name
    check(done == [{"t": "local_backup_done", "name": name, "size": len(archive)}],
          f"the page tells the service the copy is complete, with its size ({done})")
    check(written.is_file() and written.read_bytes() == archive, f"the backup in the folder is the archive as sent ({written})")
    left = sorted(path.name for path in folder.iterdir())
    check(left == sorted([older[-1], name]), f"the oldest copies are removed, two are kept ({left})")
    await settle(client)
    screenshot("kept-flows-8-backed-up.png")

    click(window, RESTORE_NEWEST)
    await settle(client)
    screenshot("kept-flows-9-restore-question.png")
    press("Return")  # "Restore…", the primary button, has the focus
    await poll(lambda: [c for c in control(service, "local_restore_chunk") if c.get("last")], seconds=DEADLINE * 2)
    chunks = control(service, "local_restore_chunk")
    pieces = [base64.b64decode(chunk.get("data", "")) for chunk in chunks]
    check([chunk.get("seq") for chunk in chunks] == list(range(len(chunks))) and len(chunks) == -(-len(archive) // BACK_PART),
          f"the restore sends the file in 512 KiB parts numbered from 0 ({[c.get('seq') for c in chunks]})")
    check(len({chunk.get("id") for chunk in chunks}) == 1 and str(chunks[0].get("id", "")).startswith("r"),
          "all parts carry the one id of this restore")
    check([chunk.get("last") for chunk in chunks] == [False] * (len(chunks) - 1) + [True], "only the last part says it is the last")
    check(all(len(piece) == BACK_PART for piece in pieces[:-1]) and b"".join(pieces) == archive,
          "the parts join to the backup file")
    restored = await event_seen(client, "qavo-chat", lambda payload: '"lrestore_done"' in str(payload))
    check(restored, "the service's restore result reaches the page")
    last_chunk = max(frame_order(service, lambda m: m.get("t") == "local_restore_chunk"), default=0)
    listed = await poll(lambda: [f for f in frame_order(service, lambda m: m.get("t") == "chat_list") if f > last_chunk])
    check(bool(listed), "after the restore the page asks for the list again")


def send_button_shown(window):
    """Whether the report dialog's Send button is drawn: its pink is nowhere else on that spot."""
    red, green, blue = window_pixel(window, *REPORT_SEND)
    return red > 190 and green < 140 and blue > 90


async def reported(client, service, window):
    got_code = await event_seen(client, "qavo-chat", lambda payload: '"transfer_code"' in str(payload))
    got_link = await event_seen(client, "qavo-chat", lambda payload: LINK_SECRET in str(payload))
    check(got_code and got_link, "the move code and the sign-in link reach the page")
    await settle(client)
    screenshot("kept-flows-10-move-code.png")
    # Each click and key waits for what the one before drew: a slow window would take them in
    # a dialog that is still closing, or a screen not shown yet.
    check(click_until_changed(window, TRANSFER_OK, MOVE_CODE_DIALOG), "OK closes the move code")
    settled(window, MOVE_CODE_DIALOG)
    check(click_until_changed(window, BACK_TO_CONVERSATION, SETTINGS_LIST), "the settings give way to the conversation")
    settled(window, SETTINGS_LIST)
    # "/bug" is typed again until the dialog's Send button shows: a click that came while the
    # conversation was still being drawn leaves the box without the focus, and the text nowhere.
    opened = False
    for _ in range(3):
        settled(window, REPORT_DIALOG)
        focus_composer(window, COMPOSER_WHILE_WORKING)
        press("ctrl+a")
        type_text("/bug")
        # The command list follows the typing: Return picks the report only once "/bug" is in.
        await settle(client)
        press("Return")
        if wait_until(lambda: send_button_shown(window), 20):
            opened = True
            break
    check(opened, "\"/bug\" opens the report dialog")
    settled(window, REPORT_DIALOG)
    click(window, REPORT_BOX)
    type_text(REPORT_TEXT)
    settled(window, REPORT_DIALOG)
    screenshot("kept-flows-11-report.png")
    check(click_until_changed(window, REPORT_SEND, REPORT_SEND_AREA), "Send takes the click")

    reports = await poll(lambda: control(service, "report"))
    if not reports:
        recent = ((await client.invoke("__recent", {"n": 20})) or {}).get("value")
        check(False, f"one report reaches the service (none; the page's recent events: {recent})")
        return
    check(len(reports) == 1, f"one report reaches the service ({len(reports)})")
    report = reports[0]
    version = (await client.invoke("__version") or {}).get("value")
    check(report.get("text") == REPORT_TEXT and report.get("version") == version and report.get("os"),
          f"the report carries the text, the version {version} and the browser's description")
    log = str(report.get("log", ""))
    check(log.startswith(f"QV Rozaz {version} · ") and "--- connection log ---" in log and "--- recent events ---" in log,
          "the log has its header, the connection log and the recent events")
    check(f"conversation {CONVERSATION}" in log, "the log names the open conversation")
    check("event:transfer_code" in log and "[hidden]" in log, "the move code's event is in the log, its text hidden")
    leaked = [secret for secret in (MOVE_CODE, LINK_SECRET, SIGN_IN_TOKEN, INVITE_CODE, "qavo1.ey",
                                    service.url, "127.0.0.1") if secret in log]
    check(not leaked, f"no secret is in the log ({leaked})")
    check(await event_seen(client, "qavo-chat", lambda payload: '"report_ok"' in str(payload)),
          "the service's receipt reaches the page")
    await settle(client)
    screenshot("kept-flows-12-report-sent.png")


async def flows(client, service, data, archive, name, records):
    window = await page_and_window(client)
    if not window:
        return
    home = Path(os.environ["HOME"])
    exports = home / "Exports"
    backups = home / "Backups"
    exports.mkdir()
    backups.mkdir()
    check(await sign_in_with_invite(client, window, service), "the account connects")
    await sent_back(client, service, window, data)
    await exported(client, service, window, exports, records)
    await backed_up(client, service, window, backups, archive, name)
    await reported(client, service, window)
    recent = await client.invoke("__recent", {"n": 300})
    entries = (recent or {}).get("value") or []
    check(not [e for e in entries if " script-error " in e], "the page met no script error")


def main():
    folder = Path(tempfile.mkdtemp(prefix="kept-flows-", dir=os.environ["HOME"]))
    data = package()
    archive = random.Random(28).randbytes(2 * 1024 * 1024 + 3000)
    name = backup_name(time.time())
    records = history(int(time.time()))
    service = Service(folder, service_script(data, archive, name, records), ARTIFACTS / "kept-flows-service-record.jsonl")

    async def start():
        await run_program(folder, lambda client: flows(client, service, data, archive, name, records))

    try:
        return run_under_window_manager(start)
    finally:
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
