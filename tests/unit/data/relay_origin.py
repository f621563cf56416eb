#!/usr/bin/python3
"""Test origin for the relay tests: listens on 127.0.0.1, prints its port,
and serves one command per connection until stdin closes.

  SEND <framing> <size> [cut]  -> "<sha256 of body>\n", then the body in the
                                  framing (length | chunked | close); with
                                  cut, only that many body bytes, then close
  RECV <size>                  -> reads size bytes (-1: to the end) and
                                  answers "<sha256> <count>\n"
"""
import hashlib
import os
import random
import socket
import sys
import threading


def body(size):
    blocks = (hashlib.sha256(b"%d" % i).digest() for i in range(size // 32 + 1))
    return b"".join(blocks)[:size]


def chunked(data):
    rnd = random.Random(len(data))
    out, at = [], 0
    while at < len(data):
        n = min(len(data) - at, rnd.choice([1, 7, 100, 4095, 4096, 8193, 70000]))
        ext = ";name=value" if rnd.random() < 0.3 else ""
        out.append(b"%x%s\r\n" % (n, ext.encode()) + data[at:at + n] + b"\r\n")
        at += n
    out.append(b"0\r\nX-Trailer: yes\r\n\r\n")
    return b"".join(out)


def serve(conn):
    with conn:
        f = conn.makefile("rb")
        words = f.readline().split()
        if not words:
            return
        if words[0] == b"SEND":
            framing, size = words[1].decode(), int(words[2])
            data = body(size)
            conn.sendall(hashlib.sha256(data).hexdigest().encode() + b"\n")
            if len(words) > 3:
                conn.sendall(data[:int(words[3])])
                return
            conn.sendall(chunked(data) if framing == "chunked" else data)
            if framing != "close":
                try:
                    f.read(1)  # keep the connection until the peer closes it
                except OSError:
                    pass
        elif words[0] == b"RECV":
            want, h, count = int(words[1]), hashlib.sha256(), 0
            while want < 0 or count < want:
                piece = f.read1(65536 if want < 0 else min(65536, want - count))
                if not piece:
                    break
                h.update(piece)
                count += len(piece)
            conn.sendall(b"%s %d\n" % (h.hexdigest().encode(), count))


def main():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)

    def accept_loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()  # the test closes our stdin to stop us
    os._exit(0)


if __name__ == "__main__":
    main()
