#!/usr/bin/python3
"""A scripted stand-in for a browser's DevTools WebSocket, for the connection tests.

  fake_devtools.py CONFIG.json

CONFIG: {"log": path, "targets": [targetInfo...], "session": "S" or null,
         "answers": {"Method": [step, ...]}}

It prints "ready PORT" and serves one connection at ws://127.0.0.1:PORT/devtools/browser/x.
Every command received is appended to the log file as one JSON line (flushed at once).
Target.getTargets answers the configured targets; Target.createTarget answers the id "NEW";
Target.attachToTarget answers the session "S1", "S2" ... (or no sessionId when "session" is
null). Other methods take their steps in order, one per command, and answer {"result": {}}
once the steps are used up. A step is one of:
  {"reply": {...}}   the reply: these members and the command's id
  {"raw": "text"}    these words sent as they are, "$ID" replaced by the command's id
  {"silent": true}   no answer at all
  {"close": true}    end the connection
  {"then": [step, ...]}  several steps for one command
The program ends when the connection ends.
"""
import asyncio
import json
import sys

import websockets


def main():
    config = json.load(open(sys.argv[1]))
    answers = {method: list(steps) for method, steps in config.get("answers", {}).items()}
    log = open(config["log"], "a")
    attached = 0
    done = asyncio.Event()

    async def run(socket, step, command):
        if "then" in step:
            for inner in step["then"]:
                if not await run(socket, inner, command):
                    return False
            return True
        if "reply" in step:
            await socket.send(json.dumps(dict(step["reply"], id=command["id"])))
        elif "raw" in step:
            await socket.send(step["raw"].replace("$ID", str(command["id"])))
        elif step.get("close"):
            await socket.close()
            return False
        return True

    async def serve(socket, path=None):
        nonlocal attached
        try:
            async for text in socket:
                command = json.loads(text)
                log.write(json.dumps(command, sort_keys=True) + "\n")
                log.flush()
                method = command.get("method")
                if method == "Target.getTargets":
                    await socket.send(json.dumps({"id": command["id"], "result": {"targetInfos": config.get("targets", [])}}))
                elif method == "Target.createTarget":
                    await socket.send(json.dumps({"id": command["id"], "result": {"targetId": "NEW"}}))
                elif method == "Target.attachToTarget":
                    attached += 1
                    result = {} if config.get("session", "S") is None else {"sessionId": "S%d" % attached}
                    await socket.send(json.dumps({"id": command["id"], "result": result}))
                elif answers.get(method):
                    if not await run(socket, answers[method].pop(0), command):
                        break
                else:
                    await socket.send(json.dumps({"id": command["id"], "result": {}}))
        except websockets.ConnectionClosed:
            pass
        done.set()

    async def start():
        server = await websockets.serve(serve, "127.0.0.1", 0, max_size=None)
        port = server.sockets[0].getsockname()[1]
        print("ready %d" % port, flush=True)
        await done.wait()
        server.close()

    asyncio.run(start())


if __name__ == "__main__":
    main()
