#!/usr/bin/python3
"""An independent stand-in for the cloud service, for the device session tests.

It speaks WebSocket through python3-websockets, frames with Python's own zlib (raw deflate,
wbits -15) and checks the device's proof with python3-cryptography, so the device's login
and framing are never checked against the device's own code.

Usage:
  fake_service.py cert DIR [--expired] [--name CN]
      Makes a self-signed certificate with the `openssl` program: DIR/cert.pem and
      DIR/key.pem. Prints the SHA-256 of the certificate's DER bytes in lower-case hex (the
      pin). --expired makes one whose validity ended in 2020.

  fake_service.py serve --script FILE --record FILE [--cert PEM --key PEM] [--stall] [--port N]
      Listens on 127.0.0.1 on PORT (default: a free one) and prints "ready PORT" once it
      listens. With --cert/--key it speaks wss, else ws. With --stall it accepts TCP connections and never
      answers a byte (so neither a TLS nor a WebSocket handshake ever finishes).
      Runs until killed.

The script (JSON) says how each connection goes. Connection n (counted from 0) follows
script["sessions"][n], or the last entry when there are fewer; a script without "sessions"
is itself the one entry. An entry holds:

  "login": "accept"        hello -> challenge -> proof check -> welcome (the default)
           "refuse_hello"  answers the hello with {"t":"error","message": refuse_message}
           "refuse_proof"  answers the proof with {"t":"error","message": refuse_message}
           "silent"        reads the hello, then never sends nor reads anything again
           "none"          no login at all: the steps start as soon as the connection is
                           open (for a bare WebSocket peer that only echoes frames)
  "refuse_message": text    (default "no such invite")
  "first_reply": object     sent instead of the challenge (any server message)
  "second_reply": object    sent instead of the welcome
  "nonce": text             the challenge's nonce (default: random)
  "welcome": object         fields merged into the welcome, which starts as
                            {"t":"welcome","proto":2,"server":"fake","session_id":"s<n>","zip":false}
  "after_login": [step...]  run in order after the welcome has gone out
  "record_limit": N         frames whose payload is longer than N bytes are recorded with
                            "json": null and "omitted": true (for transfers of large files)
  "end": "hold" | "close"   after the steps: keep the connection until the device closes it
                            (the default), or close it

Steps:
  {"send": object, "plane": 0, "compress": false}   one message as JSON text (plane 0 default)
  {"request": object, "compress": false}            one JSON-RPC request on plane 1
  {"raw": "HEX"}                                    these bytes as one binary message
  {"corrupt": true}                                 a frame flagged compressed whose body
                                                    does not inflate
  {"text": "..."}                                   a text (non-binary) message
  {"wait_frames": N, "timeout": S}                  wait until N frames have arrived after the
                                                    welcome (default timeout 30 s)
  {"wait_for": object, "timeout": S}                wait until a plane-0 message holding all of
                                                    these fields has arrived after the welcome
                                                    (default timeout 30 s; null waits for ever)
  {"sleep": S}
  {"close": CODE}                                   closing handshake (default 1000)
  {"abort": true}                                   reset the TCP connection
  {"silent": true}                                  stop reading (pings go unanswered) and
                                                    sending for the rest of the connection
  {"put_file": {"source": LOCAL, "path": P, "first_id": N, "start_at": OFFSET,
                "damage": [PART...], "stop_after": K}}
      sends the local file LOCAL to the device's path P with "tools/call" bytes_put, 1 MiB a
      part with its base64 and SHA-256, each request waiting for its answer (ids from N). It
      starts at OFFSET (default 0) and goes on from each answer's "next"; parts whose index is
      listed in "damage" are first sent once with a byte flipped (the sum of the good bytes);
      with "stop_after" it stops after K answered parts. Every answer is recorded as
      {"event": "transfer", "tool", "offset", "damaged", "answer"}, then
      {"event": "transfer_end", "tool", "ok"}.
  {"get_file": {"path": P, "into": LOCAL, "first_id": N}}
      fetches the device's file P with bytes_get from offset 0 until "last", checks each
      part's "sum" with hashlib and writes the bytes to LOCAL; records each answer without its
      data as {"event": "transfer", ...} (with "sum_ok"), then {"event": "transfer_end"}.
  {"take_upload": {"into": LOCAL, "folder": F, "timeout": S}}
      takes the next upload the window sends as "file_put" parts, as the service's cloud
      workspace would: each part's data is checked against its "sum" with hashlib and
      appended to LOCAL, then answered by a "chat_event" (no session) of kind "file_part"
      {id, seq}, or for the last part "file_done" {id, path: F + "/" + name, name}; a part
      whose sum does not match is answered "file_error" and ends the upload. Each part is
      recorded without its data as {"event": "file_put", "id", "seq", "length", "sum_ok",
      "last", "name", "size"} (name and size as sent, null when absent), the end as
      {"event": "upload_end", "id", "ok", "length", "sha256"}. S (default 120) bounds the
      wait for each part.
  {"serve_file": {"source": LOCAL, "path": P, "part": N, "at": STAMP, "timeout": S}}
      answers the window's "file_get" requests for the workspace path P with "file_data"
      {id, offset, data, sum, size, at, last} from the local file LOCAL, N bytes a part
      (default 524288), until the last part went out. Each request is recorded as
      {"event": "file_get", "id", "offset"}.

The record file gets one JSON object a line, flushed at once:
  {"conn": n, "event": "open"}
  {"conn": n, "frame": k, "plane": p, "compressed": bool, "size": bytes, "json": value,
   "at": seconds}
      ("json" is null and "error" says why when the payload is not JSON or the frame is bad;
      "at" is the service's monotonic clock when the frame arrived)
  {"conn": n, "event": "sent", "id": id, "at": seconds}   a request step's frame went out
  {"conn": n, "event": "proof", "ok": bool}
  {"conn": n, "event": "welcome"}
  {"conn": n, "event": "closed", "code": c}
"""
import argparse
import asyncio
import base64
import binascii
import hashlib
import json
import os
import secrets
import ssl
import subprocess
import sys
import time
import zlib

import websockets
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

MAX_INFLATED = 64 * 1024 * 1024
TRANSFER_PART = 1024 * 1024


# ---- certificates ------------------------------------------------------------------------

def make_certificate(folder: str, expired: bool, name: str) -> str:
    os.makedirs(folder, exist_ok=True)
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE, "check": True}
    if not expired:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-subj", "/CN=" + name, "-days", "2"], **quiet)
    else:
        # `openssl req` only makes certificates valid from now on; `openssl ca` takes
        # explicit dates, so a small throw-away CA database signs the request with itself.
        database = os.path.join(folder, "ca")
        os.makedirs(database, exist_ok=True)
        open(os.path.join(database, "index.txt"), "w").close()
        with open(os.path.join(database, "serial"), "w") as serial:
            serial.write("01\n")
        config = os.path.join(database, "ca.cnf")
        with open(config, "w") as out:
            out.write("[ca]\ndefault_ca = local\n[local]\n"
                      f"database = {database}/index.txt\nnew_certs_dir = {database}\n"
                      f"serial = {database}/serial\ndefault_md = sha256\n"
                      "policy = anything\nunique_subject = no\n"
                      "[anything]\ncommonName = supplied\n")
        request = os.path.join(database, "request.csr")
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", request,
                        "-subj", "/CN=" + name], **quiet)
        subprocess.run(["openssl", "ca", "-batch", "-config", config, "-selfsign",
                        "-keyfile", key, "-in", request, "-out", cert, "-notext",
                        "-startdate", "20200101000000Z", "-enddate", "20200102000000Z"], **quiet)
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout
    return hashlib.sha256(der).hexdigest()


# ---- frames ------------------------------------------------------------------------------

def encode_frame(plane: int, payload: bytes, compress: bool) -> bytes:
    if compress:
        deflater = zlib.compressobj(1, zlib.DEFLATED, -15)
        return bytes([plane | 0x80]) + deflater.compress(payload) + deflater.flush()
    return bytes([plane]) + payload


def decode_frame(message: bytes):
    """(plane, compressed, payload) or (None, compressed, reason)."""
    if not message:
        return None, False, "empty message"
    header = message[0]
    if not header & 0x80:
        return header, False, message[1:]
    inflater = zlib.decompressobj(wbits=-15)
    try:
        payload = inflater.decompress(message[1:], MAX_INFLATED + 1)
    except zlib.error as error:
        return None, True, f"does not inflate: {error}"
    if not inflater.eof:
        return None, True, "deflate stream not finished"
    if len(payload) > MAX_INFLATED:
        return None, True, "inflates beyond 64 MiB"
    return header & 0x7F, True, payload


# ---- the service -------------------------------------------------------------------------

class Recorder:
    def __init__(self, path: str):
        self.out = open(path, "a", encoding="utf-8")

    def write(self, **entry) -> None:
        self.out.write(json.dumps(entry, sort_keys=True) + "\n")
        self.out.flush()


class LoginFailed(Exception):
    pass


class Connection:
    def __init__(self, service, ws, number: int):
        self.service = service
        self.ws = ws
        self.number = number
        self.script = service.script_for(number)
        self.frames = 0
        self.frames_after_welcome = 0
        self.welcomed = False
        self.control_after_welcome = []
        # How far take_upload and serve_file have read control_after_welcome.
        self.request_cursor = 0
        self.request_found = None
        self.arrived = asyncio.Condition()

    def record(self, **entry) -> None:
        self.service.recorder.write(conn=self.number, **entry)

    async def read_loop(self) -> None:
        try:
            async for message in self.ws:
                self.on_message(message)
                async with self.arrived:
                    self.arrived.notify_all()
        except websockets.ConnectionClosed:
            pass

    def on_message(self, message) -> None:
        index = self.frames
        self.frames += 1
        if self.welcomed:
            self.frames_after_welcome += 1
        if isinstance(message, str):
            self.record(frame=index, plane=None, compressed=False, size=len(message),
                        json=None, error="text message")
            self.inbox.put_nowait(None)
            return
        plane, compressed, payload = decode_frame(message)
        if plane is None:
            self.record(frame=index, plane=None, compressed=compressed, size=len(message),
                        json=None, error=payload)
            self.inbox.put_nowait(None)
            return
        entry = {"frame": index, "plane": plane, "compressed": compressed,
                 "size": len(payload), "json": None, "at": time.monotonic()}
        try:
            entry["json"] = json.loads(payload.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            entry["error"] = f"not JSON: {error}"
        limit = self.script.get("record_limit")
        if limit is not None and len(payload) > int(limit):
            self.record(**dict(entry, json=None, omitted=True))
        else:
            self.record(**entry)
        if self.welcomed and plane == 0 and isinstance(entry["json"], dict):
            self.control_after_welcome.append(entry["json"])
        self.inbox.put_nowait((plane, entry["json"]))

    async def next_control(self):
        """The next plane-0 JSON message; LoginFailed when the connection ends first."""
        while True:
            item = await self.inbox.get()
            if item is self.closed_marker:
                raise LoginFailed("connection closed")
            if item is not None and item[0] == 0:
                return item[1]

    async def send(self, plane: int, message, compress: bool = False) -> None:
        payload = json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode()
        await self.ws.send(encode_frame(plane, payload, compress))

    async def run(self) -> None:
        self.inbox = asyncio.Queue()
        self.closed_marker = object()
        self.record(event="open")
        reader = asyncio.ensure_future(self.read_loop())
        reader.add_done_callback(lambda _: self.inbox.put_nowait(self.closed_marker))
        try:
            await self.login()
            for step in self.script.get("after_login", []):
                if not await self.step(step):
                    break
            else:
                if self.script.get("end", "hold") == "close":
                    await self.ws.close()
            await reader
        except LoginFailed:
            pass
        except websockets.ConnectionClosed:
            pass
        finally:
            reader.cancel()
            self.record(event="closed", code=self.ws.close_code)

    async def login(self) -> None:
        script = self.script
        mode = script.get("login", "accept")
        if mode == "none":
            self.welcomed = True
            self.record(event="welcome")
            return
        hello = await self.next_control()
        if mode == "silent":
            await self.go_silent()
        if mode == "refuse_hello":
            await self.send(0, {"t": "error", "message": script.get("refuse_message",
                                                                      "no such invite")})
            raise LoginFailed("refused")
        if "first_reply" in script:
            await self.send(0, script["first_reply"])
            raise LoginFailed("wrong first reply")
        nonce = script.get("nonce") or secrets.token_urlsafe(24)
        await self.send(0, {"t": "challenge", "nonce": nonce})
        proof = await self.next_control()
        ok = check_proof(hello, proof, nonce)
        self.record(event="proof", ok=ok)
        if mode == "refuse_proof" or not ok:
            message = script.get("refuse_message", "no such invite") if ok else "bad proof"
            await self.send(0, {"t": "error", "message": message})
            raise LoginFailed("refused")
        if "second_reply" in script:
            await self.send(0, script["second_reply"])
            raise LoginFailed("wrong second reply")
        welcome = {"t": "welcome", "proto": 2, "server": "fake",
                   "session_id": f"s{self.number}", "zip": False}
        welcome.update(script.get("welcome", {}))
        self.welcomed = True
        # Recorded before it goes out: a test that sees the device online must find it.
        self.record(event="welcome")
        await self.send(0, welcome)

    async def go_silent(self) -> None:
        # Not reading leaves the device's pings unanswered, so nothing at all comes back.
        self.ws.transport.pause_reading()
        await asyncio.Event().wait()

    async def step(self, step) -> bool:
        """Runs one step; False when the connection is over."""
        compress = bool(step.get("compress", False))
        if "send" in step:
            await self.send(int(step.get("plane", 0)), step["send"], compress)
        elif "request" in step:
            await self.send(1, step["request"], compress)
            request_id = step["request"].get("id") if isinstance(step["request"], dict) else None
            self.record(event="sent", id=request_id, at=time.monotonic())
        elif "raw" in step:
            await self.ws.send(binascii.unhexlify(step["raw"]))
        elif "corrupt" in step:
            await self.ws.send(b"\x80" + b"\xff\xfe this is not a deflate stream")
        elif "text" in step:
            await self.ws.send(step["text"])
        elif "wait_frames" in step:
            want = int(step["wait_frames"])
            async with self.arrived:
                await asyncio.wait_for(
                    self.arrived.wait_for(lambda: self.frames_after_welcome >= want),
                    float(step.get("timeout", 30)))
        elif "wait_for" in step:
            fields = step["wait_for"]

            def arrived():
                return any(all(message.get(key) == value for key, value in fields.items())
                           for message in self.control_after_welcome)
            timeout = step.get("timeout", 30)
            async with self.arrived:
                await asyncio.wait_for(self.arrived.wait_for(arrived),
                                       None if timeout is None else float(timeout))
        elif "sleep" in step:
            await asyncio.sleep(float(step["sleep"]))
        elif "close" in step:
            await self.ws.close(code=int(step["close"] or 1000))
            return False
        elif "abort" in step:
            self.ws.transport.abort()
            return False
        elif "silent" in step:
            await self.go_silent()
        elif "put_file" in step:
            await self.put_file(step["put_file"])
        elif "get_file" in step:
            await self.get_file(step["get_file"])
        elif "take_upload" in step:
            await self.take_upload(step["take_upload"])
        elif "serve_file" in step:
            await self.serve_file(step["serve_file"])
        else:
            raise ValueError(f"unknown step {step}")
        return True


    async def call_tool(self, request_id: int, name: str, arguments) -> dict:
        """Sends one "tools/call" on plane 1 and waits for the device's answer to it."""
        await self.send(1, {"id": request_id, "method": "tools/call",
                            "params": {"name": name, "arguments": arguments}})
        while True:
            item = await asyncio.wait_for(self.inbox.get(), 120)
            if item is self.closed_marker:
                raise websockets.ConnectionClosed(None, None)
            if item is None or item[0] != 1 or not isinstance(item[1], dict):
                continue
            if item[1].get("id") == request_id:
                return item[1]

    async def put_file(self, order) -> None:
        with open(order["source"], "rb") as source:
            data = source.read()
        request_id = int(order.get("first_id", 1000))
        offset = int(order.get("start_at", 0))
        damage = set(order.get("damage", []))
        stop_after = order.get("stop_after")
        answered = 0
        ok = False
        while True:
            part = data[offset:offset + TRANSFER_PART]
            arguments = {"path": order["path"], "offset": offset,
                         "data": base64.b64encode(part).decode(),
                         "sum": hashlib.sha256(part).hexdigest(),
                         "last": offset + len(part) >= len(data), "size": len(data)}
            index = offset // TRANSFER_PART
            if index in damage and part:
                damage.discard(index)
                spoiled = bytearray(part)
                spoiled[len(spoiled) // 2] ^= 0x01
                answer = await self.call_tool(request_id, "bytes_put",
                                              dict(arguments, data=base64.b64encode(spoiled).decode()))
                request_id += 1
                self.record(event="transfer", tool="bytes_put", offset=offset, damaged=True,
                            answer=answer)
            answer = await self.call_tool(request_id, "bytes_put", arguments)
            request_id += 1
            self.record(event="transfer", tool="bytes_put", offset=offset, damaged=False,
                        answer=answer)
            result = answer.get("result")
            if not isinstance(result, dict):
                break
            if "written" in result:
                ok = result["written"] == len(data)
                break
            offset = int(result["next"])
            answered += 1
            if stop_after is not None and answered >= int(stop_after):
                ok = True
                break
        self.record(event="transfer_end", tool="bytes_put", ok=ok)

    async def get_file(self, order) -> None:
        request_id = int(order.get("first_id", 2000))
        offset = 0
        ok = False
        with open(order["into"], "wb") as into:
            while True:
                answer = await self.call_tool(request_id, "bytes_get",
                                              {"path": order["path"], "offset": offset})
                request_id += 1
                result = answer.get("result")
                if not isinstance(result, dict):
                    self.record(event="transfer", tool="bytes_get", offset=offset, answer=answer)
                    break
                part = base64.b64decode(result["data"], validate=True)
                sum_ok = hashlib.sha256(part).hexdigest() == result["sum"]
                brief = {key: value for key, value in result.items() if key != "data"}
                self.record(event="transfer", tool="bytes_get", offset=offset, sum_ok=sum_ok,
                            length=len(part), answer={"id": answer.get("id"), "result": brief})
                if not sum_ok:
                    break
                into.write(part)
                offset += len(part)
                if result["last"]:
                    ok = True
                    break
        self.record(event="transfer_end", tool="bytes_get", ok=ok)

    async def next_request(self, test, timeout: float):
        """The next plane-0 message after the welcome, not taken by an earlier call, for which
        `test` holds; the ones passed over stay for the script's "wait_for" steps."""
        async with self.arrived:
            def found():
                while self.request_cursor < len(self.control_after_welcome):
                    message = self.control_after_welcome[self.request_cursor]
                    self.request_cursor += 1
                    if test(message):
                        self.request_found = message
                        return True
                return False
            await asyncio.wait_for(self.arrived.wait_for(found), timeout)
        return self.request_found

    async def answer_event(self, kind: str, fields) -> None:
        await self.send(0, {"t": "chat_event", "session": "", "kind": kind,
                            "text": json.dumps(fields)})

    async def take_upload(self, order) -> None:
        timeout = float(order.get("timeout", 120))
        upload_id = None
        name = ""
        whole = hashlib.sha256()
        length = 0
        ok = False
        with open(order["into"], "wb") as into:
            while True:
                message = await self.next_request(
                    lambda m: m.get("t") == "file_put" and upload_id in (None, m.get("id")), timeout)
                upload_id = message.get("id")
                part = base64.b64decode(message.get("data", ""), validate=True)
                sum_ok = hashlib.sha256(part).hexdigest() == message.get("sum")
                last = message.get("last") is True
                self.record(event="file_put", id=upload_id, seq=message.get("seq"), length=len(part),
                            sum_ok=sum_ok, last=last, name=message.get("name"),
                            size=message.get("size"))
                if message.get("seq") == 0:
                    name = str(message.get("name") or "upload")
                if not sum_ok:
                    await self.answer_event("file_error", {"id": upload_id, "error": "a part arrived damaged"})
                    break
                into.write(part)
                whole.update(part)
                length += len(part)
                if last:
                    ok = True
                    await self.answer_event("file_done", {"id": upload_id, "name": name,
                                                          "path": order.get("folder", "/work") + "/" + name})
                    break
                await self.answer_event("file_part", {"id": upload_id, "seq": message.get("seq")})
        self.record(event="upload_end", id=upload_id, ok=ok, length=length, sha256=whole.hexdigest())

    async def serve_file(self, order) -> None:
        with open(order["source"], "rb") as source:
            data = source.read()
        part_size = int(order.get("part", 524288))
        timeout = float(order.get("timeout", 120))
        while True:
            message = await self.next_request(
                lambda m: m.get("t") == "file_get" and m.get("path") == order["path"], timeout)
            offset = int(message.get("offset", 0))
            self.record(event="file_get", id=message.get("id"), offset=offset)
            part = data[offset:offset + part_size]
            last = offset + len(part) >= len(data)
            await self.answer_event("file_data", {
                "id": message.get("id"), "offset": offset, "data": base64.b64encode(part).decode(),
                "sum": hashlib.sha256(part).hexdigest(), "size": len(data),
                "at": order.get("at", 1765360800), "last": last})
            if last:
                break


def check_proof(hello, proof, nonce: str) -> bool:
    """The device id names the public key, and the proof is its signature of the nonce."""
    try:
        if hello.get("t") != "hello" or proof.get("t") != "proof" or hello.get("proto") != 2:
            return False
        key_bytes = base64.b64decode(hello["public_key"], validate=True)
        if len(key_bytes) != 32 or hello["device_id"] != key_bytes.hex():
            return False
        signature = base64.b64decode(proof["signature"], validate=True)
        Ed25519PublicKey.from_public_bytes(key_bytes).verify(signature, nonce.encode("utf-8"))
        return True
    except (KeyError, TypeError, AttributeError, ValueError, binascii.Error, InvalidSignature):
        return False


class Service:
    def __init__(self, script, recorder: Recorder):
        self.script = script
        self.recorder = recorder
        self.connections = 0

    def script_for(self, number: int):
        sessions = self.script.get("sessions")
        if not sessions:
            return self.script
        return sessions[min(number, len(sessions) - 1)]

    async def handle(self, ws, path=None) -> None:
        number = self.connections
        self.connections += 1
        await Connection(self, ws, number).run()


async def serve(args) -> None:
    with open(args.script, encoding="utf-8") as source:
        script = json.load(source)
    recorder = Recorder(args.record)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    if args.stall:
        held = []

        async def hold(reader, writer):
            held.append(writer)  # never read, never written: no handshake can finish
            recorder.write(conn=len(held) - 1, event="open")
            await asyncio.Event().wait()

        server = await asyncio.start_server(hold, "127.0.0.1", args.port)
    else:
        service = Service(script, recorder)
        server = await websockets.serve(service.handle, "127.0.0.1", args.port, ssl=context,
                                        compression=None, max_size=None, ping_interval=None)
    port = server.sockets[0].getsockname()[1]
    print(f"ready {port}", flush=True)
    await asyncio.Event().wait()


def main() -> int:
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    cert = commands.add_parser("cert")
    cert.add_argument("folder")
    cert.add_argument("--expired", action="store_true")
    cert.add_argument("--name", default="localhost")
    run = commands.add_parser("serve")
    run.add_argument("--script", required=True)
    run.add_argument("--record", required=True)
    run.add_argument("--cert")
    run.add_argument("--key")
    run.add_argument("--stall", action="store_true")
    run.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    if args.command == "cert":
        print(make_certificate(args.folder, args.expired, args.name), flush=True)
        return 0
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
