"""The desktop fixture: a GTK test application on the private Xvfb display
and session bus that the desktop CTest entry starts (xvfb-run -a
dbus-run-session). Outside that entry the tests skip: they never reach the
caller's own desktop."""

import os
import select
import signal
import subprocess
import time
import unittest

from e2e_support import DESKTOP_VARIABLES, KestraneTestCase

MARKER = "KESTRANE_PRIVATE_DESKTOP"
# A bound on waits for the private desktop: generous, reached only when a
# test fails, so a loaded two-core machine never trips it.
WAIT_SECONDS = 90


def wait_until(what, probe, timeout=WAIT_SECONDS):
    """probe()'s first true answer, polled (bounded) until timeout."""
    deadline = time.monotonic() + timeout
    while True:
        answer = probe()
        if answer:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def private_desktop():
    """The variables of the private desktop, or SkipTest."""
    if os.environ.get(MARKER) != "1":
        raise unittest.SkipTest("needs the private Xvfb desktop of the e2e.desktop CTest entry (%s=1)" % MARKER)
    return {name: os.environ[name] for name in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")
            if name in os.environ}


class TestApp:
    """One run of the GTK test application; reads its report lines."""

    def __init__(self, env, labels=0, extra_arguments=(), binary=None):
        binary = binary or os.environ.get("KESTRANE_DESKTOP_TEST_APP")
        if not binary:
            raise unittest.SkipTest("KESTRANE_DESKTOP_TEST_APP is not set")
        arguments = [binary] + (["--labels", str(labels)] if labels else []) + list(extra_arguments)
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.pid = self.process.pid
        self._buffer = b""
        self.lines = []
        self.wait_for("ready ")

    def wait_for(self, prefix, timeout=WAIT_SECONDS, start=0):
        """The first report line from index start on that starts with prefix,
        waiting at most timeout."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines[start:]:
                if line.startswith(prefix):
                    return line
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("the test application never reported %r; it said %r" % (prefix, self.lines))
            ready, _, _ = select.select([self.process.stdout], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("the test application ended; it said %r" % self.lines)
            self._buffer += chunk
            *complete, self._buffer = self._buffer.split(b"\n")
            self.lines.extend(part.decode("utf-8") for part in complete)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class DesktopTestCase(KestraneTestCase):
    """Runs kestrane without --mock against the private desktop."""

    def setUp(self):
        desktop = private_desktop()
        super().setUp()
        for name in DESKTOP_VARIABLES:
            self.env.pop(name, None)
        self.env.update(desktop)
        self.env["GDK_BACKEND"] = "x11"

    def start_app(self, labels=0, extra_arguments=(), binary=None):
        app = TestApp(self.env, labels, extra_arguments, binary)
        self.addCleanup(app.stop)
        # Registration with the accessibility bus follows the first map:
        # poll, bounded, until kestrane lists the application.
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            listed = self.run_kestrane("list-apps")
            if listed.status == 0 and any(a["pid"] == app.pid for a in listed.json()["data"]["apps"]):
                return app
            if time.monotonic() > deadline:
                self.fail("kestrane never listed the test application: %r" % listed)
            time.sleep(0.2)


def descendants(accessible):
    """Every accessible below this one, depth first."""
    out = []
    for i in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(i)
        if child is None:
            continue
        out.append(child)
        out.extend(descendants(child))
    return out
