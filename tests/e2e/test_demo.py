#!/usr/bin/python3
"""`make demo` brought up as a new user would: tests/peers/demo.py starts the stand-in service
and the window, and prints an invite; the person reads the privacy notice in French and in
English, accepts it, adds the account with that invite, sees it connect and the assistant's
consent card, and allows the write, which lands in the demo's folder. Closing the window ends
the demo with 0.

The notice in French and English is drawn with a Latin interface font: the page's font stack
names the usual Linux sans fonts before the Chinese ones, so the apostrophes of "l’entreprise"
are ordinary ones, not the Chinese font's full-width marks (screenshots privacy-fr.png and
privacy-en.png are kept to be looked at). The window's class is the application id, and an
ordinary start writes no "page loaded" line to standard error.

  test_demo.py PROGRAM ARTIFACT_FOLDER
"""
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from e2e_support import (DEADLINE, BridgeClient, check, click, close_window, page_and_window, poll, press,
                         run_under_window_manager, settle, type_text, wait_until)
from test_frontend import ACCOUNT_BUTTON, ADD_ACCOUNT_ENTRY, SIGN_IN_BUTTON, consent_questions, event_seen

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
DEMO = Path(__file__).resolve().parent.parent / "peers" / "demo.py"
APP_ID = "com.qvrozaz.Rozaz"
# The one consent card of a page without a conversation: its Allow button.
ALLOW_ON_ONLY_CARD = (408, 546)
# The notice's language buttons, top right of the centred notice in the 1180 x 780 window, and
# its title, which only a change of language redraws.
FRENCH_BUTTON = (760, 62)
ENGLISH_BUTTON = (888, 62)
TITLE_AREA = "500x40+250+82"
STYLE = Path(__file__).resolve().parent.parent.parent / "ui" / "style.css"
CHINESE_FONTS = {"PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei"}


def screenshot(name):
    shot = ARTIFACTS / name
    subprocess.run(["import", "-window", "root", str(shot)], check=False, timeout=DEADLINE)
    check(shot.exists() and shot.stat().st_size > 0, f"screenshot kept at {shot}")


def installed_families():
    listed = subprocess.run(["fc-list", ":", "family"], capture_output=True, text=True).stdout
    return {name.strip() for line in listed.splitlines() for name in line.split(",")}


def first_installed_family():
    """The family of the body's stack that WebKit takes first on this machine: the first one
    named that fontconfig really has (WebKitGTK takes no family that is not installed), or for
    the generic sans-serif, the family fontconfig makes of it (the window maps it to no other
    here: the test's display has no desktop settings, so GTK names only the generic "Sans")."""
    body = re.search(r"\nbody \{.*?font: [^ ]+ ([^;]+);", STYLE.read_text(), re.S)
    stack = [name.strip().strip('"') for name in body.group(1).split(",")] if body else []
    families = installed_families()
    for name in stack:
        if name == "sans-serif":
            matched = subprocess.run(["fc-match", "-f", "%{family[0]}", "sans-serif"],
                                     capture_output=True, text=True).stdout.strip()
            return matched or None, stack
        if name in families:
            return name, stack
    return None, stack


def title_pixels(window):
    grab = subprocess.run(["import", "-window", window, "miff:-"], capture_output=True,
                          timeout=DEADLINE).stdout
    return subprocess.run(["convert", "-", "-crop", TITLE_AREA, "rgb:-"], input=grab,
                          capture_output=True, timeout=DEADLINE).stdout


async def show_notice_in(client, window, button, name):
    before = title_pixels(window)
    click(window, button)
    check(wait_until(lambda: title_pixels(window) != before, step=0.3),
          f"the notice's title changes for {name}")
    await client.invoke("__version")
    shot = ARTIFACTS / f"privacy-{name}.png"
    subprocess.run(["import", "-window", window, str(shot)], check=False, timeout=DEADLINE)
    check(shot.exists() and shot.stat().st_size > 0, f"screenshot of the {name} notice kept at {shot}")


async def the_demo():
    family, stack = first_installed_family()
    check(family is not None and family not in CHINESE_FONTS,
          f"the first installed family of the font stack is a Latin one ({family} of {stack})")

    folder = Path(tempfile.mkdtemp(prefix="demo-", dir=os.environ["HOME"])) / "demo"
    errors = ARTIFACTS / "demo-stderr.txt"
    with errors.open("w") as sink:
        demo = subprocess.Popen(["/usr/bin/python3", str(DEMO), PROGRAM, str(folder)],
                                stdout=subprocess.PIPE, stderr=sink, text=True)
        try:
            await through_the_demo(demo, folder)
        finally:
            close_window()
            try:
                code = demo.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                demo.kill()
                code = "still running"
    check(code == 0, f"closing the window ends the demo with 0 ({code})")
    text = errors.read_text()
    check("page loaded" not in text, f"an ordinary start prints no \"page loaded\" ({text[-300:]!r})")


async def through_the_demo(demo, folder):
    invite = None
    for _ in range(50):
        line = demo.stdout.readline()
        if not line:
            break
        if line.strip().startswith("qavo1."):
            invite = line.strip()
            break
    check(invite is not None, f"the demo prints an invite ({invite})")
    if invite is None:
        return
    discovery = folder / "data" / "com.qvrozaz.Rozaz" / "bridge.json"
    info = wait_until(lambda: discovery.exists() and json.loads(discovery.read_text() or "{}"))
    check(bool(info), "the demo's window writes its bridge.json in the demo's folder")
    if not info:
        return
    async with BridgeClient(info) as client:
        window = await page_and_window(client, paint=True)
        if not window:
            return
        classes = subprocess.run(["xdotool", "search", "--class", "^" + re.escape(APP_ID) + "$"],
                                 capture_output=True, text=True).stdout.split()
        check(window in classes, f"the window's class is the application id {APP_ID} ({classes})")
        await settle(client)
        await show_notice_in(client, window, FRENCH_BUTTON, "fr")
        await show_notice_in(client, window, ENGLISH_BUTTON, "en")
        press("Return")  # the privacy notice's accept button has the focus again
        await settle(client)

        click(window, ACCOUNT_BUTTON)
        await settle(client)
        click(window, ADD_ACCOUNT_ENTRY)
        await settle(client)
        type_text(invite)
        await settle(client)
        screenshot("demo-1-add-account.png")
        click(window, SIGN_IN_BUTTON)

        check(await event_seen(client, "qavo-status", lambda payload: payload == "online"),
              "the demo's account connects: the shell reports online")
        questions = await consent_questions(client, 1)
        check(len(questions) == 1 and questions[0].get("tool") == "fs_write"
              and "demo.txt" in questions[0].get("summary", ""),
              f"the scripted assistant asks to write demo.txt ({questions})")
        await settle(client)
        screenshot("demo-2-online-consent-card.png")

        click(window, ALLOW_ON_ONLY_CARD)
        written = folder / "home" / "QV Rozaz" / "demo.txt"
        check(bool(await poll(written.is_file)), f"Allow writes {written}")
        await settle(client)
        screenshot("demo-3-allowed.png")


if __name__ == "__main__":
    sys.exit(run_under_window_manager(the_demo))
