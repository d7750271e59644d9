#!/usr/bin/python3
"""`make demo`: the main road on one machine, without the operator's server. The project's
stand-in service (fake_service.py) runs on loopback with a scripted assistant, and the window
opens in a private profile of its own; the printed invite adds the account through the page's
usual "+ Add account".

  demo.py PROGRAM FOLDER

The scripted assistant, once the account has signed in, asks to write "demo.txt" in the
account's folder (FOLDER/home/QV Rozaz): the window shows it as a consent card, and Allow
writes the file. A chat message sent from the window is answered with a short reply.

Everything of the demo lives in FOLDER (made fresh on every start): the window's HOME and XDG
folders, its device key (a file, not the desktop keychain) and the service's record of what the
device sent (service-record.jsonl). The window runs in a D-Bus session of its own, so a copy
of the program already open on the desktop is neither reused nor disturbed. Closing the window
ends the demo; so does Ctrl+C.

This is a test peer put to use: the program itself has no demo mode.
"""
import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import websockets

HERE = Path(__file__).resolve().parent
FAKE_SERVICE = HERE / "fake_service.py"
APP_ID = "com.qvrozaz.Rozaz"
INVITE_CODE = "DEMO-0001"
MEMBER = "Demo"
DEMO_FILE = "demo.txt"
DEMO_TEXT = "Written by the demo assistant, after you allowed it.\n"
REPLY = ("Hello! I am the demo assistant of the stand-in service. I can ask before I write a "
         "file on this computer: you have seen that card already.")
DEADLINE = 120

# The assistant's script: the consent question (a file write, which asks once writes ask),
# then a reply to the first chat message.
SCRIPT = {
    "welcome": {"member": MEMBER},
    "after_login": [
        {"request": {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                     "params": {"name": "fs_write",
                                "arguments": {"path": DEMO_FILE, "text": DEMO_TEXT}}}},
        {"wait_for": {"t": "chat_send"}, "timeout": None},
        {"send": {"t": "chat_event", "session": "demo-1", "kind": "created", "text": "Demo"}},
        {"send": {"t": "chat_event", "session": "demo-1", "kind": "text", "text": REPLY}},
    ],
}


def invite_text(url):
    """The invite a person pastes into "+ Add account": the service's address and a code."""
    record = json.dumps({"u": url, "p": "", "c": INVITE_CODE}, separators=(",", ":")).encode()
    return "qavo1." + base64.urlsafe_b64encode(record).decode().rstrip("=")


def say(text):
    print(text, flush=True)


def start_service(folder):
    script = folder / "script.json"
    script.write_text(json.dumps(SCRIPT))
    service = subprocess.Popen(
        ["/usr/bin/python3", str(FAKE_SERVICE), "serve", "--script", str(script),
         "--record", str(folder / "service-record.jsonl")], stdout=subprocess.PIPE, text=True)
    ready = service.stdout.readline().split()
    if len(ready) != 2 or ready[0] != "ready":
        service.kill()
        sys.exit(f"demo: the stand-in service did not start ({ready})")
    return service, f"ws://127.0.0.1:{ready[1]}"


def window_environment(folder):
    environment = dict(os.environ)
    places = {"HOME": "home", "XDG_DATA_HOME": "data", "XDG_CONFIG_HOME": "config",
              "XDG_CACHE_HOME": "cache", "XDG_STATE_HOME": "state"}
    for variable, name in places.items():
        (folder / name).mkdir(parents=True, exist_ok=True)
        environment[variable] = str(folder / name)
    environment["QAVO_KEY_FILE"] = str(folder / "device.key")
    return environment


async def writes_ask(discovery, window):
    """Once the page is up, has the shell ask before file writes, through the bridge: the
    page's stored choice (nothing asks) would let the assistant's write through unseen."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end and window.poll() is None:
        try:
            info = json.loads(discovery.read_text())
        except (OSError, ValueError):
            await asyncio.sleep(0.3)
            continue
        try:
            async with websockets.connect(f"ws://127.0.0.1:{info['port']}/", open_timeout=10) as socket:
                await socket.send(json.dumps({"t": "hello", "token": info["token"]}))
                request = 0
                while time.monotonic() < end:
                    request += 1
                    await socket.send(json.dumps({"t": "invoke", "id": request, "cmd": "set_consent",
                                                  "args": {"mode": "all"}}))
                    reply = await reply_to(socket, request)
                    # Before the page's scripts have loaded a request gets no answer.
                    if reply and reply.get("ok"):
                        return True
                    await asyncio.sleep(0.5)
        except (OSError, websockets.WebSocketException, KeyError):
            await asyncio.sleep(0.5)
    return False


async def reply_to(socket, request):
    try:
        while True:
            message = json.loads(await asyncio.wait_for(socket.recv(), 3))
            if message.get("t") == "reply" and message.get("id") == request:
                return message
    except asyncio.TimeoutError:
        return None


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: demo.py PROGRAM FOLDER")
    program, folder = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    if not os.access(program, os.X_OK):
        sys.exit(f"demo: no program at {program}")
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)

    service, url = start_service(folder)
    environment = window_environment(folder)
    discovery = folder / "data" / APP_ID / "bridge.json"
    command = [str(program)]
    if shutil.which("dbus-run-session"):
        command = ["dbus-run-session", "--", *command]
    window = subprocess.Popen(command, env=environment)
    signal.signal(signal.SIGTERM, lambda *_: window.terminate())
    say("")
    say("QV Rozaz demo: a stand-in service runs at " + url)
    say("  1. Accept the privacy notice.")
    say("  2. Account button (bottom left) > + Add account, paste this invite, Sign in:")
    say("")
    say("     " + invite_text(url))
    say("")
    say("  3. The account comes online and the assistant asks to write " + DEMO_FILE + ":")
    say("     Allow writes it to " + str(folder / "home" / "QV Rozaz" / DEMO_FILE))
    say("Close the window to end the demo.")
    try:
        if not asyncio.run(writes_ask(discovery, window)):
            say("demo: could not reach the window's bridge; the write will not ask first")
        window.wait()
    except KeyboardInterrupt:
        window.terminate()
        window.wait()
    finally:
        service.terminate()
        service.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
