#!/usr/bin/python3
"""End to end through the real window, the real shell and a stand-in service: a conversation of
3 MiB that has been idle longer than the administrator's delay moves to this computer by itself.
The stand-in sends the package in parts; the page checks each part, has the shell write it,
and confirms with the SHA-256 of what the disk holds, which must be the package's; the file in
the application's data folder is the package byte for byte.

  test_kept.py PROGRAM ARTIFACT_FOLDER
"""
import base64
import hashlib
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from e2e_support import (DEADLINE, check, page_and_window, poll, run_program, run_under_window_manager,
                         screenshot, settle)
from test_frontend import MEMBER, Service, sign_in_with_invite

ARTIFACTS = Path(sys.argv[2])
ACCOUNT = "u1"
CONVERSATION = "3f2b8c1e-5a7d-4e21-9b0c-8d6f4a2e1c90"
PART = 1 << 20
KEPT = Path(os.environ["XDG_DATA_HOME"]) / "com.qvrozaz.Rozaz" / "conversations" / ACCOUNT / f"{CONVERSATION}.qvconv"


def package():
    """A conversation file of about 3 MiB: the marker, the head and its records."""
    records = [json.dumps([1765360800 + i, "user" if i % 2 == 0 else "text", f"message {i} " + "x" * 3000])
               for i in range(1050)]
    head = json.dumps({"id": CONVERSATION, "title": "A long one", "updated_at": 1765360800,
                       "created_at": 1765360000, "events": len(records)})
    return ("QVCONV1\n" + head + "\n" + "\n".join(records) + "\n").encode()


def event(kind, fields):
    return {"send": {"t": "chat_event", "session": CONVERSATION, "kind": kind,
                     "text": json.dumps({"session": CONVERSATION, **fields})}}


def script(data):
    digest = hashlib.sha256(data).hexdigest()
    zero = {"requests": 0, "input": 0, "cache_write": 0, "cache_read": 0, "output": 0,
            "compactions": 0, "cost_usd": 0}
    steps = [
        {"send": {"t": "usage", "today": zero, "week": zero, "month": zero, "cloud": True,
                  "move_min": 1, "me": ACCOUNT}},
        {"send": {"t": "chat_sessions", "sessions": [{
            "id": CONVERSATION, "title": "A long one", "created_at": int(time.time()) - 7200,
            "updated_at": int(time.time()) - 3600, "running": False}]}},
        {"wait_for": {"t": "conv_move", "session": CONVERSATION}, "timeout": 120},
        event("conv_ready", {"digest": digest, "size": len(data)}),
    ]
    for offset in range(0, len(data), PART):
        part = data[offset:offset + PART]
        steps.append({"wait_for": {"t": "conv_get", "session": CONVERSATION, "offset": offset}, "timeout": 60})
        steps.append(event("conv_data", {"offset": offset, "data": base64.b64encode(part).decode(),
                                         "sum": hashlib.sha256(part).hexdigest(),
                                         "last": offset + len(part) >= len(data)}))
    steps.append({"wait_for": {"t": "conv_stored", "session": CONVERSATION, "digest": digest}, "timeout": 60})
    steps.append(event("conv_cleared", {}))
    return {"welcome": {"member": MEMBER}, "after_login": steps}


async def moved_here(client, service, data):
    window = await page_and_window(client)
    if not window:
        return
    check(await sign_in_with_invite(client, window, service), "the account connects")

    def stored_message():
        return next((m for m in service.frames(0) if m.get("t") == "conv_stored"), None)
    stored = await poll(stored_message, seconds=DEADLINE * 3)
    digest = hashlib.sha256(data).hexdigest()
    check(bool(stored) and stored.get("digest") == digest,
          f"the page confirms the move with the digest of the package ({stored and stored.get('digest')})")
    check(await poll(lambda: KEPT.is_file() and KEPT.read_bytes() == data),
          f"the file kept in {KEPT.parent} is the package byte for byte")
    gets = [m.get("offset") for m in service.frames(0) if m.get("t") == "conv_get"]
    check(gets == list(range(0, len(data), PART)), f"the parts are asked for in order, once each ({gets})")
    check(not list(KEPT.parent.glob("*.part")), "no file is left being written")
    await settle(client)
    screenshot("kept-moved.png")
    recent = await client.invoke("__recent", {"n": 300})
    entries = (recent or {}).get("value") or []
    check(not [e for e in entries if " script-error " in e], "the page met no script error")
    check(not [e for e in entries if "conv_data" in e], "no part of the conversation reached the recent events")


def main():
    folder = Path(tempfile.mkdtemp(prefix="kept-", dir=os.environ["HOME"]))
    data = package()
    service = Service(folder, script(data), ARTIFACTS / "kept-service-record.jsonl")

    async def start():
        await run_program(folder, lambda client: moved_here(client, service, data))

    try:
        return run_under_window_manager(start)
    finally:
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
