#!/usr/bin/env python3
"""Holds idle kept-alive connections open against a server during a benchmark.

    idle_holder.py PORT COUNT KEY

Opens COUNT connections to 127.0.0.1:PORT, sends one GET /api/ping on each
(with the X-API-KEY header) and reads its answer, so every connection is a
kept-alive client that has gone quiet. Prints "HELD <n>" once all are open,
then waits for SIGTERM or SIGINT and prints "STILL OPEN <n>": how many the
server had not closed by then.
"""
import resource
import select
import signal
import socket
import sys


def main():
    port, count, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = f"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: {key}\r\n\r\n".encode()
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        socks.append(s)
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("the server closed a connection before answering")
            data += chunk
        if not data.startswith(b"HTTP/1.1 200"):
            raise SystemExit("unexpected answer: %r" % data[:80])
    print("HELD", len(socks), flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    closed = 0
    by_fd = {s.fileno(): s for s in socks}
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLIN)
    for fd, _ in poller.poll(0):
        try:
            if by_fd[fd].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                closed += 1
        except OSError:
            closed += 1
    print("STILL OPEN", len(socks) - closed, flush=True)


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    main()
