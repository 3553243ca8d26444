"""The setup window on the private Xvfb display and session bus of its CTest
entry, driven through the accessibility bus: a fixture bundle whose program
answers `version`, fails `up` and serves as the broker, and a fixture home.
Needs Debian's python3 with pyatspi; outside that entry the tests skip.

Two CTest entries run it: on a 1280x800 screen, and on an 800x600 screen
whose work area a fake panel (KESTRANE_TEST_TOP_PANEL pixels at the top,
announced the way a window manager does) makes shorter still."""

import os
import signal
import subprocess
import time
import unittest

from desktop_support import wait_until
from setup_support import SetupTestCase
from x11_support import X11Client

try:
    import pyatspi
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
except (ImportError, ValueError):  # pragma: no cover - a python without gi
    pyatspi = None

WAIT_SECONDS = 90
TITLE = "Orvanto Kestrane 1.3.0 - Setup & Broker"
RED = "215,0,21"
GREEN = "36,138,61"
# What a failing `up` says: long, and a path before its cause, as real ones are.
LONG_UP_MESSAGE = ("Commander profile requires >=1 canonical --allow-root directory excluding the home folder "
                   "and the system folders /etc, /usr, /var and /opt; the folder that was chosen cannot be "
                   "granted: choose a project folder inside it and press Open Dashboard again.")
# The designed size, and the room a window manager's frame may take.
DESIGNED = (660, 670)
FRAME_ALLOWANCE = 48

_panel = None


class FakePanel:
    """A panel of `height` pixels at the top of the screen, announced in the
    root window's _NET_WORKAREA as a window manager does (with its check
    window), so that GDK reports a work area shorter than the screen. The
    properties last while this X connection is open."""

    def __init__(self, height):
        try:
            self.x11 = X11Client()
        except AssertionError:
            raise unittest.SkipTest("cannot open the X display")
        x11 = self.x11
        root = x11.root()
        width, screen_height = x11.screen_size()
        check = x11.create_window(0, 0, 1, 1)
        x11.set_property(check, "_NET_SUPPORTING_WM_CHECK", "WINDOW", [check])
        x11.set_property(root, "_NET_SUPPORTING_WM_CHECK", "WINDOW", [check])
        x11.set_property(root, "_NET_SUPPORTED", "ATOM", [x11.atom("_NET_WORKAREA"), x11.atom("_NET_CURRENT_DESKTOP")])
        x11.set_property(root, "_NET_CURRENT_DESKTOP", "CARDINAL", [0])
        x11.set_property(root, "_NET_WORKAREA", "CARDINAL", [0, height, width, screen_height - height])

    def close(self):
        self.x11.close()


def setUpModule():
    global _panel
    height = int(os.environ.get("KESTRANE_TEST_TOP_PANEL") or 0)
    if height > 0 and os.environ.get("KESTRANE_PRIVATE_DESKTOP") == "1":
        _panel = FakePanel(height)


def tearDownModule():
    if _panel is not None:
        _panel.close()


def work_area():
    """The work area of the screen's (only) monitor, as GDK reports it to
    every application: (x, y, width, height)."""
    display = Gdk.Display.get_default()
    monitor = display.get_primary_monitor() or display.get_monitor(0)
    area = monitor.get_workarea()
    return area.x, area.y, area.width, area.height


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
        program = self.make_bundle(up_status=2, up_message=LONG_UP_MESSAGE)
        self.app = subprocess.Popen([program], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        self.addCleanup(self.stop_app)
        self.frame = wait_until("the setup window", self.find_frame)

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
        try:
            wait_until("%s to read %r" % (description, text), lambda: self.text_of(description) == text)
        except AssertionError as timeout:
            raise AssertionError("%s (it reads %r)" % (timeout, self.text_of(description))) from None

    def assert_inside(self, inner, outer, what):
        ix, iy, iw, ih = inner
        ox, oy, ow, oh = outer
        self.assertTrue(iw > 0 and ih > 0, "%s is empty: %r" % (what, inner))
        self.assertTrue(ox <= ix and oy <= iy and ix + iw <= ox + ow and iy + ih <= oy + oh,
                        "%s: %r is not inside %r" % (what, inner, outer))

    @staticmethod
    def box(extents):
        return extents.x, extents.y, extents.width, extents.height

    def assert_window_in_work_area(self):
        frame = self.box(self.frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
        self.assert_inside(frame, work_area(), "the window in the work area")
        return frame

    def assert_footer_whole_on_screen(self):
        """The result is where the person looks, and all of it: the footer
        inside the window, the window inside the work area, and every
        character of the footer's text laid out inside the footer. A cut text
        still reads whole over the accessibility bus, but the characters
        behind its ellipsis share the one "..." glyph: they are squeezed to
        (nearly) no width, one after another at the line's end. A new text
        may take a few layouts to settle (the footer wraps it, then the window
        follows): what counts is the layout it settles in."""
        deadline = time.monotonic() + 5
        while True:
            try:
                return self.footer_laid_out_whole()
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def footer_laid_out_whole(self):
        footer_node = self.described("Footer")
        states = footer_node.getState()
        self.assertTrue(states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE))
        frame = self.assert_window_in_work_area()
        footer = self.box(footer_node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
        self.assert_inside(footer, frame, "the footer in the window")
        text = footer_node.queryText()
        whole = text.getText(0, -1)
        self.assertEqual(whole, footer_node.name)
        boxes = [text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS) for offset in range(len(whole))]
        lines = sorted({y for (_, y, _, _) in boxes})
        self.assertLessEqual(len(lines), 3, "the footer shows at most three lines")
        for offset, (x, y, width, height) in enumerate(boxes):
            # A space where a line wraps is not drawn: its box may stand
            # past the line's end.
            wraps = offset + 1 < len(boxes) and boxes[offset + 1][1] != y
            if whole[offset].isspace() and wraps:
                continue
            self.assert_inside((x, y, max(width, 1), height), footer, "character %d %r" % (offset, whole[offset]))
            if offset and boxes[offset - 1][1] == y:
                self.assertGreaterEqual(x - boxes[offset - 1][0], 2,
                                        "character %d %r of %r is squeezed into an ellipsis"
                                        % (offset, whole[offset], whole))
        return len(lines)

    def assert_selectable(self, description):
        """The person can select the text (and so copy it)."""
        text = self.described(description).queryText()
        length = text.characterCount
        self.assertTrue(text.addSelection(0, length), "the %s cannot be selected" % description)
        self.assertEqual(tuple(text.getSelection(0)), (0, length))
        text.removeSelection(0)

    def choose_home_as_workspace(self):
        """The chooser's "home" entry: the folder `up` then runs on."""
        chooser = find(self.described("Workspace folder"), lambda node: node.getRoleName() == "combo box")
        entries = chooser.getChildAtIndex(0)
        home_index = next(index for index in range(entries.childCount)
                          if entries.getChildAtIndex(index).name == os.path.basename(self.home))
        chooser.querySelection().selectChild(home_index)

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
        _, _, frame_width, frame_height = self.assert_window_in_work_area()
        _, _, area_width, area_height = work_area()
        if area_height >= DESIGNED[1] + FRAME_ALLOWANCE and area_width >= DESIGNED[0]:
            self.assertEqual((frame_width, frame_height), DESIGNED)
        else:
            # A small screen: as tall as the work area leaves beside a frame.
            self.assertEqual((frame_width, frame_height), (DESIGNED[0], area_height - FRAME_ALLOWANCE))
        broker = wait_until("the broker child to start", self.broker_pid)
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
        self.assert_footer_whole_on_screen()
        self.assertFalse(os.path.exists(os.path.join(self.state_dir, "up.args")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "Projects")))

        # The chooser's "home" entry: `up` runs on that folder and its own
        # message is shown, all of it.
        self.choose_home_as_workspace()
        self.press("Open Dashboard")
        self.wait_text("Footer", "Dashboard launch failed: INVALID_PARAMETER: " + LONG_UP_MESSAGE)
        self.assertEqual(self.colour_of("Footer"), RED)
        self.assertEqual(self.text_of("Dashboard status"), "127.0.0.1:8788")
        self.assertGreaterEqual(self.assert_footer_whole_on_screen(), 2, "a long failure wraps")
        self.assert_selectable("Footer")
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

    def test_a_failed_client_shows_its_row_in_the_error_style(self):
        with open(os.path.join(self.home, ".cursor", "mcp.json"), "w") as broken:
            broken.write("[]")
        self.wait_text("Cursor status", "Detected")
        self.press("Configure", "Configure Cursor")
        self.wait_text("Cursor status", "Failed")
        self.assertEqual(self.colour_of("Cursor status"), RED)
        name = find(self.frame, lambda node: node.getRoleName() == "label" and node.name == "Cursor")
        attributes = name.queryText().getDefaultAttributeSet()
        if not isinstance(attributes, dict):
            attributes = dict(item.split(":", 1) for item in attributes)
        self.assertEqual(",".join(str(int(part) // 257) for part in attributes["fg-color"].split(",")), RED)
        self.assertTrue(self.text_of("Footer").startswith("Failed configuring Cursor: "), self.text_of("Footer"))
        self.assert_footer_whole_on_screen()
        # The other rows keep their own states, and the failure outlasts the
        # 1.5-second refresh.
        self.assertEqual(self.text_of("OpenAI Codex status"), "Not Installed")
        time.sleep(2)
        self.assertEqual(self.text_of("Cursor status"), "Failed")

        with open(os.path.join(self.home, ".cursor", "mcp.json"), "w") as mended:
            mended.write("{}")
        self.press("Configure", "Configure Cursor")
        self.wait_text("Cursor status", "Configured")
        self.assertEqual(self.colour_of("Cursor status"), GREEN)

    def test_termination_signal_ends_app_and_broker(self):
        broker = wait_until("the broker child to start", self.broker_pid)
        self.wait_text("Accessibility status", "Broker Live")
        self.app.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=WAIT_SECONDS), 0)
        with self.assertRaises(ProcessLookupError):
            os.kill(broker, 0)


if __name__ == "__main__":
    unittest.main()
