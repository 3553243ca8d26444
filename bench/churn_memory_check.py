#!/usr/bin/env python3
"""Memory after a connect-and-close churn: `kestrane --mock serve` on
loopback while another process opens connections as fast as it can, sends
half a request head on each and closes it, and opens one more every second
that sends nothing and stays (so a connection waiting for its request is
always the oldest one waiting). Prints serve's resident size before, at the
end of the churn, and each few seconds after until the read deadline (30 s)
has passed for the last silent one; passes when it is back within 8 MiB of
where it was.

    bench/churn_memory_check.py --kestrane <kestrane> [--seconds 20] [--threads 4]

Loops are bounded in time; every address is on loopback.
"""

import argparse
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flood_check import private_env, resident_kib, start_serve  # noqa: E402

READ_DEADLINE_SECONDS = 30
BOUND_KIB = 8 * 1024


def churn(port, until, counts):
    head = b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"
    made = 0
    while time.monotonic() < until:
        try:
            connection = socket.create_connection(("127.0.0.1", port), timeout=5)
            connection.sendall(head)
            connection.close()
            made += 1
        except OSError:
            time.sleep(0.01)
    counts.append(made)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrane", required=True)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--threads", type=int, default=4)
    arguments = parser.parse_args()
    root = tempfile.mkdtemp(prefix="kestrane-churn-memory-")
    process = None
    silent = []
    try:
        process, port = start_serve(arguments.kestrane, private_env(root))
        time.sleep(1)
        before = resident_kib(process.pid, "VmRSS")
        until = time.monotonic() + arguments.seconds
        counts = []
        workers = [threading.Thread(target=churn, args=(port, until, counts)) for _ in range(arguments.threads)]
        for worker in workers:
            worker.start()
        peak = before
        while time.monotonic() < until:
            silent.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            peak = max(peak, resident_kib(process.pid, "VmRSS"))
            time.sleep(1)
        for worker in workers:
            worker.join()
        end = resident_kib(process.pid, "VmRSS")
        print("churn: %d connections in %.0f s with %d silent ones; serve %.1f MiB before, %.1f MiB peak, "
              "%.1f MiB at the end of the churn" % (sum(counts), arguments.seconds, len(silent), before / 1024,
                                                    max(peak, end) / 1024, end / 1024))
        stopped = time.monotonic()
        after = end
        while time.monotonic() - stopped < READ_DEADLINE_SECONDS + 3:
            time.sleep(3)
            after = resident_kib(process.pid, "VmRSS")
            print("  %4.0f s after: %.1f MiB" % (time.monotonic() - stopped, after / 1024))
        grown = after - before
        print("churn memory: %s (%+.1f MiB within the read deadline, bound %d MiB)"
              % ("pass" if grown <= BOUND_KIB else "FAIL", grown / 1024, BOUND_KIB // 1024))
        return 0 if grown <= BOUND_KIB else 1
    finally:
        for connection in silent:
            connection.close()
        if process:
            process.kill()
            process.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
