#!/usr/bin/env python3
"""Keeps clients waiting on a route of a server during a benchmark.

    hung_clients.py PORT COUNT KEY [TARGET]

COUNT clients, each on a kept-alive connection to 127.0.0.1:PORT, ask
GET TARGET (default /api/hung) with the X-API-KEY header, wait for the answer
however long it takes, pause 0.2 s and ask again. Prints "ASKING <n>" once
every client has sent its first request, then runs until SIGTERM or SIGINT
and prints "ANSWERS" with the count of each status seen and "UNANSWERED <n>":
the connections that the server closed without an answer.
"""
import collections
import signal
import socket
import sys
import threading
import time


def client(port, request, counts, lock, started):
    first = True
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=None)
        except OSError:
            time.sleep(0.2)
            continue
        with s:
            while True:
                try:
                    s.sendall(request)
                except OSError:
                    break
                if first:
                    first = False
                    started.release()
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                if b"\r\n\r\n" not in data:
                    with lock:
                        counts["unanswered"] += 1
                    break
                head, _, rest = data.partition(b"\r\n\r\n")
                status = head.split(b" ", 2)[1].decode()
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                while len(rest) < length:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    rest += chunk
                with lock:
                    counts[status] += 1
                if b"connection: close" in head.lower():
                    break
                time.sleep(0.2)


def main():
    port, count, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    target = sys.argv[4] if len(sys.argv) > 4 else "/api/hung"
    request = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: {key}\r\n\r\n".encode()
    counts = collections.Counter()
    lock = threading.Lock()
    started = threading.Semaphore(0)
    for _ in range(count):
        threading.Thread(target=client, args=(port, request, counts, lock, started), daemon=True).start()
    for _ in range(count):
        started.acquire()
    print("ASKING", count, flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    with lock:
        unanswered = counts.pop("unanswered", 0)
        print("ANSWERS", " ".join(f"{k}:{v}" for k, v in sorted(counts.items())), flush=True)
        print("UNANSWERED", unanswered, flush=True)


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
