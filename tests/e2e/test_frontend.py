#!/usr/bin/python3
"""End to end through the real window, the real shell and a stand-in service. Three starts of
the program with one HOME: declining the privacy notice ends the program; then the owner accepts
it, adds an account from an invite and the page connects; the account shows "online" under the
member name the service announced; two tool calls that need the owner's consent show as cards,
and the owner's answers reach the tools; after a restart the page connects that account by
itself.

What only a person can do in the page (the notice, the account dialog, the cards' buttons) is
done as a person would, with the keyboard and the mouse through xdotool; what happened is read
back through the bridge (the page's stored preferences, the shell's events, the page's recent
events) and from the stand-in service's record of every frame the device sent. Screenshots of
each step go to the artifact folder.

  test_frontend.py PROGRAM ARTIFACT_FOLDER
"""
import asyncio
import base64
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from e2e_support import (DEADLINE, BridgeClient, check, click, colours_in, page_and_window, poll, press,
                         run_program, run_under_window_manager, screenshot, Service, settle, start_program,
                         type_text, visible_windows, wait_until, xdotool)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
# Without a root of its own the account's tools work in the default device root under HOME.
DEVICE_ROOT = Path(os.environ["HOME"]) / "QV Rozaz"

PRIVACY_VERSION = "2026-11-16"
MEMBER = "王小明"
INVITE_CODE = "E2E-4711"
TYPED_NAME = "e2e"
# Two writes of the stand-in assistant: request id, path, text.
WRITES = [(41, "e2e-first.txt", "the first write\n"), (42, "e2e-second.txt", "the second write, longer\n")]
REFUSAL = ("the device owner declined this fs_write call; do not retry it \u2014 continue another "
           "way or say what you need and why")

# Places in the window (1180 x 780, the page fills it), as a person would click them. The account
# button and its menu sit at the bottom of the sidebar, right of the icon rail; dialogs are
# centred; a conversation-less page centres the consent cards together with the composer, so the
# cards' buttons move with their number.
ACCOUNT_BUTTON = (122, 780 - 28)
ADD_ACCOUNT_ENTRY = (178, 780 - 149)
SIGN_IN_BUTTON = (758, 509)
OPEN_SPACE = (800, 120)
ALLOW_ON_FIRST_OF_TWO_CARDS = (408, 483)
DENY_ON_ONLY_CARD = (471, 546)


def fs_write_call(call):
    request_id, path, text = call
    return {"request": {"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                        "params": {"name": "fs_write", "arguments": {"path": path, "text": text}}}}


def pairing_text(url, code):
    record = json.dumps({"u": url, "p": "", "c": code}, separators=(",", ":")).encode()
    return "qavo1." + base64.urlsafe_b64encode(record).decode().rstrip("=")


async def stored(client):
    reply = await client.invoke("__prefs")
    return reply["value"] if reply and reply["ok"] else {}


async def stored_prefs(client):
    try:
        return json.loads((await stored(client)).get("qavo-prefs", "{}"))
    except ValueError:
        return {}


def active_connection(prefs):
    for connection in (prefs or {}).get("connections", []):
        if connection.get("id") == prefs.get("active"):
            return connection
    return {}


async def event_seen(client, name, test):
    def matches(message):
        return message.get("t") == "event" and message.get("name") == name and test(message.get("payload"))
    if any(matches(event) for event in client.events):
        return True
    return await client.receive_until(matches) is not None


async def sign_in_with_invite(client, window, service):
    """A first start as a person goes through it: accept the privacy notice, add an account
    from an invite in the account dialog, sign in. Whether the page then reports online."""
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


async def consent_questions(client, count):
    """The payloads of the first `count` consent questions, in the order they came."""
    def questions():
        return [event["payload"] for event in client.events if event.get("name") == "qavo-consent"]
    if len(questions()) < count:
        await client.receive_until(lambda message: len(questions()) >= count)
    return questions()[:count]


def summary_of(write):
    _, path, text = write
    return f"write {path} ({len(text.encode())} bytes)"


def member_payload(payload):
    try:
        return json.loads(payload).get("name") == MEMBER
    except (TypeError, ValueError, AttributeError):
        return False


# ---- the run -----------------------------------------------------------------------------

async def decline_ends_the_program(folder):
    """Declining the notice ends the program, and nothing reached the service."""
    process, info = start_program(PROGRAM, {"QAVO_KEY_FILE": str(folder / "device.key")})
    async with BridgeClient(info) as client:
        await page_and_window(client, paint=True)
        await settle(client)
        press("shift+Tab", "Return")  # from the focused accept button back to decline
        try:
            code = await asyncio.to_thread(process.wait, DEADLINE)
        except subprocess.TimeoutExpired:
            process.kill()
            code = "still running"
    check(code == 0, f"declining the privacy notice ends the program with 0 ({code})")


async def restart_reconnects(client, service):
    """The next start: no notice, no invite; the page connects the member's account by itself."""
    check(await client.wait_for_page() is not None, "after a restart the page loads again")
    check(await event_seen(client, "qavo-status", lambda payload: payload == "online"),
          "after a restart the page connects by itself and the shell reports online")
    hellos = [frame for frame in service.frames(0) if frame.get("t") == "hello"]
    check(len(hellos) == 2 and "invite" not in hellos[1]
          and hellos[1].get("device_id") == hellos[0].get("device_id"),
          f"the second hello comes from the same account key and presents no invite ({hellos[1:]})")
    values = await stored(client)
    check(values.get("qavo-privacy") == PRIVACY_VERSION, "the accepted notice is still accepted")
    window = wait_until(visible_windows)
    if window:
        check(wait_until(lambda: colours_in(window[0]) > 16), "the page paints in the window again")
    await settle(client)
    screenshot("frontend-8-restart-online.png")


async def through_the_page(client, service):
    window = await page_and_window(client, paint=True)
    if not window:
        return

    # The notice waits for the owner (a declined one was not kept), and nothing connects before it.
    values = await stored(client)
    check("qavo-privacy" not in values, f"the privacy notice is not accepted at the first start ({sorted(values)})")
    await settle(client)
    screenshot("frontend-1-privacy.png")
    press("Return")  # the accept button has the focus

    async def accepted():
        values = await stored(client)
        return values if values.get("qavo-privacy") == PRIVACY_VERSION else None
    values = await poll(accepted)
    check(bool(values), f"Enter on the notice accepts it: qavo-privacy is {PRIVACY_VERSION}")
    check(bool(values) and values.get("qavo-privacy-at", "").endswith("Z"),
          f"the time of acceptance is kept in UTC ({values and values.get('qavo-privacy-at')})")
    prefs = await stored_prefs(client)
    check(prefs.get("connected") is False and len(prefs.get("connections", [])) == 1,
          "before an invite there is only the default account, not connected")
    check(service.entries() == [], "nothing reached the service before an invite")

    # The owner's writes ask from now on (the settings screen would send the same).
    consent = await client.invoke("set_consent", {"mode": "all"})
    check(bool(consent) and consent["ok"], f"set_consent all through the bridge ({consent})")

    # Account button, "+ Add account", the invite (wrapped as a mail program may wrap it; the
    # page drops the blanks), a name, then Sign in.
    click(window, ACCOUNT_BUTTON)
    await settle(client)
    screenshot("frontend-2-account-menu.png")
    click(window, ADD_ACCOUNT_ENTRY)
    await settle(client)
    invite = pairing_text(service.url, INVITE_CODE)
    type_text(invite[:30])
    press("Return")
    type_text(invite[30:])
    press("Tab")
    type_text(TYPED_NAME)
    await settle(client)
    screenshot("frontend-3-add-account.png")
    click(window, SIGN_IN_BUTTON)

    async def added():
        prefs = await stored_prefs(client)
        return prefs if len(prefs.get("connections", [])) == 2 else None
    prefs = await poll(added)
    check(bool(prefs), "Sign in adds a second account")
    connection = active_connection(prefs)
    check(connection.get("url") == service.url and connection.get("pin") == "",
          f"the new account is the active one, with the invite's server ({connection})")

    check(await event_seen(client, "qavo-member", member_payload),
          "the shell reports the member name the service announced")
    check(await event_seen(client, "qavo-status", lambda payload: payload == "online"),
          "the shell reports online")
    hellos = [frame for frame in service.frames(0) if frame.get("t") == "hello"]
    check(len(hellos) == 1 and hellos[0].get("invite") == INVITE_CODE,
          f"the device presented the invite's code in its one hello ({hellos})")

    async def registered():
        prefs = await stored_prefs(client)
        connection = active_connection(prefs)
        return prefs if connection.get("name") == MEMBER and \
            INVITE_CODE in connection.get("invites", []) else None
    prefs = await poll(registered)
    check(bool(prefs), "the account takes the member's name over the typed one and counts the invite as registered")
    check(bool(prefs) and prefs.get("connected") is True, "the page remembers it is connected")
    connection = active_connection(prefs)
    check(not {"invite", "pending", "from"} & connection.keys(),
          f"nothing of the invite is left pending ({connection})")

    # Both writes ask at once; their cards stack in the order the questions came, which the two
    # calls racing each other decide. The owner allows the top card's write and denies the other.
    questions = await consent_questions(client, len(WRITES))
    summaries = [question.get("summary") for question in questions]
    expected = {summary_of(write): write for write in WRITES}
    check(sorted(summaries) == sorted(expected) and all(q.get("tool") == "fs_write" for q in questions),
          f"each write asks the owner with its summary ({questions})")
    if sorted(summaries) != sorted(expected):
        return
    allowed, denied = expected[summaries[0]], expected[summaries[1]]
    check(all(service.answer(request_id) is None for request_id, _, _ in WRITES),
          "both writes wait for the owner")
    await settle(client)
    screenshot("frontend-4-online-two-cards.png")

    click(window, ALLOW_ON_FIRST_OF_TWO_CARDS)
    answer = await poll(lambda: service.answer(allowed[0]))
    check(answer == {"id": allowed[0], "result": {"written": len(allowed[2].encode())}},
          f"Allow on the top card lets {allowed[1]} be written ({answer})")
    written = DEVICE_ROOT / allowed[1]
    check(written.is_file() and written.read_text() == allowed[2], f"the allowed write made {written}")
    check(service.answer(denied[0]) is None, "the other write still waits for its card")
    await settle(client)
    screenshot("frontend-5-one-card-left.png")

    click(window, DENY_ON_ONLY_CARD)
    answer = await poll(lambda: service.answer(denied[0]))
    check(answer == {"id": denied[0], "error": {"code": -1, "message": REFUSAL}},
          f"Deny on the remaining card refuses {denied[1]} ({answer})")
    check(not (DEVICE_ROOT / denied[1]).exists(), "the denied write made no file")
    await settle(client)
    screenshot("frontend-6-answered.png")

    # The account menu lists both accounts, the member's one current and online.
    click(window, ACCOUNT_BUTTON)
    await settle(client)
    screenshot("frontend-7-accounts-online.png")
    press("Escape")
    # The pointer leaves the account button, so its tooltip is not up when the window closes.
    xdotool("mousemove", "--window", window, *map(str, OPEN_SPACE))

    recent = await client.invoke("__recent", {"n": 300})
    errors = [entry for entry in (recent or {}).get("value") or [] if " script-error " in entry]
    check(bool(recent) and recent["ok"] and errors == [], f"the page met no script error ({errors})")


def main():
    # Inside the test's own HOME, which tests/e2e/run.sh removes; the service's record of what
    # the device sent is kept with the screenshots.
    folder = Path(tempfile.mkdtemp(prefix="frontend-", dir=os.environ["HOME"]))
    # The first connection: both writes come at once right after the login, so two cards stack
    # in the page. The connection after a restart only logs in.
    first = {"welcome": {"member": MEMBER}, "after_login": [fs_write_call(write) for write in WRITES]}
    service = Service(folder, {"sessions": [first, {"welcome": {"member": MEMBER}}]},
                      ARTIFACTS / "frontend-service-record.jsonl")

    async def declined_start():
        await decline_ends_the_program(folder)

    async def first_start():
        await run_program(folder, lambda client: through_the_page(client, service))

    async def second_start():
        await run_program(folder, lambda client: restart_reconnects(client, service))

    try:
        return run_under_window_manager(declined_start, first_start, second_start)
    finally:
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
