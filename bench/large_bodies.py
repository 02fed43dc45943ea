#!/usr/bin/env python3
"""Many clients posting large bodies to a running service at once.

Each client is a thread that sends its request as curl does: it reads while
it sends, and an answer that comes before the body is through ends its
sending. Meanwhile GET /api/status is asked every 100 ms on a connection of
its own, and the service's memory (VmRSS, VmHWM of /proc/PID/status) is read
every 100 ms. After the clients, the resident memory is read once a second
for SETTLE seconds.

    large_bodies.py --port P --key K --pid PID --target PATH --kind KIND
                    [--clients 16] [--size BYTES] [--settle 30]

KIND is the body: "print" (a veshard print job: {"content": ...} whose text
is SIZE characters the Base64 decoder skips, then a small job), "record" (a
vesrest warehouse {"NAME": ..., "NOTE": SIZE characters}) or "upload" (a
multipart form with block_id 999999 and a file of SIZE bytes).

Prints one line a figure ("name=value"): the count of each status answered,
"unanswered", "slowest_status_ms", "status_failures", "start_mib",
"peak_growth_mib", "kept_mib" (resident memory SETTLE seconds after the last
client, above the start).
"""

import argparse
import select
import socket
import sys
import threading
import time

BLOCK = 1 << 20


def memory(pid):
    rss = hwm = -1
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1]) // 1024
    return rss, hwm


def body_parts(kind, size, client):
    """Prefix, filler byte, suffix and extra headers of the body."""
    if kind == "print":
        job = "eyJmb290ZXIiOnsibmFtZSI6Im4iLCJ2YWx1ZSI6InYifX0="  # {"footer":{"name":"n","value":"v"}}
        return b'{"content":"', b".", f'{job}"}}'.encode(), [("Content-Type", "application/json")]
    if kind == "record":
        prefix = f'{{"NAME":"large {client} {time.time_ns()}","NOTE":"'.encode()
        return prefix, b"n", b'"}', [("Content-Type", "application/json")]
    if kind == "upload":
        b = "b7Q1"
        prefix = (f"--{b}\r\nContent-Disposition: form-data; name=\"block_id\"\r\n\r\n999999\r\n--{b}\r\n"
                  f"Content-Disposition: form-data; name=\"file\"; filename=\"big.csv\"\r\n"
                  f"Content-Type: text/csv\r\n\r\n").encode()
        return prefix, b"c", f"\r\n--{b}--\r\n".encode(), [("Content-Type", f"multipart/form-data; boundary={b}")]
    raise SystemExit(f"unknown kind {kind}")


def post(port, key, target, kind, size, client, results):
    prefix, fill, suffix, headers = body_parts(kind, size, client)
    length = len(prefix) + size + len(suffix)
    head = f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: {key}\r\nConnection: close\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers)
    head += f"Content-Length: {length}\r\n\r\n"
    block = memoryview(fill * BLOCK)
    current = memoryview(head.encode() + prefix)
    answer = b""
    status = None
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.setblocking(False)
        left = size
        stage = 0  # 0 head and prefix, 1 filler, 2 suffix, 3 all sent
        while status is None:
            want_write = stage < 3 and not answer
            r, w, _ = select.select([s], [s] if want_write else [], [], 120)
            if not r and not w:
                break
            if r:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
                if b"\r\n\r\n" in answer:
                    status = int(answer.split(b" ", 2)[1])
                    break
            if w and want_write:
                try:
                    n = s.send(current)
                except (BlockingIOError, InterruptedError):
                    continue
                current = current[n:]
                if len(current) == 0:
                    if stage == 0:
                        stage = 1
                    if stage == 1:
                        if left > 0:
                            take = min(left, BLOCK)
                            left -= take
                            current = block[:take]
                        else:
                            stage = 2
                            current = memoryview(suffix)
                    elif stage == 2:
                        stage = 3
        s.close()
    except OSError as e:
        print(f"client {client}: {e}", file=sys.stderr)
    results[client] = status


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--target", required=True)
    p.add_argument("--kind", required=True)
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--size", type=int, default=200000000)
    p.add_argument("--settle", type=int, default=30)
    a = p.parse_args()

    start, _ = memory(a.pid)
    peak = start
    results = [None] * a.clients
    threads = [threading.Thread(target=post, args=(a.port, a.key, a.target, a.kind, a.size, i, results))
               for i in range(a.clients)]
    for t in threads:
        t.start()
    slowest = 0.0
    failures = 0
    while any(t.is_alive() for t in threads):
        t0 = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", a.port), timeout=10)
            s.sendall(f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: {a.key}\r\n"
                      "Connection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            if not data.startswith(b"HTTP/1.1 200"):
                failures += 1
        except OSError:
            failures += 1
        slowest = max(slowest, time.monotonic() - t0)
        peak = max(peak, memory(a.pid)[1])
        time.sleep(0.1)
    for t in threads:
        t.join()
    peak = max(peak, memory(a.pid)[1])
    kept = memory(a.pid)[0]
    for _ in range(a.settle):
        time.sleep(1)
        kept = memory(a.pid)[0]
    counts = {}
    for r in results:
        counts[r] = counts.get(r, 0) + 1
    for status, n in sorted(counts.items(), key=lambda kv: str(kv[0])):
        print(f"status_{status if status is not None else 'unanswered'}={n}")
    print(f"unanswered={counts.get(None, 0)}")
    print(f"slowest_status_ms={int(slowest * 1000)}")
    print(f"status_failures={failures}")
    print(f"start_mib={start}")
    print(f"peak_growth_mib={peak - start}")
    print(f"kept_mib={kept - start}")


if __name__ == "__main__":
    main()
