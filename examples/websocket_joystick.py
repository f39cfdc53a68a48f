#!/usr/bin/env python3
"""Streams joystick moves to a paired bundle of the belvantor SDK at 20 Hz over
one WebSocket, then stops it. Python's standard library only: the WebSocket
handshake and framing are written out below (RFC 6455, client side).

    python3 websocket_joystick.py [--address 127.0.0.1] [--ws-port 32224]
                                  [--link LINK_ID] [--seconds 2] [--rate 20]

The ports default to those of cfg/config.ini. Without --link the first paired
link is driven (the links are listed over a WebSocket of /v1/device).

WebSocket rules of the API: the path of the connection names the endpoint;
each message is one request and gets one text frame back; the next message
is read only once that reply is written; one client per path (a second
client of a path is disconnected right after its handshake).
"""
import argparse
import base64
import hashlib
import json
import math
import os
import socket
import struct
import sys
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WebSocket:
    """A minimal client: text messages out (masked), text messages in."""

    def __init__(self, address, port, path, timeout=5.0):
        self.sock = socket.create_connection((address, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n" % (path, address, port, key))
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("connection closed during the handshake")
            head += chunk
            if len(head) > 8192:
                raise ConnectionError("handshake reply too long")
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101"):
            raise ConnectionError("upgrade refused: " + lines[0])
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip()
                   for l in lines[1:] if ":" in l}
        if headers.get("sec-websocket-accept") != accept:
            raise ConnectionError("bad Sec-WebSocket-Accept")

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("connection closed by the SDK")
            data += chunk
        return data

    def _send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send(self, text):
        self._send_frame(0x1, text.encode())

    def receive(self):
        """The next text message (pings answered, fragments joined)."""
        message = b""
        while True:
            first, second = self._exact(2)
            opcode, length = first & 0x0F, second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._exact(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._exact(8))[0]
            mask = self._exact(4) if second & 0x80 else None
            payload = self._exact(length)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if opcode == 0x9:  # ping
                self._send_frame(0xA, payload)
                continue
            if opcode == 0x8:  # close
                raise ConnectionError("closed by the SDK")
            if opcode in (0x0, 0x1, 0x2):
                message += payload
                if first & 0x80:
                    return message.decode()

    def request(self, obj):
        self.send(json.dumps(obj))
        return json.loads(self.receive())

    def close(self):
        try:
            self._send_frame(0x8, struct.pack("!H", 1000))
        finally:
            self.sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--ws-port", type=int, default=32224)
    parser.add_argument("--link", help="link ID (default: the first paired link)")
    parser.add_argument("--seconds", type=float, default=2.0, help="how long to stream")
    parser.add_argument("--rate", type=float, default=20.0, help="messages per second")
    args = parser.parse_args()

    link_id = args.link
    if link_id is None:
        device = WebSocket(args.address, args.ws_port, "/v1/device")
        links = device.request({"command": "linkStatus"})
        device.close()
        paired = [l["linkID"] for l in links["data"] if l["isPairingDone"] and l["isValid"]]
        if not paired:
            sys.exit("no paired link: pair one first (see curl_walkthrough.sh)")
        link_id = paired[0]

    ws = WebSocket(args.address, args.ws_port, "/v1/bundle/" + link_id)
    period = 1.0 / args.rate
    count = int(args.seconds * args.rate)
    refused = 0
    start = time.monotonic()
    for i in range(count):
        # A slow pan back and forth; values are clamped to [-1, 1].
        pan = 0.5 * math.sin(2 * math.pi * i / max(count, 1))
        reply = ws.request({"command": "joystickMove", "headPan": round(pan, 3), "headTilt": 0.0})
        if reply.get("result") != "ok":
            refused += 1
            print("refused:", json.dumps(reply))
        # Paced by the clock, not by the replies: 20 messages a second.
        delay = start + (i + 1) * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    stop = ws.request({"command": "joystickMove", "headPan": 0.0, "headTilt": 0.0})
    ws.close()
    elapsed = time.monotonic() - start
    print("sent %d moves in %.2f s (%.1f per second), %d refused; stop: %s" % (
        count, elapsed, count / elapsed if elapsed else 0, refused, json.dumps(stop)))
    if refused or stop.get("result") != "ok":
        sys.exit(1)


if __name__ == "__main__":
    main()
