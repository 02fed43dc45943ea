#!/usr/bin/env python3
"""A stand-in serial barcode scanner for scripts/run.sh.

    ptyscanner.py LINK FIFO

Makes a pseudo-terminal, links its device at LINK (the scanner's "device")
and writes every line put into the FIFO (made when missing) to the terminal,
ended by CR LF, as a scanner sends a code. Ends on SIGTERM or SIGINT and
removes the link.
"""
import os
import select
import signal
import stat
import sys


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    link, fifo = sys.argv[1], sys.argv[2]
    master, slave = os.openpty()  # the slave stays open: the terminal outlives the service's opens
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.ttyname(slave), link)
    if not (os.path.exists(fifo) and stat.S_ISFIFO(os.stat(fifo).st_mode)):
        if os.path.lexists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo, 0o600)
    # Read and write: the FIFO never reports an end when a writer closes it.
    fd = os.open(fifo, os.O_RDWR)

    def stop(*_):
        if os.path.islink(link):
            os.remove(link)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    pending = b""
    while True:
        ready, _, _ = select.select([fd, master], [], [])
        if master in ready:
            try:
                os.read(master, 4096)  # whatever the service sends back is dropped
            except OSError:
                pass
        if fd not in ready:
            continue
        pending += os.read(fd, 4096)
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            line = line.rstrip(b"\r")
            if line:
                os.write(master, line + b"\r\n")


if __name__ == "__main__":
    sys.exit(main())
