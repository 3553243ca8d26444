"""The reader benchmark: kestrane's desktop_snapshot of a GTK tree view of
15,000 cells (bench/tree_bench_app) beside a Python AT-SPI walk of the same
window with the same limits and the same attributes, measured alternately in
one run. Runs with Debian's Python (gi) inside its own display and bus:

    xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/reader_bench.py \
        --kestrane build/src/app/kestrane --app build/bench/tree_bench_app

Prints, for max_elements 50 and for the full snapshot (1000, the cap), the
best time and element rate of each side over the rounds, and the two goal lines:
the capped snapshot within 2x the walk's time, the full one at 1.0x its rate.
"""

import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The *_iface getters are the calls every libatspi version has.
warnings.simplefilter("ignore", DeprecationWarning)

MAX_DEPTH = 12
WAIT_SECONDS = 60


class Lines:
    """Reads the lines a child process writes, with a bound on each wait."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = b""

    def next(self, timeout=WAIT_SECONDS):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise RuntimeError("no answer within %d s" % timeout)
            ready, _, _ = select.select([self.stream], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(self.stream.fileno(), 1 << 20)
            if not chunk:
                raise RuntimeError("the process ended")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8")


class Kestrane:
    """One `kestrane mcp` server over stdio, as a client keeps it."""

    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        self.lines = Lines(self.process.stdout)
        self.next_id = 0
        self.call_raw("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                     "clientInfo": {"name": "reader-bench", "version": "1.0.0"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def call_raw(self, method, params):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            answer = json.loads(self.lines.next())
            if answer.get("id") == self.next_id:
                return answer

    def snapshot(self, pid, max_elements):
        """(seconds, element_count) of one desktop_snapshot."""
        start = time.monotonic()
        answer = self.call_raw("tools/call", {"name": "desktop_snapshot", "arguments": {
            "app": str(pid), "max_elements": max_elements, "max_depth": MAX_DEPTH}})
        elapsed = time.monotonic() - start
        result = answer.get("result") or {}
        if "error" in answer or result.get("isError"):
            raise RuntimeError("desktop_snapshot failed: %s" % json.dumps(answer)[:400])
        data = result.get("structuredContent") or json.loads(result["content"][0]["text"])
        data = data.get("data", data)
        return elapsed, int(data["element_count"])

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def read_element(node):
    """The attributes kestrane reads for one element, one AT-SPI call each."""
    node.get_role()
    node.get_name()
    node.get_description()
    node.get_accessible_id()
    node.get_localized_role_name()
    text = node.get_text_iface()
    if text is not None:
        Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text))
    else:
        value = node.get_value_iface()
        if value is not None:
            Atspi.Value.get_current_value(value)
    action = node.get_action_iface()
    if action is not None:
        for i in range(Atspi.Action.get_n_actions(action)):
            Atspi.Action.get_action_name(action, i)
    component = node.get_component_iface()
    if component is not None:
        Atspi.Component.get_extents(component, Atspi.CoordType.SCREEN)


def walk(root, max_elements):
    """A depth-first walk with kestrane's limits: hidden elements stay out with
    their subtrees, and children are asked for while the walk takes elements.
    Returns the number of elements read."""
    count = 0

    def visit(node, depth):
        nonlocal count
        if depth > MAX_DEPTH or count >= max_elements:
            return
        states = node.get_state_set()
        if depth > 0 and not states.contains(Atspi.StateType.SHOWING):
            return
        read_element(node)
        count += 1
        if count < max_elements and depth < MAX_DEPTH:
            for i in range(node.get_child_count()):
                if count >= max_elements:
                    break
                child = node.get_child_at_index(i)
                if child is not None:
                    visit(child, depth + 1)

    visit(root, 0)
    return count


def timed_walk(root, max_elements):
    start = time.monotonic()
    count = walk(root, max_elements)
    return time.monotonic() - start, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrane", required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_READER_ROUNDS", "7")))
    options = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="kestrane-reader-bench-")
    env = dict(os.environ)
    env.update({"HOME": scratch, "TMPDIR": scratch, "GDK_BACKEND": "x11"})
    app = subprocess.Popen([options.app], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    server = None
    try:
        ready = Lines(app.stdout).next()
        if not ready.startswith("ready "):
            raise RuntimeError("the tree application said %r" % ready)
        server = Kestrane(options.kestrane, env)
        # The first snapshot switches accessibility on and waits for the
        # application to appear on the bus; it is reported on its own.
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            try:
                first, _ = server.snapshot(app.pid, 50)
                break
            except RuntimeError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        Atspi.init()
        root = application(app.pid)
        if root is None:
            raise RuntimeError("the tree application is not on the accessibility bus")

        figures = {}
        for limit in (50, 1000):
            ours, theirs = [], []
            for _ in range(options.rounds):
                ours.append(server.snapshot(app.pid, limit))
                theirs.append(timed_walk(root, limit))
            figures[limit] = (ours, theirs)
    finally:
        if server:
            server.stop()
        app.send_signal(signal.SIGTERM)
        try:
            app.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            app.kill()
        shutil.rmtree(scratch, ignore_errors=True)

    # The best of the rounds: on a shared machine the other load only ever
    # adds time, so the fastest round is the steadiest figure of each side.
    def best_time(samples):
        return min(seconds for seconds, _ in samples)

    def rate(samples):
        return max(count / seconds for seconds, count in samples)

    print("%-34s %12s %12s %12s" % ("", "kestrane", "python walk", "ratio"))
    print("%-34s %9.1f ms" % ("first snapshot, max_elements 50", first * 1e3))
    goals = []
    for limit, (ours, theirs) in figures.items():
        label = "max_elements %d (%d vs %d elements)" % (limit, ours[0][1], theirs[0][1])
        ratio_time = best_time(ours) / best_time(theirs)
        print("%-34s %9.1f ms %9.1f ms %11.2fx" % (label, best_time(ours) * 1e3, best_time(theirs) * 1e3,
                                                  ratio_time))
        ratio_rate = rate(ours) / rate(theirs)
        print("%-34s %7.0f el/s %7.0f el/s %11.2fx" % ("  element rate", rate(ours), rate(theirs), ratio_rate))
        if limit == 50:
            goals.append("snapshot max_elements 50 of 15,000 cells: %.2fx the walk's time (goal at most 2.0x) %s"
                         % (ratio_time, "met" if ratio_time <= 2.0 else "MISSED"))
        else:
            goals.append("full snapshot element rate: %.2fx the walk's (goal at least 1.0x) %s"
                         % (ratio_rate, "met" if ratio_rate >= 1.0 else "MISSED"))
    for goal in goals:
        print("  " + goal + " (goal line)")


if __name__ == "__main__":
    sys.exit(main())
