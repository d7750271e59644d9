#!/usr/bin/python3
"""A scriptable WebSocket server standing in for the service, for the plane multiplexer tests.

It speaks WebSocket through python3-websockets' sans-I/O connection and decodes and builds
frames with Python's own zlib, so the program's framing is never checked against itself.

It serves one connection on 127.0.0.1 (over TLS when FAKE_PEER_TLS_CERT and FAKE_PEER_TLS_KEY
name PEM files; with a small receive buffer when FAKE_PEER_SMALL_BUFFER is set). Commands arrive one per line on standard input;
events leave one per line on standard output, each with the milliseconds since the
connection opened:

  ready PORT                          listening (before any connection)
  open                                handshake done
  ping MS HEX | pong MS HEX           control frames received
  text MS LENGTH
  binary MS PLANE COMPRESSED LENGTH HEX   a frame (HEX is "-" above 4096 bytes)
  binary MS empty | binary MS badframe
  close MS CODE | eof MS | error MS TEXT

Commands:
  frame PLANE HEX                 send an uncompressed frame
  deflated PLANE HEX              send a frame compressed with Python's zlib
  raw HEX                         send these bytes as one binary message
  filled PLANE SIZE BYTE          send an uncompressed frame of SIZE bytes of value BYTE (hex)
  text STRING | ping HEX | pong HEX
  repeat COUNT MS COMMAND...      run COMMAND COUNT times, MS apart
  auto_pong on|off                answer pings (on at start); off: send nothing on our own
  reading on|off                  read from the socket or leave the data in the kernel
  echo on|off                     send every binary message back unchanged
  close                           send a close frame
  abort                           reset the TCP connection
  quit
"""
import os
import selectors
import socket
import ssl
import struct
import sys
import time
import zlib

from websockets.frames import OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT
from websockets.http11 import Request
from websockets.server import ServerConnection


def emit(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def describe_frame(message: bytes) -> str:
    if not message:
        return "empty"
    header = message[0]
    body = message[1:]
    compressed = 1 if header & 0x80 else 0
    if compressed:
        inflater = zlib.decompressobj(wbits=-15)
        try:
            body = inflater.decompress(body) + inflater.flush()
        except zlib.error:
            return "badframe"
        if not inflater.eof:
            return "badframe"
    shown = body.hex() if len(body) <= 4096 else "-"
    return f"{header & 0x7F} {compressed} {len(body)} {shown or '-'}"


class Peer:
    def __init__(self, connection: socket.socket):
        self.sock = connection
        self.ws = ServerConnection(max_size=None)
        self.opened = None
        self.auto_pong = True
        self.reading = True
        self.echo = False
        self.fragments = []
        self.fragment_kind = None
        self.done = False

    def ms(self) -> int:
        return int((time.monotonic() - self.opened) * 1000) if self.opened else 0

    def flush(self, deliberate: bool) -> None:
        chunks = self.ws.data_to_send()
        if not deliberate and not self.auto_pong:
            return  # a peer that answers nothing
        for chunk in chunks:
            try:
                if chunk:
                    self.sock.sendall(chunk)
                else:
                    self.sock.shutdown(socket.SHUT_WR)
            except OSError as error:
                emit(f"error {self.ms()} {error}")
                self.done = True
                return

    def on_bytes(self, data: bytes) -> None:
        if data:
            self.ws.receive_data(data)
        else:
            self.ws.receive_eof()
            emit(f"eof {self.ms()}")
            self.done = True
        for event in self.ws.events_received():
            if isinstance(event, Request):
                self.ws.send_response(self.ws.accept(event))
                self.flush(deliberate=True)
                self.opened = time.monotonic()
                emit("open")
                continue
            self.on_frame(event)
        self.flush(deliberate=False)

    def on_frame(self, frame) -> None:
        if frame.opcode is OP_PING:
            emit(f"ping {self.ms()} {frame.data.hex() or '-'}")
        elif frame.opcode is OP_PONG:
            emit(f"pong {self.ms()} {frame.data.hex() or '-'}")
        elif frame.opcode is OP_CLOSE:
            code = struct.unpack("!H", frame.data[:2])[0] if len(frame.data) >= 2 else 1005
            emit(f"close {self.ms()} {code}")
        elif frame.opcode in (OP_TEXT, OP_BINARY, OP_CONT):
            if frame.opcode is not OP_CONT:
                self.fragment_kind = frame.opcode
                self.fragments = []
            self.fragments.append(frame.data)
            if not frame.fin:
                return
            message = b"".join(self.fragments)
            if self.fragment_kind is OP_TEXT:
                emit(f"text {self.ms()} {len(message)}")
            else:
                emit(f"binary {self.ms()} {describe_frame(message)}")
                if self.echo:
                    self.ws.send_binary(message)
                    self.flush(deliberate=True)

    def command(self, words) -> None:
        name, args = words[0], words[1:]
        if name == "frame":
            self.ws.send_binary(bytes([int(args[0])]) + bytes.fromhex(args[1] if len(args) > 1 else ""))
        elif name == "deflated":
            deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
            body = deflater.compress(bytes.fromhex(args[1])) + deflater.flush()
            self.ws.send_binary(bytes([0x80 | int(args[0])]) + body)
        elif name == "filled":
            payload = bytes([int(args[2], 16)]) * int(args[1])
            self.ws.send_binary(bytes([int(args[0])]) + payload)
        elif name == "raw":
            self.ws.send_binary(bytes.fromhex(args[0] if args else ""))
        elif name == "text":
            self.ws.send_text(" ".join(args).encode())
        elif name == "ping":
            self.ws.send_ping(bytes.fromhex(args[0] if args else ""))
        elif name == "pong":
            self.ws.send_pong(bytes.fromhex(args[0] if args else ""))
        elif name == "repeat":
            count, pause = int(args[0]), int(args[1]) / 1000
            for _ in range(count):
                self.command(args[2:])
                time.sleep(pause)
            return
        elif name == "auto_pong":
            self.auto_pong = args[0] == "on"
            return
        elif name == "reading":
            self.reading = args[0] == "on"
            return
        elif name == "echo":
            self.echo = args[0] == "on"
            return
        elif name == "close":
            self.ws.send_close(1000)
        elif name == "abort":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
            self.done = True
            return
        elif name == "quit":
            self.done = True
            return
        else:
            emit(f"error {self.ms()} unknown command {name}")
            return
        self.flush(deliberate=True)


def main() -> int:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if os.environ.get("FAKE_PEER_SMALL_BUFFER"):
        # A small receive window, so that a peer that stops reading stalls the sender soon.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    emit(f"ready {listener.getsockname()[1]}")
    connection, _ = listener.accept()
    listener.close()
    tls = bool(os.environ.get("FAKE_PEER_TLS_CERT"))
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.environ["FAKE_PEER_TLS_CERT"], os.environ["FAKE_PEER_TLS_KEY"])
        connection = context.wrap_socket(connection, server_side=True)
    peer = Peer(connection)

    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ, "commands")
    socket_registered = False
    commands = b""
    while not peer.done:
        if peer.reading and not socket_registered:
            selector.register(connection, selectors.EVENT_READ, "socket")
            socket_registered = True
        elif not peer.reading and socket_registered:
            selector.unregister(connection)
            socket_registered = False
        for key, _ in selector.select(timeout=0.05):
            if key.data == "commands":
                # Raw reads: a buffered readline() would hide lines that select() cannot see.
                chunk = os.read(sys.stdin.fileno(), 1 << 20)
                if not chunk:
                    peer.done = True
                    break
                commands += chunk
                while b"\n" in commands and not peer.done:
                    line, commands = commands.split(b"\n", 1)
                    if line.strip():
                        peer.command(line.decode().split())
            elif key.data == "socket" and peer.reading:
                try:
                    data = connection.recv(1 << 20)
                except OSError as error:
                    emit(f"error {peer.ms()} {error}")
                    peer.done = True
                    break
                peer.on_bytes(data)
                # TLS keeps decrypted bytes of its own that select() does not see.
                while tls and data and not peer.done and connection.pending():
                    data = connection.recv(1 << 20)
                    peer.on_bytes(data)
            if peer.done:
                break
    try:
        connection.close()
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
