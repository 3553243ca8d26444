"""kestrane against third-party applications from Debian on the private Xvfb
desktop. A Qt 5 application (FeatherPad): snapshot, approved clicks on a tool
button and a check box, typing, the refusal of a control that offers no
action, and its modal Open dialog (the opening click answered unconfirmed, a
click behind it refused). The GTK 3 and GTK 4 widget factories: snapshot, an
approved click read back, find by text (and typing on GTK 3). Two small test
windows of our own: a Qt 5 one (a plain-widget top-level, a read-only line
edit, a spin box, date and time edits) and a GTK 4 one (a greyed box, a
hidden entry, the focused entry). Each application runs once for its class;
each test reads a fresh snapshot."""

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

    def test_a_disabled_control_is_refused_before_any_ticket(self):
        # Reload stays disabled for a document that was never saved; Qt
        # offers no action on it, other toolkits answer one with success.
        reload_button = find_node(self.fresh_tree(), "AXButton", "Reload")
        self.assertFalse(reload_button["is_enabled"], reload_button)
        refused = self.run_kestrane("click", reload_button["ref_id"])
        self.assertEqual(refused.status, 2, refused)
        self.assertEqual(refused.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", refused)
        self.assertIn("it is disabled", refused.stdout)
        self.assertIn("Next:", refused.stdout)
        self.assertNotIn("ticketId", refused.stdout)
        self.assertNotIn("retry", refused.stdout)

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
        # Qt marks the dialog modal on its X window only; a click behind it is
        # refused, before any person is asked to approve it.
        box = find_by_description(tree, "AXCheckBox", "Whole Word (F6)")
        behind = self.refused_without_a_ticket("TARGET_VERIFICATION_FAILED", "occluded by modal dialog 'Open file...'",
                                               "click", box["ref_id"])
        self.assertEqual(behind.status, 3, behind)
        after = find_by_description(self.fresh_tree(), "AXCheckBox", "Whole Word (F6)")
        self.assertEqual(after["value"], box["value"])

    def close_open_dialog(self):
        cancel = find_node(self.fresh_tree(), "AXButton", "Cancel")
        if cancel is not None:
            self.approve_and_retry("click", cancel["ref_id"])
            self.fresh_tree(until=lambda tree: find_node(tree, "AXButton", "Cancel") is None)


class QtTestWindowTest(DesktopCommandCase):
    """A small PyQt5 window whose top-level is a plain QWidget (Qt gives it
    the role "filler"): a button, a read-only line edit, spin boxes of 0 to
    10 and of 0 to 0, a date edit and time edits. One run for all rows; each
    row reads the window's own report."""

    app = None

    @classmethod
    def setUpClass(cls):
        cls.start_window("desktop_qt_test_app.py", "import PyQt5.QtWidgets", "python3-pyqt5",
                         {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1", "QT_QPA_PLATFORM": "xcb"})

    @classmethod
    def start_window(cls, script, probe, package, extra_env):
        """Runs one of our test windows in Python with Debian's own python3,
        whose packages (`package`, checked by running `probe`) it needs; its
        own home folder, and `extra_env`, in its environment."""
        desktop = private_desktop()
        if subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True).returncode:
            raise unittest.SkipTest("%s is not installed (scripts/bootstrap installs it)" % package)
        cls.home = tempfile.mkdtemp(prefix="kestrane-test-window-", dir="/tmp")
        env = {name: value for name, value in os.environ.items() if name not in DESKTOP_VARIABLES}
        env.update(desktop)
        env.update(dict(extra_env, HOME=cls.home))
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), script)
        cls.app = TestApp(env, extra_arguments=[path], binary="/usr/bin/python3")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        shutil.rmtree(cls.home, True)

    def fresh_tree(self, until=None):
        self.process = self.app.process
        return FeatherPadTest.fresh_tree(self, until)

    ready = False

    def setUp(self):
        super().setUp()
        if not QtTestWindowTest.ready:
            self.fresh_tree(until=lambda tree: find_node(tree, "AXSpinButton", "Amount") is not None)
            QtTestWindowTest.ready = True

    def test_the_plain_widget_window_is_a_window_and_is_acted_on(self):
        tree = self.fresh_tree()
        window = find_node(tree, "AXWindow", "Kestrane Qt Test")
        self.assertIsNotNone(window, tree)
        said = len(self.app.lines)
        done = self.approve_and_retry("click", find_node(tree, "AXButton", "Press")["ref_id"])
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["outcome"], "confirmed", done)
        self.assertEqual(self.app.wait_for("pressed", start=said), "pressed")

    def test_the_read_only_line_edit_is_refused_before_any_ticket(self):
        locked = find_node(self.fresh_tree(), "AXTextField", "Locked")
        self.assertEqual(locked["value"], "fixed")
        # Plain typing too: Qt marks the line edit read-only, so no key goes there.
        for command in (("set-value", locked["ref_id"], "hello"), ("type", locked["ref_id"], "hello", "--clear", "-k"),
                        ("type", locked["ref_id"], "hello", "-k")):
            with self.subTest(command=command[0]):
                refused = self.run_kestrane(*command)
                self.assertEqual(refused.status, 2, refused)
                self.assertEqual(refused.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", refused)
                self.assertIn("it is read-only", refused.stdout)
                self.assertNotIn("ticketId", refused.stdout)
        self.assertFalse([line for line in self.app.lines if line.startswith("locked ")], self.app.lines)
        self.assertEqual(find_node(self.fresh_tree(), "AXTextField", "Locked")["value"], "fixed")

    def test_the_spin_box_takes_a_number_and_names_the_one_it_holds(self):
        amount = find_node(self.fresh_tree(), "AXSpinButton", "Amount")
        said = len(self.app.lines)
        done = self.approve_and_retry("set-value", amount["ref_id"], "7")
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["outcome"], "confirmed", done)
        self.assertEqual(self.app.wait_for("amount ", start=said), "amount 7")
        said = len(self.app.lines)
        amount = find_node(self.fresh_tree(), "AXSpinButton", "Amount")
        self.assertEqual(amount["value"], "7")
        clamped = self.approve_and_retry("set-value", amount["ref_id"], "99")
        self.assertEqual(clamped.status, 2, clamped)
        self.assertEqual(clamped.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", clamped)
        self.assertIn("the application holds 10, not the 99 sent", clamped.stdout)
        self.assertEqual(self.app.wait_for("amount ", start=said), "amount 10")

    def test_date_and_time_edits_read_as_their_text_and_take_no_number(self):
        # Qt gives them a Value of 0 with no range and keeps a number written
        # there on the accessible object alone: their value is their text, and
        # no write there could be checked against the date or time.
        # A time edit whose text reads as that 0 is a text all the same.
        tree = self.fresh_tree()
        when, at = find_node(tree, "AXSpinButton", "When"), find_node(tree, "AXSpinButton", "At")
        midnight = find_node(tree, "AXSpinButton", "Midnight")
        self.assertEqual((when["value"], at["value"], midnight["value"]), ("17 Dec 2026", "09:30", "0000"))
        said = len(self.app.lines)
        for ref, value in ((when["ref_id"], "5"), (when["ref_id"], "2026-12-18"), (at["ref_id"], "7"),
                           (midnight["ref_id"], "7"), (midnight["ref_id"], "0")):
            with self.subTest(value=value):
                refused = self.run_kestrane("set-value", ref, value)
                self.assertEqual(refused.status, 2, refused)
                self.assertEqual(refused.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", refused)
                self.assertIn("which is no number", refused.stdout)
                self.assertIn("Next: focus it and press up or down", refused.stdout)
                self.assertNotIn("ticketId", refused.stdout)
                self.assertNotIn("confirmed", refused.stdout)
        # The window reports in order: once it has said "pressed", any change
        # of the date or the time would have been said before.
        pressed = self.approve_and_retry("click", find_node(tree, "AXButton", "Press")["ref_id"])
        self.assertEqual(pressed.status, 0, pressed)
        self.app.wait_for("pressed", start=said)
        self.assertEqual([line for line in self.app.lines[said:] if line.startswith(("date ", "time ", "midnight "))],
                         [])
        tree = self.fresh_tree()
        self.assertEqual(find_node(tree, "AXSpinButton", "When")["value"], "17 Dec 2026")
        self.assertEqual(find_node(tree, "AXSpinButton", "Midnight")["value"], "0000")

    def test_a_spin_box_of_0_to_0_is_refused_naming_its_range(self):
        # Qt answers it as it answers a time edit at midnight; the refusal
        # names its range, not a date or a time.
        zero = find_node(self.fresh_tree(), "AXSpinButton", "Zero")
        self.assertEqual(zero["value"], "0", zero)
        refused = self.refused_without_a_ticket("ELEMENT_NOT_ACTIONABLE", "its range is 0 to 0: it holds 0",
                                                "set-value", zero["ref_id"], "3")
        self.assertNotIn("a date or a time", refused.stdout)
        self.assertEqual(refused.status, 2, refused)

    def test_a_cleared_type_on_the_spin_box_is_pointed_to_set_value_before_any_ticket(self):
        # Qt does not mark a spin box's text editable; it takes its number
        # through set-value, which the refusal names instead of "read-only".
        amount = find_node(self.fresh_tree(), "AXSpinButton", "Amount")
        said = len(self.app.lines)
        refused = self.run_kestrane("type", amount["ref_id"], "5", "--clear", "-k")
        self.assertEqual(refused.status, 2, refused)
        self.assertEqual(refused.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", refused)
        self.assertIn("set-value with the number", refused.stdout)
        self.assertNotIn("read-only", refused.stdout)
        self.assertNotIn("ticketId", refused.stdout)
        self.assertEqual(find_node(self.fresh_tree(), "AXSpinButton", "Amount")["value"], amount["value"])
        self.assertEqual(self.app.lines[said:], [])


class Gtk4TestWindowTest(DesktopCommandCase):
    """A small GTK 4 window (desktop_gtk4_test_app.py): an entry that holds the
    focus, an insensitive box holding an entry and a spin button (GTK 4 marks
    only the box), an unlabelled hidden entry (GTK 4 gives it the role of
    any text and its clear text), a spin button of 0 to 0 and a check button
    (GTK 4.8 offers no action for it); beside it an insensitive window
    holding an entry (GTK 4 marks only the window). One run for all rows;
    each row reads the window's own report."""

    app = None
    ready = False

    @classmethod
    def setUpClass(cls):
        # Cairo, not GTK 4's software OpenGL, keeps its answers quick on Xvfb.
        QtTestWindowTest.start_window.__func__(cls, "desktop_gtk4_test_app.py",
                                               "import gi; gi.require_version('Gtk', '4.0')", "gir1.2-gtk-4.0",
                                               {"GDK_BACKEND": "x11", "GSK_RENDERER": "cairo"})

    @classmethod
    def tearDownClass(cls):
        QtTestWindowTest.tearDownClass.__func__(cls)

    fresh_tree = QtTestWindowTest.fresh_tree

    def setUp(self):
        super().setUp()
        if not Gtk4TestWindowTest.ready:
            self.fresh_tree(until=lambda tree: find_node(tree, "AXSpinButton", "Count") is not None)
            Gtk4TestWindowTest.ready = True

    def sync(self, tag):
        """Writes `tag` into the Name entry and waits until the window has
        said so: everything it reported before is read by then."""
        name = find_node(self.fresh_tree(), "AXTextField", "Name")
        self.assertEqual(self.approve_and_retry("set-value", name["ref_id"], tag).status, 0)
        self.app.wait_for("name " + tag)

    def test_a_greyed_box_greys_its_entry_and_spin_button(self):
        tree = self.fresh_tree()
        self.assertFalse(find_node(tree, "AXGroup", "Options")["is_enabled"])
        greyed, count = find_node(tree, "AXTextField", "Greyed"), find_node(tree, "AXSpinButton", "Count")
        self.assertEqual((greyed["is_enabled"], count["is_enabled"]), (False, False), tree)
        self.assertTrue(find_node(tree, "AXTextField", "Name")["is_enabled"])
        for command in (("set-value", greyed["ref_id"], "written"), ("set-value", count["ref_id"], "7"),
                        ("click", greyed["ref_id"]), ("type", greyed["ref_id"], "x", "-k")):
            with self.subTest(command=command):
                refused = self.run_kestrane(*command)
                self.assertEqual(refused.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", refused)
                self.assertIn("it sits inside a disabled AXGroup 'Options'", refused.stdout)
                self.assertNotIn("ticketId", refused.stdout)
        self.sync("after-greyed")
        self.assertEqual([line for line in self.app.lines if line.startswith(("greyed ", "count "))], [])

    def test_a_greyed_window_greys_its_entry(self):
        # GTK 4 marks only the insensitive window; the entry it holds still
        # says it is sensitive and would take a written text.
        tree = self.fresh_tree()
        window = find_node(tree, "AXWindow", "Kestrane GTK 4 Greyed")
        self.assertIsNotNone(window, tree)
        self.assertFalse(window["is_enabled"], window)
        frozen = find_node(window, "AXTextField", "Frozen")
        self.assertEqual((frozen["value"], frozen["is_enabled"]), ("frozen", False), window)
        for command in (("set-value", frozen["ref_id"], "written"), ("click", frozen["ref_id"]),
                        ("focus", frozen["ref_id"]), ("type", frozen["ref_id"], "x", "-k")):
            with self.subTest(command=command):
                refused = self.run_kestrane(*command)
                self.assertEqual(refused.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", refused)
                self.assertIn("it sits inside a disabled AXWindow 'Kestrane GTK 4 Greyed'", refused.stdout)
                self.assertNotIn("ticketId", refused.stdout)
        self.sync("after-greyed-window")
        self.assertEqual([line for line in self.app.lines if line.startswith("frozen ")], [])

    def test_the_hidden_entry_shows_its_text_nowhere(self):
        tree = self.fresh_tree()
        hidden = [n for n in find_all(tree, "AXTextField") if "title" not in n]
        self.assertEqual([n["value"] for n in hidden], ["[PROTECTED_SECURE_FIELD]"], tree)
        for result in (self.run_kestrane("snapshot", "--app", str(self.app.pid)),
                       self.run_kestrane("find", "--app", str(self.app.pid), "--text", "hunter2")):
            self.assertEqual(result.status, 0, result)
            self.assertNotIn("hunter2", result.stdout)
        said = len(self.app.lines)
        done = self.approve_and_retry("set-value", hidden[0]["ref_id"], "replaced-secret")
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["outcome"], "acknowledged", done)
        self.assertNotIn("hunter2", done.stdout)
        # The application holds the new text (its own report gives only its length).
        self.assertEqual(self.app.wait_for("hidden 15", start=said), "hidden 15")
        after = self.run_kestrane("snapshot", "--app", str(self.app.pid))
        self.assertNotIn("replaced-secret", after.stdout)

    def test_a_spin_button_of_0_to_0_keeps_the_number_road(self):
        # Its range is not filled: it takes a number and keeps 0, which the
        # answer says; its text is never taken for its value.
        zero = find_node(self.fresh_tree(), "AXSpinButton", "Zero")
        self.assertEqual(zero["value"], "0", zero)
        kept = self.approve_and_retry("set-value", zero["ref_id"], "3")
        self.assertEqual(kept.status, 2, kept)
        self.assertEqual(kept.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", kept)
        self.assertIn("the application holds 0, not the 3 sent", kept.stdout)
        self.assertNotIn("confirmed", kept.stdout)
        self.assertEqual(find_node(self.fresh_tree(), "AXSpinButton", "Zero")["value"], "0")
        self.sync("after-zero")
        self.assertEqual([line for line in self.app.lines if line.startswith("zero ")], [])

    def test_a_check_button_without_an_action_is_refused_before_a_ticket(self):
        # GTK 4.8 offers no action for a check button over the bus: a click
        # could never run, so no person is asked to approve one.
        agree = find_node(self.fresh_tree(), "AXCheckBox", "Agree")
        self.assertEqual(agree["actions"], [], agree)
        refused = self.refused_without_a_ticket("UNSUPPORTED_INPUT_MODE", "offers no press or toggle action",
                                                "click", agree["ref_id"])
        self.assertEqual(refused.status, 2, refused)
        self.sync("after-agree")
        self.assertEqual([line for line in self.app.lines if line.startswith("agree ")], [])

    def test_focus_on_the_entry_that_holds_it_is_confirmed(self):
        # GTK 4 turns down every focus request over the bus, also for the
        # entry that holds the focus: that one is where it was asked to be.
        name = find_node(self.fresh_tree(), "AXTextField", "Name")
        self.assertTrue(name["is_focused"], name)
        said = len(self.app.lines)
        done = self.approve_and_retry("focus", name["ref_id"], "-k")
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["outcome"], "confirmed", done)
        self.sync("after-focus")
        self.assertEqual([line for line in self.app.lines if line.startswith("focus ")][-1], "focus Name")
        self.assertEqual([line for line in self.app.lines[said:] if line.startswith("focus ")], [])


class Gtk4WidgetFactoryTest(DesktopCommandCase):
    """gtk4-widget-factory (gtk-4-examples): GTK 4.8 marks only its window
    SHOWING over AT-SPI; below it the driver judges by VISIBLE and extent,
    so the shown page is read and the two hidden pages are left out. It names
    an unlabelled widget after its class ("GtkSwitch"): no title."""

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
            self.fresh_tree(until=lambda tree: find_node(tree, "AXCheckBox", "checkbutton") is not None)
            Gtk4WidgetFactoryTest.ready = True

    @staticmethod
    def switches(tree):
        """The switches: the check boxes GTK 4 names only by their class."""
        return [n for n in find_all(tree, "AXCheckBox") if "title" not in n]

    def test_snapshot_reads_the_shown_page_only(self):
        result = self.run_kestrane("snapshot", "--app", self.NAME)
        self.assertEqual(result.status, 0, result)
        data = result.json()["data"]
        tree = data["tree"]
        self.assertIsNotNone(find_node(tree, "AXWindow", "GTK Widget Factory"), result)
        self.assertGreater(data["element_count"], 100, result)
        # Of some 950 elements, the two hidden pages' hundreds stay out.
        self.assertLess(data["element_count"], 600, result)
        switch = self.switches(tree)[0]
        self.assertEqual(switch["actions"], ["AXPress"])
        # GTK 4.8 says SENSITIVE where others say ENABLED too.
        self.assertTrue(switch["is_enabled"], switch)
        # No class name stands as a title; the spin buttons read as numbers.
        def titles(node):
            yield node.get("title") or ""
            for child in node.get("children", []):
                yield from titles(child)
        self.assertFalse([t for t in titles(tree) if t.startswith("Gtk")], result)
        self.assertIn("50", [n.get("value") for n in find_all(tree, "AXSpinButton")], result)
        self.assertIsNotNone(find_node(tree, "AXPageTab", "Page _2"), result)

    def test_find_by_text_matches_a_label(self):
        result = self.run_kestrane("find", "--app", self.NAME, "--text", "Caption Heading")
        self.assertEqual(result.status, 0, result)
        self.assertIn(("AXStaticText", "Caption Heading"),
                      [(match["role"], match.get("title")) for match in result.json()["data"]], result)

    def test_an_approved_click_flips_a_switch_read_back(self):
        switches = self.switches
        index, switch = next((i, n) for i, n in enumerate(switches(self.fresh_tree()))
                             if n["is_enabled"] and n["value"] == "0")
        done = self.approve_and_retry("click", switch["ref_id"])
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["outcome"], "confirmed", done)
        self.fresh_tree(until=lambda tree: switches(tree)[index]["value"] == "1")

    def test_the_spin_button_is_set_through_its_value(self):
        def spin(tree):
            return next(n for n in find_all(tree, "AXSpinButton") if n["is_enabled"])

        before = spin(self.fresh_tree())
        self.assertRegex(before["value"], r"^[0-9]+$", before)
        done = self.approve_and_retry("set-value", before["ref_id"], "7")
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["outcome"], "confirmed", done)
        self.assertEqual(atspi_spin_values(self.env, self.process.pid)[0], 7.0)
        clamped = self.approve_and_retry("set-value", spin(self.fresh_tree())["ref_id"], "99999")
        self.assertEqual(clamped.status, 2, clamped)
        self.assertIn("the application holds 1000, not the 99999 sent", clamped.stdout)
        self.assertEqual(atspi_spin_values(self.env, self.process.pid)[0], 1000.0)
        # A disabled one is refused before any ticket.
        disabled = next(n for n in find_all(self.fresh_tree(), "AXSpinButton") if not n["is_enabled"])
        refused = self.run_kestrane("set-value", disabled["ref_id"], "1")
        self.assertEqual(refused.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", refused)
        self.assertIn("it is disabled", refused.stdout)
        self.assertNotIn("ticketId", refused.stdout)


# What a second accessibility client reads: the current values of the
# sensitive spin buttons of `pid`, in tree order, through Debian's AT-SPI
# bindings (python3-gi, gir1.2-atspi-2.0).
_ATSPI_SPIN_VALUES = """
import sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
pid = int(sys.argv[1])
def walk(node):
    if node.get_role() == Atspi.Role.SPIN_BUTTON and node.get_state_set().contains(Atspi.StateType.SENSITIVE):
        print(node.get_value_iface().get_current_value())
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child)
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and app.get_process_id() == pid:
        walk(app)
"""


def atspi_spin_values(env, pid):
    read = subprocess.run(["/usr/bin/python3", "-W", "ignore", "-c", _ATSPI_SPIN_VALUES, str(pid)], env=env,
                          capture_output=True, text=True, timeout=WAIT_SECONDS)
    if read.returncode != 0:
        raise AssertionError("the second accessibility client failed: %r" % read)
    return [float(line) for line in read.stdout.split()]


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
