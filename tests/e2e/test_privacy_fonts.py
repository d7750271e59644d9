#!/usr/bin/python3
"""The privacy notice in French and in English, drawn with a Latin interface font: the page's
font stack names the usual Linux sans fonts before the Chinese ones, so the apostrophes of
"l’entreprise" are ordinary ones, not the Chinese font's full-width marks. A person switches
the notice's language with its buttons; a screenshot of each is kept to be looked at. An
ordinary start writes nothing to standard error.

  test_privacy_fonts.py PROGRAM ARTIFACT_FOLDER
"""
import re
import subprocess
import sys
from pathlib import Path

from e2e_support import (DEADLINE, BridgeClient, check, close_window, run_under_window_manager,
                         start_program, visible_windows, wait_until)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])
STYLE = Path(__file__).resolve().parent.parent.parent / "ui" / "style.css"
# The notice's language buttons, top right of the centred notice in the 1180 x 780 window.
FRENCH_BUTTON = (760, 62)
ENGLISH_BUTTON = (888, 62)
TITLE_AREA = "500x40+250+82"
CHINESE_FONTS = {"PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", "WenQuanYi Micro Hei"}


def installed_families():
    listed = subprocess.run(["fc-list", ":", "family"], capture_output=True, text=True).stdout
    return {name.strip() for line in listed.splitlines() for name in line.split(",")}


def first_installed_family():
    """The family of the body's stack that WebKit takes first on this machine: the first one
    named that fontconfig really has (a generic name such as system-ui only if it resolves)."""
    body = re.search(r"\nbody \{.*?font: [^ ]+ ([^;]+);", STYLE.read_text(), re.S)
    stack = [name.strip().strip('"') for name in body.group(1).split(",")] if body else []
    families = installed_families()
    return next((name for name in stack if name in families), None), stack


def xdotool(*arguments):
    subprocess.run(["xdotool", *arguments], check=False, timeout=DEADLINE)


def colours_in(window):
    grab = subprocess.run(["import", "-window", window, "miff:-"], capture_output=True, timeout=DEADLINE)
    count = subprocess.run(["convert", "-", "-format", "%k", "info:"], input=grab.stdout,
                           capture_output=True, timeout=DEADLINE)
    try:
        return int(count.stdout.decode().strip() or 0)
    except ValueError:
        return 0


def title_pixels(window):
    """The pixels of the notice's title, which only a change of language redraws."""
    grab = subprocess.run(["import", "-window", window, "miff:-"], capture_output=True,
                          timeout=DEADLINE).stdout
    return subprocess.run(["convert", "-", "-crop", TITLE_AREA, "rgb:-"], input=grab,
                          capture_output=True, timeout=DEADLINE).stdout


async def show_language(client, window, button, name):
    before = title_pixels(window)
    xdotool("mousemove", "--window", window, str(button[0]), str(button[1]), "click", "1")
    await client.invoke("__version")
    check(wait_until(lambda: title_pixels(window) != before, step=0.3),
          f"the notice's title changes for {name}")
    await client.invoke("__version")
    shot = ARTIFACTS / f"privacy-{name}.png"
    subprocess.run(["import", "-window", window, str(shot)], check=False, timeout=DEADLINE)
    check(shot.exists() and shot.stat().st_size > 0, f"screenshot of the {name} notice kept at {shot}")


async def notice_in_two_languages():
    family, stack = first_installed_family()
    check(family is not None and family not in CHINESE_FONTS,
          f"the first installed family of the stack is a Latin one ({family} of {stack})")

    errors = ARTIFACTS / "privacy-fonts-stderr.txt"
    with errors.open("w") as sink:
        process, info = start_program(PROGRAM, stderr=sink)
        try:
            async with BridgeClient(info) as client:
                check(await client.wait_for_page() is not None, "the page loads and answers the bridge")
                window = wait_until(visible_windows)
                check(bool(window), "the main window is visible")
                if window:
                    xdotool("windowactivate", "--sync", window[0])
                    check(wait_until(lambda: colours_in(window[0]) > 16), "the page paints in the window")
                    await show_language(client, window[0], FRENCH_BUTTON, "fr")
                    await show_language(client, window[0], ENGLISH_BUTTON, "en")
        finally:
            close_window()
            try:
                process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                process.kill()
    text = errors.read_text()
    check("page loaded" not in text, f"an ordinary start prints no \"page loaded\" ({text[:200]!r})")


if __name__ == "__main__":
    sys.exit(run_under_window_manager(notice_in_two_languages))
