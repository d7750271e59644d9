#!/usr/bin/python3
"""A scripted MCP server on standard input and output, for the faults real servers rarely show.

It answers "initialize" and "tools/list" like any server, and each "tools/call" by the tool's
name:

  echo             {"content": [{"type": "text", "text": arguments.message}]}
  error_message    an error object with a text "message" ("it broke")
  error_object     an error object without "message" ({"code": 7})
  error_null       "error": null
  no_result        an answer with neither "error" nor "result"
  never            no answer at all
  exit             the server exits at once
  noise            first a line that is not JSON, a line with bytes that are not UTF-8, a line
                   of 17 MiB, a string id, a request from the server with the same id, and an
                   answer for a number nobody waits for; then the answer
  hold             no answer until the next "release" call, which is answered first
  release          answers, then answers every held call
  lines            the raw request lines received so far
  flood            60,000 lines on standard error, then the answer
  pid              the server's process id

Start options (argv): --stderr-lines N writes N numbered lines to standard error at start;
--silent-init never answers "initialize"; --error-init answers it with an error;
--tools-not-array answers "tools/list" with {"tools": "none"}; --exit-at-start exits at once.
"""

import json
import os
import sys

args = sys.argv[1:]
out = sys.stdout.buffer
received = []
held = []


def option(name, default=None):
    if name in args:
        index = args.index(name)
        return args[index + 1] if index + 1 < len(args) else default
    return default


def send(obj):
    out.write(json.dumps(obj).encode() + b"\n")
    out.flush()


def raw(line):
    out.write(line + b"\n")
    out.flush()


def answer(ident, result):
    send({"jsonrpc": "2.0", "id": ident, "result": result})


if "--exit-at-start" in args:
    sys.exit(3)

for number in range(int(option("--stderr-lines", "0"))):
    sys.stderr.write("error line %d %s\n" % (number + 1, "é" * 400))
sys.stderr.flush()

for line in sys.stdin.buffer:
    received.append(line.decode("utf-8", "replace").rstrip("\n"))
    try:
        message = json.loads(line)
    except ValueError:
        continue
    method = message.get("method")
    ident = message.get("id")
    if ident is None:
        continue
    if method == "initialize":
        if "--silent-init" in args:
            continue
        if "--error-init" in args:
            send({"jsonrpc": "2.0", "id": ident, "error": {"code": -32600, "message": "no thanks"}})
            continue
        answer(ident, {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                       "serverInfo": {"name": "script", "version": "1"}})
    elif method == "tools/list":
        if "--tools-not-array" in args:
            answer(ident, {"tools": "none"})
        else:
            answer(ident, {"tools": [
                {"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}},
                {"name": "read.file", "inputSchema": ["not", "an", "object"]},
                {"name": 5},
            ]})
    elif method == "tools/call":
        name = message.get("params", {}).get("name")
        arguments = message.get("params", {}).get("arguments")
        if name == "echo":
            answer(ident, {"content": [{"type": "text", "text": (arguments or {}).get("message")}]})
        elif name == "error_message":
            send({"jsonrpc": "2.0", "id": ident, "error": {"code": -32000, "message": "it broke"}})
        elif name == "error_object":
            send({"jsonrpc": "2.0", "id": ident, "error": {"code": 7}})
        elif name == "error_null":
            send({"jsonrpc": "2.0", "id": ident, "error": None})
        elif name == "no_result":
            send({"jsonrpc": "2.0", "id": ident})
        elif name == "never":
            pass
        elif name == "exit":
            sys.exit(0)
        elif name == "noise":
            raw(b"this is not JSON")
            raw(b'{"jsonrpc":"2.0","method":"notifications/message","params":{"data":"\xff\xfe"}}')
            raw(b'{"jsonrpc":"2.0","id":' + str(ident).encode() + b',"result":"' + b"x" * (17 * 1024 * 1024) + b'"}')
            send({"jsonrpc": "2.0", "id": str(ident), "result": "string id"})
            send({"jsonrpc": "2.0", "id": ident, "method": "sampling/createMessage", "params": {}})
            send({"jsonrpc": "2.0", "id": 999999, "result": "nobody waits"})
            answer(ident, {"arguments": arguments, "noise": "survived"})
        elif name == "hold":
            held.append(ident)
        elif name == "release":
            answer(ident, "released")
            for waiting in held:
                answer(waiting, "held")
            held.clear()
        elif name == "lines":
            answer(ident, list(received))
        elif name == "flood":
            for number in range(60000):
                sys.stderr.write("flood %d\n" % number)
            sys.stderr.flush()
            answer(ident, "flooded")
        elif name == "pid":
            answer(ident, os.getpid())
        else:
            send({"jsonrpc": "2.0", "id": ident, "error": {"code": -32601, "message": "unknown tool " + str(name)}})
