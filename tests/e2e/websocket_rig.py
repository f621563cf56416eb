"""A WebSocket origin on raw sockets and a client's side of the protocol
(RFC 6455), for tests that carry WebSockets through the proxy: the origin
serves a page that opens a WebSocket back to it, answers the opening
handshake and echoes every text message."""
import base64
import hashlib
import os
import struct

from harness import ScriptedOrigin, read_head

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_key(key):
    """The Sec-WebSocket-Accept value for a Sec-WebSocket-Key."""
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def frame(payload, opcode=0x1, mask=True):
    """One final frame; a client masks it, a server does not."""
    head = bytes([0x80 | opcode])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(reader):
    """(opcode, payload) of the next frame from a file; None at the end."""
    first = reader.read(2)
    if len(first) < 2:
        return None
    opcode, n = first[0] & 0x0F, first[1] & 0x7F
    masked = first[1] & 0x80
    if n == 126:
        n = struct.unpack("!H", reader.read(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", reader.read(8))[0]
    key = reader.read(4) if masked else b""
    payload = reader.read(n)
    if masked:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return opcode, payload


def upgrade_request(target, host, key="dGhlIHNhbXBsZSBub25jZQ=="):
    return (f"GET {target} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


PAGE = """<!DOCTYPE html>
<html><head><title>socket</title><link rel="icon" href="data:,"></head><body><p id="state">waiting</p><script>
const socket = new WebSocket("ws://" + location.host + "/ws");
socket.onopen = () => socket.send("ping from the page");
socket.onmessage = (event) => {
  document.getElementById("state").textContent = "echo: " + event.data;
  socket.close();
};
socket.onerror = () => { document.getElementById("state").textContent = "failed"; };
</script></body></html>
"""


class WebSocketOrigin(ScriptedOrigin):
    """/ws: the opening handshake, then every text message echoed until the
    client closes; /page: a page whose script opens ws://<its host>/ws and
    shows the echo; anything else: 404. `messages` holds what clients sent
    over their WebSockets."""

    def __init__(self, host="127.0.0.1"):
        super().__init__(host=host)
        self.messages = []

    def answer(self, conn, reader, request):
        if request.path == "/page":
            body = PAGE.encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
                         + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            return True
        key = request.headers.get("sec-websocket-key")
        if request.path != "/ws" or request.headers.get("upgrade", "").lower() != "websocket" or not key:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return True
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     + f"Sec-WebSocket-Accept: {accept_key(key)}\r\n\r\n".encode())
        while True:
            got = read_frame(reader)
            if got is None or got[0] == 0x8:
                if got is not None:
                    conn.sendall(frame(b"", 0x8, mask=False))
                return False
            opcode, payload = got
            if opcode == 0x1:
                with self.lock:
                    self.messages.append(payload.decode())
                conn.sendall(frame(payload, 0x1, mask=False))


def handshake(sock, reader, target, host):
    """Sends the opening handshake; the response head's lines."""
    sock.sendall(upgrade_request(target, host))
    return read_head(reader)
