"""What the window tests share: checks that are counted, waiting, the window as xdotool sees it,
starting the program and waiting for its bridge.json, and a bridge client that drives the page.
The environment is the one tests/e2e/run.sh makes (private X server, D-Bus, HOME, XDG folders).
"""
import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import websockets

DATA = Path(os.environ["XDG_DATA_HOME"]) / "com.qvrozaz.Rozaz"
DISCOVERY = DATA / "bridge.json"
TITLE = "QV Rozaz"
FAKE_SERVICE = Path(__file__).resolve().parent.parent / "peers" / "fake_service.py"
# Generous: a loaded two-core machine starting WebKit under the sanitizers.
DEADLINE = int(os.environ.get("QV_E2E_DEADLINE", "90"))
# Every place the message box's top edge takes in the window, left of its send button.
COMPOSER_REACH = (370, 500, 630, 280)

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait_until(predicate, seconds=DEADLINE, step=0.2):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def visible_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + TITLE + "$"],
                           capture_output=True, text=True)
    return found.stdout.split()


def start_program(program, extra_environment=None, stderr=None):
    """Starts the program; `stderr`, an open file, receives its standard error if given."""
    if DISCOVERY.exists():
        DISCOVERY.unlink()
    environment = dict(os.environ, **(extra_environment or {}))
    process = subprocess.Popen([program], env=environment, stderr=stderr)

    def discovered():
        try:
            info = json.loads(DISCOVERY.read_text())
        except (OSError, ValueError):
            return None
        return info if info.get("pid") == process.pid else None

    info = wait_until(discovered)
    if not info:
        process.kill()
        raise SystemExit("the program never wrote bridge.json")
    return process, info


class BridgeClient:
    def __init__(self, info):
        self.info = info
        self.next_id = 1
        self.events = []
        self.replies = {}

    async def __aenter__(self):
        self.socket = await websockets.connect(f"ws://127.0.0.1:{self.info['port']}/",
                                               max_size=None, open_timeout=DEADLINE)
        await self.socket.send(json.dumps({"t": "hello", "token": self.info["token"]}))
        self.hello = await self.receive_until(lambda m: m.get("t") == "hello")
        return self

    async def __aexit__(self, *exc):
        await self.socket.close()

    async def receive_until(self, predicate, seconds=DEADLINE):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                message = json.loads(await asyncio.wait_for(self.socket.recv(), left))
            except asyncio.TimeoutError:
                return None
            if message.get("t") == "event":
                self.events.append(message)
            elif message.get("t") == "reply":
                self.replies[message["id"]] = message
            if predicate(message):
                return message

    async def event_since(self, mark, name, test=lambda payload: True, seconds=DEADLINE):
        """The first event `name` whose payload passes `test` among those recorded from index
        `mark` of `events` on, waiting for more while none has. An event that came while an
        invoke awaited its reply is recorded there, not handed to a later receive_until."""
        def matches(message):
            return message.get("t") == "event" and message.get("name") == name and test(message.get("payload"))
        for event in self.events[mark:]:
            if matches(event):
                return event
        return await self.receive_until(matches, seconds)

    async def invoke(self, cmd, args=None, seconds=DEADLINE):
        request_id = self.next_id
        self.next_id += 1
        message = {"t": "invoke", "id": request_id, "cmd": cmd}
        if args is not None:
            message["args"] = args
        await self.socket.send(json.dumps(message))
        if request_id in self.replies:
            return self.replies.pop(request_id)
        reply = await self.receive_until(lambda m: m.get("t") == "reply" and m["id"] == request_id,
                                         seconds)
        self.replies.pop(request_id, None)
        return reply

    async def wait_for_page(self):
        # Until the page has loaded its scripts, __bridgeInvoke does not exist and a request
        # gets no answer; ask again until one comes.
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            reply = await self.invoke("__version", seconds=2)
            if reply and reply["ok"]:
                return reply
            if reply:
                await asyncio.sleep(0.5)  # the window is not created yet
        return None


def close_window(attempts=3):
    """Alt+F4 on the shown window, as a user would, pressed again (as a user would) while the
    window stays shown: on a loaded machine a key press can be lost before openbox sees it."""
    for _ in range(attempts):
        windows = visible_windows()
        if not windows:
            return
        # openbox closes the active window on Alt+F4.
        subprocess.run(["xdotool", "windowactivate", "--sync", windows[0]], check=False, timeout=30)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+F4"], check=False, timeout=30)
        if wait_until(lambda: not visible_windows(), seconds=15):
            return



def json_lines(path):
    """The objects of a file written a JSON object a line by another process. The writer may be
    in the middle of a line as it is read: only the lines it ended count yet."""
    try:
        text = path.read_text()
    except OSError:
        return []
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]


class Service:
    """tests/peers/fake_service.py as a child process, with its script and record file."""

    def __init__(self, folder, script, record):
        self.record = record
        if record.exists():
            record.unlink()
        script_file = folder / "script.json"
        script_file.write_text(json.dumps(script))
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(FAKE_SERVICE), "serve", "--script", str(script_file),
             "--record", str(self.record)], stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            self.process.kill()
            raise SystemExit(f"the fake service did not start ({ready})")
        self.url = f"ws://127.0.0.1:{ready[1]}"

    def entries(self):
        return json_lines(self.record)

    def frames(self, plane):
        return [entry["json"] for entry in self.entries()
                if entry.get("plane") == plane and isinstance(entry.get("json"), dict)]

    def answer(self, request_id):
        for message in self.frames(1):
            if message.get("id") == request_id and ("result" in message or "error" in message):
                return message
        return None

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.process.kill()

    def sent(self, t):
        """The control messages of type `t` the device sent, in order."""
        return [message for message in self.frames(0) if message.get("t") == t]


def close_and_wait(process):
    """Closes the window as a user would and waits for the program to end: its exit code, or
    "still running" when it did not end in time (it is then killed)."""
    close_window()
    try:
        return process.wait(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        # Tells a close that never arrived from a program that did not finish ending.
        shown = "still shown" if visible_windows() else "gone"
        process.kill()
        return f"still running, its window {shown}"


async def run_program(key_folder, steps):
    """Runs the program under test (the test's first argument) with its device keys in
    `key_folder`, hands `steps` a bridge client, then closes the window as a person would;
    checks that the program ends with 0."""
    process, info = start_program(sys.argv[1], {"QAVO_KEY_FILE": str(key_folder / "device.key")})
    try:
        async with BridgeClient(info) as client:
            await steps(client)
    finally:
        code = close_and_wait(process)
    check(code == 0, f"closing the window ends the program with 0 ({code})")


# ---- the person at the window ------------------------------------------------------------

def xdotool(*arguments):
    """Runs xdotool; what it printed (window ids, geometry)."""
    return subprocess.run(["xdotool", *map(str, arguments)], capture_output=True, text=True, check=False,
                          timeout=DEADLINE).stdout


def activate(window, attempts=3):
    """Brings the window to the front and waits until the window manager says it is the active
    one, so that keys pressed next reach it; asks again when a loaded window manager missed the
    request. Whether it became active."""
    for _ in range(attempts):
        xdotool("windowactivate", "--sync", window)
        if wait_until(lambda: xdotool("getactivewindow").strip() == str(int(window)), 10):
            return True
    return False


def click(window, position):
    xdotool("mousemove", "--window", window, str(position[0]), str(position[1]), "click", "1")


# Nothing holds a modifier in this X server; xdotool's own clearing could put back a Shift that
# its previous typing had only just let go of.
def press(*keys):
    xdotool("key", "--delay", "100", *keys)


def type_text(text):
    xdotool("type", "--delay", "30", text)


def screenshot(name):
    shot = Path(sys.argv[2]) / name
    subprocess.run(["import", "-window", "root", str(shot)], check=False, timeout=DEADLINE)
    check(shot.exists() and shot.stat().st_size > 0, f"screenshot kept at {shot}")


def colours_in(window):
    """How many colours the window shows now: one while the page has not painted yet."""
    grab = subprocess.run(["import", "-window", window, "miff:-"], capture_output=True, timeout=DEADLINE)
    count = subprocess.run(["convert", "-", "-format", "%k", "info:"], input=grab.stdout,
                           capture_output=True, timeout=DEADLINE)
    try:
        return int(count.stdout.decode().strip() or 0)
    except ValueError:
        return 0


async def settle(client):
    # The window handles input and bridge requests in turn: once a request made after an action
    # is answered, the action has reached the page. The pause lets the page paint it.
    await client.invoke("__version")
    await asyncio.sleep(1)


async def poll(probe, seconds=DEADLINE):
    """The first true value of `probe` (a function or a coroutine function), asked every half
    second; its last value when the deadline passes."""
    end = time.monotonic() + seconds
    while True:
        value = probe()
        if asyncio.iscoroutine(value):
            value = await value
        if value or time.monotonic() > end:
            return value
        await asyncio.sleep(0.5)


async def page_and_window(client, paint=False):
    """Checks that the page answers the bridge and the main window is shown; with `paint`, brings
    the window to the front and waits for the page's first frame in it (WebKit paints some time
    after the page's scripts ran, and a person waits for it). The window's id, or None."""
    check(await client.wait_for_page() is not None, "the page loads and answers the bridge")
    windows = wait_until(visible_windows)
    check(bool(windows), "the main window is visible")
    if not windows:
        return None
    window = windows[0]
    if paint:
        xdotool("windowactivate", "--sync", window)
        check(wait_until(lambda: colours_in(window) > 16), "the page paints in the window")
    return window


def window_manager_ready():
    """True once a window manager has announced itself on the root window."""
    found = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True)
    return "window id" in found.stdout


def run_under_window_manager(*runs):
    """Runs each coroutine function in turn with openbox managing the windows; the exit code."""
    name = Path(sys.argv[0]).stem
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A window mapped before openbox manages the screen keeps no frame and no focus.
    check(bool(wait_until(window_manager_ready)), "openbox manages the screen")
    try:
        for run in runs:
            asyncio.run(run())
    finally:
        wm.terminate()
        wm.wait()
    if failures:
        print(f"{name}: {len(failures)} check(s) failed", flush=True)
        return 1
    print(f"{name}: all checks passed", flush=True)
    return 0


# ---- what a person sees and hands over -----------------------------------------------------

def use_downloads_folder(folder):
    """Makes `folder` the desktop's Downloads folder: the user-dirs setting GLib reads from
    XDG_CONFIG_HOME names it. Written before the program starts, since GLib reads it once."""
    folder.mkdir(parents=True, exist_ok=True)
    config = Path(os.environ["XDG_CONFIG_HOME"])
    config.mkdir(parents=True, exist_ok=True)
    (config / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{folder}"\n')


def window_area(window, x, y, width, height):
    """The pixels of a part of the window (its own coordinates), red, green and blue bytes row
    by row: to tell when it changes, or to read its colours."""
    grab = subprocess.run(["import", "-window", window, "-crop", f"{width}x{height}+{x}+{y}", "-depth", "8",
                           "rgb:-"], capture_output=True, timeout=60)
    return grab.stdout


def window_colours(window, x, y, width, height):
    """The colours of a part of the window as (red, green, blue) triples of 0 to 255."""
    data = window_area(window, x, y, width, height)
    return [tuple(data[at:at + 3]) for at in range(0, len(data) - 2, 3)]


def window_pixel(window, x, y):
    """The colour of one point of the window, (0, 0, 0) if it cannot be read."""
    return (window_colours(window, x, y, 1, 1) or [(0, 0, 0)])[0]


def focus_composer(window, point):
    """Clicks the message box until it shows the focus. The web view takes clicks and keys in
    queues of their own: keys typed right after a click may reach the page before the click
    has moved the focus, and be lost, or land in what the click is about to replace."""
    activate(window)
    for _ in range(3):
        click(window, point)
        if wait_until(lambda: composer_focused(window), 15):
            return True
    return False


def composer_focused(window):
    """Whether the box's focused edge is drawn: a line of its dark pink, which the send button's
    rim (left out of the area) is the only other place to show."""
    edge = [c for c in window_colours(window, *COMPOSER_REACH)
            if 120 <= c[0] <= 180 and 40 <= c[1] <= 85 and 65 <= c[2] <= 110]
    return len(edge) >= 200


def steady(probe, seconds):
    """Asks `probe` every half second until it answers the same twice in a row, or the time is
    up; its last answer."""
    last = [None]

    def same():
        now = probe()
        unchanged, last[0] = now == last[0], now
        return unchanged
    wait_until(same, seconds, step=0.5)
    return last[0]


def settled(window, area):
    """Waits until the part of the window shows the same twice in a row: what a key or a click
    started there (a folder read, a completion, a dialog opening or closing) has been drawn."""
    steady(lambda: window_area(window, *area), 30)


def window_origin(window):
    """Where the window's top left corner is on the screen."""
    shown = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                           text=True, timeout=30).stdout
    geometry = dict(line.split("=", 1) for line in shown.splitlines() if "=" in line)
    return int(geometry["X"]), int(geometry["Y"])


def page_only_events(record, name):
    """The events named `name` that the window handed to its page alone, from the file that
    QV_TEST_PAGE_EVENTS named for the program."""
    return [event for event in json_lines(record) if event.get("name") == name]


def click_until_changed(window, point, area, clicks=3, seconds=20):
    """Clicks `point` of the window until the part `area` (x, y, width, height) of it shows
    something else, as a person clicks again when a slow window showed nothing; whether it did."""
    for _ in range(clicks):
        before = window_area(window, *area)
        subprocess.run(["xdotool", "mousemove", "--window", window, str(point[0]), str(point[1]),
                        "click", "1"], check=False, timeout=30)
        if wait_until(lambda: window_area(window, *area) != before, seconds):
            return True
    return False

