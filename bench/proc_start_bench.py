#!/usr/bin/env python3
"""What one proc_start of `true` costs the server: the CPU time of the server
and of every process it started and collected (its children's rusage, from
/proc/<pid>/stat), and the wall time from the call until the program's end is
recorded, per start, with the sandbox (--sandbox-proc) and without it
(--no-sandbox-proc).

    bench/proc_start_bench.py --kestrane <binary> [--baseline <other binary>]
                              [--starts 200] [--rounds 5] [--modes sandboxed,direct]

Each round runs one server per binary and mode (with --baseline, the two in
turn, A B A B ...), warms it up with 10 starts, then makes the starts one at
a time: proc_start, a wait on the started group's leader (a pidfd) and one
proc_status that records the end. The table gives the median of the rounds
and, with --baseline, the ratio of the medians (kestrane / baseline).
"""

import argparse
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
MODES = {"sandboxed": "--sandbox-proc", "direct": "--no-sandbox-proc"}


class Server:
    def __init__(self, binary, mode_flag, state):
        root = os.path.join(state, "work")
        home = os.path.join(state, "home")
        os.makedirs(root)
        os.makedirs(home)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "TMPDIR": state, "LANG": "C.UTF-8"}
        self.process = subprocess.Popen(
            [binary, "--mock", "--profile", "commander", "--allow-root", root, "mcp",
             "--auto-approve-scoped-proc", mode_flag],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.next_id = 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "proc-bench", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def request(self, method, params):
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        self.next_id += 1
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the server closed its output")
        return json.loads(line)

    def call(self, name, arguments):
        result = self.request("tools/call", {"name": name, "arguments": arguments})["result"]
        payload = json.loads(result["content"][0]["text"])
        if result.get("isError"):
            raise RuntimeError("%s failed: %s" % (name, payload))
        return payload["data"]

    def start_true(self):
        snapshot = self.call("proc_start", {"executable": "true"})
        try:
            leader = os.pidfd_open(snapshot["pgid"])
            select.select([leader], [], [], 30)
            os.close(leader)
        except ProcessLookupError:
            pass  # already collected
        status = self.call("proc_status", {"proc_session_id": snapshot["procSessionId"]})
        for _ in range(1000):
            if not status["isRunning"]:
                return
            time.sleep(0.001)
            status = self.call("proc_status", {"proc_session_id": snapshot["procSessionId"]})
        raise RuntimeError("true did not end")

    def cpu_seconds(self):
        """The server's CPU time and its collected children's."""
        with open("/proc/%d/stat" % self.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return sum(int(value) for value in fields[11:15]) / TICKS

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def measure(binary, mode, starts):
    """(CPU ms per start, wall ms per start) of one server."""
    state = tempfile.mkdtemp(prefix="proc-bench-", dir="/tmp")
    try:
        server = Server(binary, MODES[mode], state)
        try:
            for _ in range(10):
                server.start_true()
            cpu = server.cpu_seconds()
            wall = time.monotonic()
            for _ in range(starts):
                server.start_true()
            wall = time.monotonic() - wall
            cpu = server.cpu_seconds() - cpu
        finally:
            server.close()
    finally:
        shutil.rmtree(state, ignore_errors=True)
    return cpu * 1000 / starts, wall * 1000 / starts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kestrane", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--starts", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--modes", default="sandboxed,direct")
    options = parser.parse_args()
    binaries = [("kestrane", options.kestrane)]
    if options.baseline:
        binaries.append(("baseline", options.baseline))
    modes = [mode for mode in options.modes.split(",") if mode]
    results = {(name, mode): [] for name, _ in binaries for mode in modes}
    for _ in range(options.rounds):
        for mode in modes:
            for name, binary in binaries:
                try:
                    results[(name, mode)].append(measure(binary, mode, options.starts))
                except RuntimeError as error:
                    print("proc bench: %s %s: %s" % (name, mode, error), file=sys.stderr)
    print("== proc_start of true: per start, median of %d rounds of %d starts" % (options.rounds, options.starts))
    print("%-10s %-10s %12s %12s" % ("mode", "binary", "cpu ms", "wall ms"))
    for mode in modes:
        medians = {}
        for name, _ in binaries:
            runs = results[(name, mode)]
            if not runs:
                continue
            medians[name] = (statistics.median(cpu for cpu, _ in runs), statistics.median(wall for _, wall in runs))
            print("%-10s %-10s %12.2f %12.2f" % (mode, name, medians[name][0], medians[name][1]))
        if "kestrane" in medians and "baseline" in medians:
            print("%-10s %-10s %12.3f %12.3f" % (mode, "ratio", medians["kestrane"][0] / medians["baseline"][0],
                                                  medians["kestrane"][1] / medians["baseline"][1]))


if __name__ == "__main__":
    main()
