"""The setup window on the private Xvfb display and session bus of its CTest
entry, driven through the accessibility bus: a fixture bundle whose program
answers `version`, fails `up` and serves as the broker, and a fixture home.
Needs Debian's python3 with pyatspi; outside that entry the tests skip."""

import os
import signal
import subprocess
import time
import unittest

from setup_support import SetupTestCase

try:
    import pyatspi
except ImportError:  # pragma: no cover - a python without gi
    pyatspi = None

WAIT_SECONDS = 30
TITLE = "Orvanto Kestrane 1.3.0 - Setup & Broker"
RED = "215,0,21"
GREEN = "36,138,61"


def wait_until(condition, what, timeout=WAIT_SECONDS):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def find(node, predicate):
    """The first accessible below node (depth first) that predicate accepts."""
    if node is None:
        return None
    if predicate(node):
        return node
    for index in range(node.childCount):
        found = find(node.getChildAtIndex(index), predicate)
        if found is not None:
            return found
    return None


class SetupWindowTest(SetupTestCase):
    def setUp(self):
        if os.environ.get("KESTRANE_PRIVATE_DESKTOP") != "1":
            raise unittest.SkipTest("needs the private Xvfb desktop of its CTest entry (KESTRANE_PRIVATE_DESKTOP=1)")
        if pyatspi is None:
            raise unittest.SkipTest("pyatspi is not available to this python")
        super().setUp()
        for name in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        os.makedirs(os.path.join(self.home, ".cursor"))
        program = self.make_bundle(up_status=2)
        self.app = subprocess.Popen([program], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        self.addCleanup(self.stop_app)
        self.frame = wait_until(self.find_frame, "the setup window")

    def stop_app(self):
        if self.app.poll() is None:
            self.app.send_signal(signal.SIGTERM)
            try:
                self.app.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        self.app.stdout.close()
        self.app.stderr.close()
        pid = self.broker_pid()
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def find_frame(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            application = desktop.getChildAtIndex(index)
            if application is None:
                continue
            try:
                if application.get_process_id() != self.app.pid:
                    continue
            except Exception:
                continue
            return find(application, lambda node: node.getRoleName() == "frame" and node.name == TITLE)
        return None

    def described(self, description):
        return find(self.frame, lambda node: node.description == description)

    def text_of(self, description):
        return self.described(description).name

    def colour_of(self, description):
        """The label's text colour as 8-bit "r,g,b" (GTK reports 16-bit parts)."""
        attributes = self.described(description).queryText().getDefaultAttributeSet()
        if not isinstance(attributes, dict):
            attributes = dict(item.split(":", 1) for item in attributes)
        parts = attributes.get("fg-color")
        return None if parts is None else ",".join(str(int(part) // 257) for part in parts.split(","))

    def press(self, name, description=None):
        button = find(self.frame, lambda node: node.getRoleName() == "push button" and node.name == name
                      and (description is None or node.description == description))
        self.assertIsNotNone(button, name)
        button.queryAction().doAction(0)

    def wait_text(self, description, text):
        wait_until(lambda: self.text_of(description) == text,
                   "%s to read %r (it reads %r)" % (description, text, self.text_of(description)))

    def assert_footer_showing(self):
        """The result is where the person looks: on screen, not below a fold."""
        states = self.described("Footer").getState()
        self.assertTrue(states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE))
        footer = self.described("Footer").queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        frame = self.frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.assertGreater(footer.height, 0)
        self.assertLessEqual(footer.y + footer.height, frame.y + frame.height)

    def test_first_statuses_install_configure_dashboard_and_quit(self):
        self.wait_text("Install status", "Not Installed")
        self.wait_text("Accessibility status", "Broker Live")
        self.assertEqual(self.text_of("Dashboard status"), "127.0.0.1:8788")
        self.assertEqual(self.text_of("Footer"), "Keep this app open for the App Accessibility Broker, then "
                                                 "connect your AI apps.")
        self.assertTrue(find(self.frame, lambda node: node.name == "2. Keep the App Accessibility Broker Running"))
        self.assertEqual(self.text_of("Cursor status"), "Detected")
        self.assertEqual(self.text_of("OpenAI Codex status"), "Not Installed")
        self.assertTrue(find(self.frame, lambda node: node.name ==
                             "3. Open Unified Permissions Dashboard (Loopback Web UI)"))
        extents = self.frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.assertEqual((extents.width, extents.height), (660, 670))
        broker = wait_until(self.broker_pid, "the broker child to start")
        os.kill(broker, 0)

        # A second start hands over to this window and starts no broker of its own.
        second = subprocess.run([self.app.args[0]], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=WAIT_SECONDS)
        self.assertEqual(second.returncode, 0, second.stderr.decode())
        self.assertIn(b"already open", second.stderr)
        self.assertEqual(self.broker_pid(), broker)

        self.press("Install / Update CLI")
        self.wait_text("Install status", "Installed v1.3.0")
        self.assertEqual(self.colour_of("Install status"), GREEN)
        self.assertEqual(self.text_of("Footer"),
                         "Installed ~/.local/bin/kestrane (v1.3.0) and ~/.local/share/kestrane-web.")
        self.assertTrue(os.access(os.path.join(self.home, ".local", "bin", "orvanto-kestrane"), os.X_OK))

        self.press("Configure", "Configure Cursor")
        self.wait_text("Cursor status", "Configured")
        self.assertEqual(self.text_of("Footer"), "Configured Cursor (~/.cursor/mcp.json). Restart Cursor to load.")

        self.press("Check Broker")
        self.wait_text("Footer", "No per-app Accessibility grant is needed here; the broker is live.")

        # No folder chosen yet: `up` does not run, and the footer says why.
        self.press("Open Dashboard")
        self.wait_text("Footer", "Choose a workspace folder first: Open Dashboard runs kestrane up on the folder "
                                 "you choose.")
        self.assertEqual(self.colour_of("Footer"), RED)
        self.assert_footer_showing()
        self.assertFalse(os.path.exists(os.path.join(self.state_dir, "up.args")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "Projects")))

        # The chooser's "home" entry: `up` runs on that folder and its own
        # message is shown.
        chooser = find(self.described("Workspace folder"), lambda node: node.getRoleName() == "combo box")
        entries = chooser.getChildAtIndex(0)
        home_index = next(index for index in range(entries.childCount)
                          if entries.getChildAtIndex(index).name == os.path.basename(self.home))
        chooser.querySelection().selectChild(home_index)
        self.press("Open Dashboard")
        self.wait_text("Footer", "Dashboard launch failed: INVALID_PARAMETER: fixture up refused")
        self.assertEqual(self.colour_of("Footer"), RED)
        self.assertEqual(self.text_of("Dashboard status"), "127.0.0.1:8788")
        self.assert_footer_showing()
        with open(os.path.join(self.state_dir, "up.args")) as arguments:
            self.assertEqual(arguments.read(), "up --workspace %s --port 8788\n" % self.home)

        quit_item = find(self.frame, lambda node: node.getRoleName() == "menu item"
                         and node.name == "Quit Orvanto Kestrane")
        self.assertIsNotNone(quit_item)
        # "<mnemonic>;<sequence>;<shortcut>": the shortcut is Ctrl+Q.
        self.assertIn(quit_item.queryAction().getKeyBinding(0).split(";")[-1], ("<Primary>q", "<Control>q"))
        quit_item.queryAction().doAction(0)
        self.assertEqual(self.app.wait(timeout=WAIT_SECONDS), 0, self.app.stderr.read().decode())
        # Terminated and reaped by the app before it ended.
        with self.assertRaises(ProcessLookupError):
            os.kill(broker, 0)

    def test_termination_signal_ends_app_and_broker(self):
        broker = wait_until(self.broker_pid, "the broker child to start")
        self.wait_text("Accessibility status", "Broker Live")
        self.app.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=WAIT_SECONDS), 0)
        with self.assertRaises(ProcessLookupError):
            os.kill(broker, 0)


if __name__ == "__main__":
    unittest.main()
