"""kestrane against third-party applications from Debian on the private Xvfb
desktop. A Qt 5 application (FeatherPad): snapshot, approved clicks on a tool
button and a check box, typing, the refusal of a control that offers no
action, and its modal Open dialog (the opening click answered unconfirmed, a
click behind it refused). The GTK 3 and GTK 4 widget factories: snapshot, an
approved click read back, find by text (and typing on GTK 3). Each application
runs once for its class; each test reads a fresh snapshot."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from desktop_support import WAIT_SECONDS, DesktopTestCase, TestApp, private_desktop
from e2e_support import DESKTOP_VARIABLES
from test_desktop import DesktopCommandCase, find_node

APP_NAME = "FeatherPad"


def find_all(tree, role, found=None):
    found = [] if found is None else found
    if tree.get("role") == role:
        found.append(tree)
    for child in tree.get("children", []):
        find_all(child, role, found)
    return found


def find_by_description(tree, role, description):
    return next((n for n in find_all(tree, role) if n.get("description") == description), None)


class FeatherPadTest(DesktopCommandCase):
    app = None

    @classmethod
    def setUpClass(cls):
        desktop = private_desktop()
        binary = shutil.which("featherpad")
        if not binary:
            raise unittest.SkipTest("featherpad is not installed (scripts/bootstrap installs it)")
        cls.home = tempfile.mkdtemp(prefix="kestrane-featherpad-", dir="/tmp")
        env = {name: value for name, value in os.environ.items() if name not in DESKTOP_VARIABLES}
        env.update(desktop)
        # Its own settings, and Qt's accessibility switch. FeatherPad starts
        # before anything asks for the accessibility bus: Qt connects to it
        # when the bus appears.
        env.update({"HOME": cls.home, "XDG_CONFIG_HOME": os.path.join(cls.home, "config"),
                    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_QPA_PLATFORM": "xcb"})
        cls.process = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        try:
            cls.process.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            cls.process.kill()
            cls.process.wait()
        shutil.rmtree(cls.home, True)

    def fresh_tree(self, until=None):
        """A new snapshot's tree; with `until`, snapshots again (bounded) until
        until(tree) holds."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            result = self.run_kestrane("snapshot", "--app", str(self.process.pid))
            if result.status == 0:
                tree = result.json()["data"]["tree"]
                if until is None or until(tree):
                    return tree
            if time.monotonic() > deadline:
                self.fail("no snapshot showed the expected state: %r" % result)
            time.sleep(0.2)

    ready = False

    def setUp(self):
        super().setUp()
        # Registration follows FeatherPad's first window: the first test waits,
        # bounded, for a snapshot that shows its tool bar.
        if not FeatherPadTest.ready:
            self.fresh_tree(until=lambda tree: find_node(tree, "AXButton", "New") is not None)
            FeatherPadTest.ready = True

    def test_snapshot_reads_the_qt_controls_with_their_actions(self):
        result = self.run_kestrane("snapshot", "--app", APP_NAME)
        self.assertEqual(result.status, 0, result)
        data = result.json()["data"]
        # Its closed menus and hidden panels are left out.
        self.assertGreater(data["element_count"], 30, result)
        tree = data["tree"]
        self.assertEqual(find_node(tree, "AXButton", "New")["actions"], ["AXPress"])
        self.assertEqual(find_by_description(tree, "AXCheckBox", "Match Case (F5)")["actions"], ["AXPress"])
        self.assertIn("AXFocus", find_all(tree, "AXTextArea")[0]["actions"])
        # kestrane switched the bus's accessibility status on as it started.
        status = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status", "string:IsEnabled"],
            capture_output=True, text=True, env=self.env, timeout=WAIT_SECONDS)
        self.assertIn("boolean true", status.stdout, status)

    def test_an_approved_click_on_new_opens_a_second_tab(self):
        tree = self.fresh_tree()
        tabs = len(find_all(tree, "AXPageTab"))
        ref = find_node(tree, "AXButton", "New")["ref_id"]
        done = self.approve_and_retry("click", ref)
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["metadata"]["actionType"], "AXPress")
        self.fresh_tree(until=lambda tree: len(find_all(tree, "AXPageTab")) == tabs + 1)

    def test_an_approved_click_toggles_a_check_box(self):
        box = find_by_description(self.fresh_tree(), "AXCheckBox", "Whole Word (F6)")
        before = box["value"]
        done = self.approve_and_retry("click", box["ref_id"])
        self.assertEqual(done.status, 0, done)
        want = "1" if before == "0" else "0"
        self.fresh_tree(until=lambda tree: find_by_description(tree, "AXCheckBox", "Whole Word (F6)")["value"]
                        == want)

    def test_typing_reaches_the_text_area(self):
        text = "héllo 日本"
        ref = find_all(self.fresh_tree(), "AXTextArea")[0]["ref_id"]
        done = self.approve_and_retry("type", ref, text, "-k")
        self.assertEqual(done.status, 0, done)
        self.fresh_tree(until=lambda tree: any(text in (n.get("value") or "") for n in find_all(tree, "AXTextArea")))

    def test_a_control_without_an_action_is_refused_with_its_own_code(self):
        # Qt's disabled tool buttons offer no action; Reload stays disabled
        # for a document that was never saved.
        reload_button = find_node(self.fresh_tree(), "AXButton", "Reload")
        self.assertEqual(reload_button["actions"], [])
        refused = self.approve_and_retry("click", reload_button["ref_id"])
        self.assertEqual(refused.status, 2, refused)
        error = refused.json()
        self.assertEqual(error["error_code"], "UNSUPPORTED_INPUT_MODE", refused)
        self.assertIn("offers no press or toggle action over the accessibility bus", refused.stdout)
        self.assertIn("It is disabled.", refused.stdout)
        self.assertIn("Next:", refused.stdout)
        self.assertNotIn("retry", refused.stdout)
        self.assertNotIn("AXError", refused.stdout)


    def test_find_by_text_matches_a_tool_button(self):
        result = self.run_kestrane("find", "--app", APP_NAME, "--text", "Open")
        self.assertEqual(result.status, 0, result)
        self.assertIn(("AXButton", "Open"), [(match["role"], match.get("title")) for match in result.json()["data"]],
                      result)

    def test_a_modal_dialog_answers_its_opening_click_unconfirmed_and_guards_the_window(self):
        # Qt runs the Open dialog inside the press call: no answer comes
        # while it is open, so the press is reported as possibly done, never
        # as failed with advice to press again.
        opened = self.approve_and_retry("click", find_node(self.fresh_tree(), "AXButton", "Open")["ref_id"])
        self.addCleanup(self.close_open_dialog)
        self.assertEqual(opened.status, 0, opened)
        data = opened.json()["data"]
        self.assertEqual((data["outcome"], data["sideEffectState"]), ("attempted", "unknown"), opened)
        self.assertIn("unconfirmed: the application may have acted (a dialog may have opened)", data["message"])
        self.assertIn("Next: take a fresh snapshot before anything else.", data["message"])
        self.assertNotIn("retry", opened.stdout)
        tree = self.fresh_tree(until=lambda tree: find_node(tree, "AXButton", "Cancel") is not None)
        # Qt marks the dialog modal on its X window only; a click behind it is refused.
        box = find_by_description(tree, "AXCheckBox", "Whole Word (F6)")
        behind = self.approve_and_retry("click", box["ref_id"])
        self.assertEqual(behind.status, 3, behind)
        self.assertEqual(behind.json()["error_code"], "TARGET_VERIFICATION_FAILED", behind)
        self.assertIn("occluded by modal dialog 'Open file...'", behind.stdout)
        after = find_by_description(self.fresh_tree(), "AXCheckBox", "Whole Word (F6)")
        self.assertEqual(after["value"], box["value"])

    def close_open_dialog(self):
        cancel = find_node(self.fresh_tree(), "AXButton", "Cancel")
        if cancel is not None:
            self.approve_and_retry("click", cancel["ref_id"])
            self.fresh_tree(until=lambda tree: find_node(tree, "AXButton", "Cancel") is None)


class Gtk4WidgetFactoryTest(DesktopCommandCase):
    """gtk4-widget-factory (gtk-4-examples): GTK 4.8 marks only its window
    SHOWING over AT-SPI; below it the driver judges by VISIBLE and extent,
    so the shown page is read and the two hidden pages are left out."""

    NAME = "gtk4-widget-factory"
    # GTK 4 draws through software OpenGL on Xvfb, which keeps several cores
    # busy with its animations and slows every answer it gives; Cairo does not.
    EXTRA_ENV = {"GSK_RENDERER": "cairo"}
    ready = False

    @classmethod
    def setUpClass(cls):
        WidgetFactoryTest.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        FeatherPadTest.tearDownClass.__func__(cls)

    fresh_tree = FeatherPadTest.fresh_tree

    def setUp(self):
        super().setUp()
        if not Gtk4WidgetFactoryTest.ready:
            self.fresh_tree(until=lambda tree: find_node(tree, "AXCheckBox", "GtkSwitch") is not None)
            Gtk4WidgetFactoryTest.ready = True

    def test_snapshot_reads_the_shown_page_only(self):
        result = self.run_kestrane("snapshot", "--app", self.NAME)
        self.assertEqual(result.status, 0, result)
        data = result.json()["data"]
        tree = data["tree"]
        self.assertIsNotNone(find_node(tree, "AXWindow", "GTK Widget Factory"), result)
        self.assertGreater(data["element_count"], 100, result)
        # Of some 950 elements, the two hidden pages' hundreds stay out.
        self.assertLess(data["element_count"], 600, result)
        switch = find_node(tree, "AXCheckBox", "GtkSwitch")
        self.assertEqual(switch["actions"], ["AXPress"])
        # GTK 4.8 says SENSITIVE where others say ENABLED too.
        self.assertTrue(switch["is_enabled"], switch)
        self.assertIsNotNone(find_node(tree, "AXPageTab", "Page _2"), result)

    def test_find_by_text_matches_a_label(self):
        result = self.run_kestrane("find", "--app", self.NAME, "--text", "Caption Heading")
        self.assertEqual(result.status, 0, result)
        self.assertIn(("AXStaticText", "Caption Heading"),
                      [(match["role"], match.get("title")) for match in result.json()["data"]], result)

    def test_an_approved_click_flips_a_switch_read_back(self):
        def switches(tree):
            return [n for n in find_all(tree, "AXCheckBox") if n.get("title") == "GtkSwitch"]

        index, switch = next((i, n) for i, n in enumerate(switches(self.fresh_tree()))
                             if n["is_enabled"] and n["value"] == "0")
        done = self.approve_and_retry("click", switch["ref_id"])
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["outcome"], "confirmed", done)
        self.fresh_tree(until=lambda tree: switches(tree)[index]["value"] == "1")


class WidgetFactoryTest(DesktopCommandCase):
    """gtk3-widget-factory (gtk-3-examples): a GTK 3 application with pages,
    popovers and menus that are built but not shown."""

    NAME = "gtk3-widget-factory"
    EXTRA_ENV = {}
    ready = False

    @classmethod
    def setUpClass(cls):
        desktop = private_desktop()
        binary = shutil.which(cls.NAME)
        if not binary:
            raise unittest.SkipTest("%s is not installed (scripts/bootstrap installs it)" % cls.NAME)
        cls.home = tempfile.mkdtemp(prefix="kestrane-widget-factory-", dir="/tmp")
        env = {name: value for name, value in os.environ.items() if name not in DESKTOP_VARIABLES}
        env.update(desktop)
        env.update({"HOME": cls.home, "XDG_CONFIG_HOME": os.path.join(cls.home, "config"), "GDK_BACKEND": "x11"})
        env.update(cls.EXTRA_ENV)
        cls.process = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)

    @classmethod
    def tearDownClass(cls):
        FeatherPadTest.tearDownClass.__func__(cls)

    fresh_tree = FeatherPadTest.fresh_tree

    def setUp(self):
        super().setUp()
        if not WidgetFactoryTest.ready:
            self.fresh_tree(until=lambda tree: find_node(tree, "AXCheckBox", "checkbutton") is not None)
            WidgetFactoryTest.ready = True

    def test_snapshot_leaves_hidden_parts_out_and_reads_spin_buttons(self):
        result = self.run_kestrane("snapshot", "--app", self.NAME)
        self.assertEqual(result.status, 0, result)
        data = result.json()["data"]
        tree = data["tree"]
        self.assertGreater(data["element_count"], 50, result)
        self.assertEqual(find_node(tree, "AXCheckBox", "checkbutton")["actions"], ["AXPress"])
        # The menu of the header bar's popover is built but closed.
        self.assertIsNone(find_node(tree, "AXCheckBox", "Dark Theme"), result)
        self.assertIsNone(find_node(tree, "AXMenuItem", "Dark Theme"), result)
        # A spin button's value is a number, not a credential.
        values = [n.get("value") for n in find_all(tree, "AXSpinButton")]
        self.assertIn("50", values, result)

    def test_an_approved_click_toggles_a_check_button_read_back(self):
        def boxes(tree):
            return [n for n in find_all(tree, "AXCheckBox") if n.get("title") == "checkbutton"]

        index, box = next((i, n) for i, n in enumerate(boxes(self.fresh_tree()))
                          if n["is_enabled"] and n["value"] == "0")
        done = self.approve_and_retry("click", box["ref_id"])
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["metadata"]["actionType"], "AXPress")
        self.fresh_tree(until=lambda tree: boxes(tree)[index]["value"] == "1")

    def test_typing_reaches_the_focused_entry(self):
        # The entry that holds the focus from the start: the text goes after
        # its own. The factory's other entries keep the focus where it is
        # when asked over the bus to take it.
        text = "héllo 日本"
        entry = next(n for n in find_all(self.fresh_tree(), "AXTextField") if n.get("is_focused"))
        done = self.approve_and_retry("type", entry["ref_id"], text, "-k")
        self.assertEqual(done.status, 0, done)
        want = entry["value"] + text
        self.fresh_tree(until=lambda tree: any(n.get("value") == want for n in find_all(tree, "AXTextField")))

    def test_typing_into_an_entry_that_is_not_focused_reaches_it_or_nothing(self):
        # The text goes to the entry asked for once the focus has moved to it,
        # or the call is refused before any key; never to the entry that held
        # the focus before.
        text = "elsewhere"
        entries = find_all(self.fresh_tree(), "AXTextField")
        index, target = next((i, n) for i, n in enumerate(entries) if not n.get("is_focused") and n["is_enabled"])
        done = self.approve_and_retry("type", target["ref_id"], text, "-k")
        if done.status == 0:
            want = (target.get("value") or "") + text
            self.fresh_tree(until=lambda tree: find_all(tree, "AXTextField")[index].get("value") == want)
        else:
            self.assertEqual(done.status, 2, done)
            self.assertEqual(done.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", done)
            self.assertIn("did not take the keyboard focus", done.stdout)
            self.assertIn("Next:", done.stdout)
        values = [n.get("value") or "" for n in find_all(self.fresh_tree(), "AXTextField")]
        self.assertEqual([i for i, value in enumerate(values) if text in value], [index] if done.status == 0 else [],
                         values)

    def test_find_by_text_matches_a_title(self):
        result = self.run_kestrane("find", "--app", self.NAME, "--text", "link button")
        self.assertEqual(result.status, 0, result)
        titles = [(match["role"], match.get("title")) for match in result.json()["data"]]
        self.assertIn(("AXButton", "link button"), titles, result)


class ApplicationWithoutAccessibilityTest(DesktopTestCase):
    def test_an_application_off_the_bus_is_named_with_its_pid_and_the_switches(self):
        # GTK without its accessibility bridge: the application is listed by
        # its X window and never registers on the bus.
        app = TestApp(dict(self.env, NO_AT_BRIDGE="1"))
        self.addCleanup(app.stop)
        # Poll, bounded, until its window is listed.
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            result = self.run_kestrane("snapshot", "--app", str(app.pid))
            if result.status != 3 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.json()["error_code"], "UNSUPPORTED_OPERATION", result)
        self.assertIn(f"(PID {app.pid}) is not on the accessibility bus (yet)", result.stdout)
        self.assertIn("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", result.stdout)
        self.assertIn("--force-renderer-accessibility", result.stdout)


if __name__ == "__main__":
    unittest.main()
