#!/usr/bin/python3
"""End to end, one conversation through the real window, the real shell and a stand-in service:
the owner types a message in the composer and presses Enter; the service receives it as
chat_send and answers as the real service would: "created", the echo of the message, 200 pieces
of a reply, a tool call and its result, a question and the turn's figures. The owner clicks an
option of the question card and the service receives chat_answer. Then the session connects
again and the page draws the same conversation from chat_history.

What the page showed is kept as screenshots; what it sent is read from the service's record, and
the page's recent events say that it met no script error.

  test_conversation.py PROGRAM ARTIFACT_FOLDER
"""
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from e2e_support import (DEADLINE, check, page_and_window, poll, run_program, run_under_window_manager,
                         screenshot, Service, settle, xdotool)

PROGRAM = sys.argv[1]
ARTIFACTS = Path(sys.argv[2])

SESSION = "c-e2e-1"
TYPED = "Make the build green"
REPLY = "The build fails in `src/main.rs:3`:\n\n```rust\nfn main() { let x = 1; }\n```\n\n| step | state |\n|--|--|\n| build | ok |\n"
QUESTION = {"id": "q-1", "questions": [{"question": "Run the tests now?",
                                        "options": [{"label": "Yes, run them"}, {"label": "Not now"}]}]}
TOOL = 'exec({"command":"make test"})'
STATS = {"input": 1200, "output": 300, "cache_read": 0, "cache_write": 0, "cost_usd": 0.0123, "ms": 4200,
         "context": 1500, "requests": 2}

# Places in the window (1180 x 780, the page fills it) as a person would click them: the
# composer of an empty conversation, and the first option of the question card under the reply.
COMPOSER = (700, 540)
# A page that never connected opens the settings screen on its connection tab: its "Back to
# the conversation" button, at the top of the settings screen's list of tabs.
BACK_TO_CONVERSATION = (415, 82)
FIRST_OPTION = (446, 424)


def event(kind, text):
    return {"t": "chat_event", "session": SESSION, "kind": kind,
            "text": text if isinstance(text, str) else json.dumps(text)}


def pieces(text, count):
    size = -(-len(text) // count)
    parts = [text[i:i + size] for i in range(0, len(text), size)]
    while len(parts) < count:
        parts.append("")
    return parts


def first_connection():
    steps = [{"wait_for": {"t": "chat_send"}, "timeout": DEADLINE * 2},
             {"send": event("created", "Build")},
             {"send": event("user", TYPED)},
             {"send": event("status", "running")},
             {"send": event("tool_call", TOOL)},
             {"send": event("tool_result", "ok: 12 passed")}]
    steps += [{"send": event("delta", piece)} for piece in pieces(REPLY, 200)]
    steps += [{"send": event("text", REPLY)},
              {"send": event("question", QUESTION)},
              {"send": event("stats", STATS)},
              {"wait_for": {"t": "chat_answer"}, "timeout": DEADLINE * 2},
              {"send": event("answer", {"id": "q-1", "answers": {"Run the tests now?": "Yes, run them"}})},
              {"send": event("status", "idle")}]
    return {"welcome": {"member": "E2E"}, "after_login": steps}


def history_records():
    kinds = [("user", TYPED), ("tool_call", TOOL), ("tool_result", "ok: 12 passed"), ("text", REPLY),
             ("question", json.dumps(QUESTION)),
             ("answer", json.dumps({"id": "q-1", "answers": {"Run the tests now?": "Yes, run them"}})),
             ("stats", json.dumps(STATS))]
    now = int(time.time())
    return [{"id": 10 + i, "at": now - 60 + i, "kind": kind, "text": text} for i, (kind, text) in enumerate(kinds)]


def second_connection():
    history = {"t": "chat_history", "session": SESSION, "events": history_records(), "more": False}
    return {"welcome": {"member": "E2E"},
            "after_login": [{"wait_for": {"t": "chat_history", "session": SESSION}, "timeout": DEADLINE * 2},
                            {"send": history}]}


async def chat_seen(client, test):
    def matches(message):
        if message.get("t") != "event" or message.get("name") != "qavo-chat":
            return False
        try:
            return test(json.loads(message.get("payload")))
        except (TypeError, ValueError):
            return False
    if any(matches(e) for e in client.events):
        return True
    return await client.receive_until(matches) is not None


async def start_session(client, service, root):
    mark = len(client.events)
    reply = await client.invoke("start", {"url": service.url, "invite": "", "root": str(root), "pin": "",
                                          "wait": 15, "profile": ""})
    check(bool(reply) and reply["ok"], f"the session starts through the bridge ({reply})")
    online = await client.event_since(mark, "qavo-status", lambda payload: payload == "online")
    check(online is not None, "the shell reports online")


async def conversation(client, service, root):
    window = await page_and_window(client, paint=True)
    if not window:
        return
    await settle(client)
    xdotool("key", "--delay", "100", "Return")  # the privacy notice's accept button has the focus
    await settle(client)
    await start_session(client, service, root)
    await settle(client)

    # The owner goes back to the conversation, types in the composer and presses Enter.
    xdotool("mousemove", "--window", window, str(BACK_TO_CONVERSATION[0]), str(BACK_TO_CONVERSATION[1]), "click", "1")
    await settle(client)
    xdotool("mousemove", "--window", window, str(COMPOSER[0]), str(COMPOSER[1]), "click", "1")
    xdotool("type", "--delay", "30", TYPED)
    await settle(client)
    screenshot("conversation-1-typed.png")
    xdotool("key", "--delay", "100", "Return")
    sends = await poll(lambda: service.sent("chat_send"))
    check(len(sends) == 1 and sends[0].get("text") == TYPED and sends[0].get("session") is None,
          f"Enter sends the typed text once as chat_send for a new conversation ({sends})")

    check(await chat_seen(client, lambda v: v.get("kind") == "stats"), "the reply, the steps, the card and the figures come back")
    await settle(client)
    screenshot("conversation-2-reply-and-card.png")

    xdotool("mousemove", "--window", window, str(FIRST_OPTION[0]), str(FIRST_OPTION[1]), "click", "1")
    answers = await poll(lambda: service.sent("chat_answer"))
    check(answers == [{"t": "chat_answer", "session": SESSION, "id": "q-1", "answer": {"answers": {"Run the tests now?": "Yes, run them"}}}],
          f"a click on the first option answers the question ({answers})")
    check(await chat_seen(client, lambda v: v.get("kind") == "status" and v.get("text") == "idle"), "the turn ends")
    await settle(client)
    screenshot("conversation-3-answered.png")

    # The session connects again: the page asks for the open conversation's history and draws it.
    stopped = await client.invoke("stop")
    check(bool(stopped) and stopped["ok"], "the session stops")
    await start_session(client, service, root)
    history = await poll(lambda: service.sent("chat_history"))
    check(any(h.get("session") == SESSION for h in history), f"the page asks for the conversation's history ({history})")
    check(await chat_seen(client, lambda v: v.get("t") == "history" and v.get("session") == SESSION),
          "the history page comes back")
    await settle(client)
    screenshot("conversation-4-from-history.png")

    recent = await client.invoke("__recent", {"n": 300})
    entries = (recent or {}).get("value") or []
    errors = [entry for entry in entries if " script-error " in entry]
    check(bool(recent) and recent["ok"] and errors == [], f"the page met no script error ({errors})")
    check(any(" event:delta " in entry for entry in entries), "the reply's pieces reached the page's router")


def main():
    folder = Path(tempfile.mkdtemp(prefix="conversation-", dir=os.environ["HOME"]))
    root = folder / "project"
    root.mkdir()
    service = Service(folder, {"sessions": [first_connection(), second_connection()]},
                      ARTIFACTS / "conversation-service-record.jsonl")

    async def run():
        await run_program(folder, lambda client: conversation(client, service, root))

    try:
        return run_under_window_manager(run)
    finally:
        service.stop()


if __name__ == "__main__":
    sys.exit(main())
