#!/usr/bin/env python3
"""Connection-limit load check for `vlt start` on loopback.

Holds HELD keep-alive connections (the agent's max_conn) and OVER more above the limit for
SECONDS, each asking for a secret about once a second. Every held request must get 200 and
every request over the limit exactly 429 "Connection limit exceeded"; nothing may go
unanswered. Prints `ratio` lines and exits non-zero on any mismatch.

  python3 bench/agent/load.py --port 2773 --token "$NIMBRA_TOKEN" --held 800 --over 200 --seconds 60
"""
import argparse
import selectors
import socket
import sys
import time


def request(target, token):
    return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"X-Nimbra-Parameters-Secrets-Token: {token}\r\n\r\n").encode()


class Conn:
    def __init__(self, port, expect):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.expect = expect
        self.buf = b""
        self.pending = False
        self.next_at = 0.0

    def reply(self):
        head_end = self.buf.find(b"\r\n\r\n")
        if head_end < 0:
            return None
        head = self.buf[:head_end].decode("latin-1")
        length = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if len(self.buf) < head_end + 4 + length:
            return None
        body = self.buf[head_end + 4:head_end + 4 + length]
        self.buf = self.buf[head_end + 4 + length:]
        return int(head[9:12]), body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--held", type=int, default=800)
    ap.add_argument("--over", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--target", default="/v1/app/db")
    a = ap.parse_args()

    # One request first, so that the load measures the agent and its cache rather than a
    # stampede of first misses on the (emulated) service.
    warm = socket.create_connection(("127.0.0.1", a.port))
    warm.sendall(request(a.target, a.token))
    warm.recv(65536)
    warm.close()
    time.sleep(0.2)
    conns = [Conn(a.port, 200) for _ in range(a.held)]
    # The held connections are accepted (and counted) before the ones over the limit.
    time.sleep(0.5)
    conns += [Conn(a.port, 429) for _ in range(a.over)]
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c.sock, selectors.EVENT_READ, c)
    req = request(a.target, a.token)
    sent = answered = wrong = 0
    mismatches = {}
    end = time.monotonic() + a.seconds
    while True:
        now = time.monotonic()
        if now < end:
            for c in conns:
                if not c.pending and now >= c.next_at:
                    c.sock.sendall(req)
                    c.pending = True
                    c.next_at = now + 1.0
                    sent += 1
        elif all(not c.pending for c in conns) or now > end + 10:
            break
        for key, _ in sel.select(timeout=0.05):
            c = key.data
            try:
                data = c.sock.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(c.sock)
                c.pending = False
                c.next_at = float("inf")
                continue
            c.buf += data
            while (r := c.reply()) is not None:
                status, body = r
                answered += 1
                c.pending = False
                if status != c.expect or (status == 429 and body != b"Connection limit exceeded"):
                    wrong += 1
                    mismatches[(c.expect, status)] = mismatches.get((c.expect, status), 0) + 1
    lost = sent - answered
    print(f"ratio agent_load_requests {sent}")
    print(f"ratio agent_load_lost {lost}")
    print(f"ratio agent_load_wrong_answers {wrong}")
    for (want, got), n in sorted(mismatches.items()):
        print(f"expected {want}, got {got}: {n}", file=sys.stderr)
    return 0 if lost == 0 and wrong == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
