"""kestrane without --mock on a real (virtual) X11 desktop: the native driver
over AT-SPI2 reads, clicks and sets values in a GTK application, which
reports every effect on its standard output."""

import contextlib
import glob
import os
import sys

from desktop_support import DesktopTestCase

sys.path.insert(0, os.environ.get("KESTRANE_EXAMPLES_DIR", os.path.join(os.path.dirname(__file__), "..", "..",
                                                                        "examples")))
import mcp_demo_client  # noqa: E402

APP_NAME = "desktop_test_app"


def find_node(tree, role, title):
    if tree.get("role") == role and tree.get("title") == title:
        return tree
    for child in tree.get("children", []):
        found = find_node(child, role, title)
        if found:
            return found
    return None


class DesktopReadingTest(DesktopTestCase):
    def test_lists_the_application_and_both_windows(self):
        app = self.start_app()
        apps = self.run_kestrane("list-apps").json()["data"]["apps"]
        self.assertIn({"pid": app.pid, "name": APP_NAME, "isActive": False, "isHidden": False}, apps)

        listed = self.run_kestrane("list-windows")
        self.assertEqual(listed.status, 0, listed)
        windows = [w for w in listed.json()["data"]["windows"] if w["pid"] == app.pid]
        self.assertEqual(len(windows), 2, listed)
        for window in windows:
            self.assertRegex(window["id"], r"^w-[0-9]+$")
            self.assertEqual(window["appName"], APP_NAME)
            self.assertTrue(window["isAccessible"])
        # The window without an X title takes the owner's name, not the
        # title of the other window.
        self.assertEqual(sorted(w["title"] for w in windows), sorted(["Kestrane Test App", APP_NAME]))

    def test_snapshot_shows_the_controls_and_hides_the_secret(self):
        app = self.start_app(labels=3)
        result = self.run_kestrane("snapshot", "--app", str(app.pid))
        self.assertEqual(result.status, 0, result)
        data = result.json()["data"]
        self.assertEqual(data["pid"], app.pid)
        self.assertEqual(data["app"], APP_NAME)
        tree = data["tree"]
        self.assertEqual(find_node(tree, "AXButton", "Increment")["actions"], ["AXPress"])
        self.assertEqual(find_node(tree, "AXStaticText", "Count: 0")["value"], "Count: 0")
        self.assertIsNotNone(find_node(tree, "AXTextField", "Notes"))
        secret = find_node(tree, "AXTextField", "Secret")
        self.assertEqual(secret["subrole"], "AXSecureTextField")
        self.assertEqual(secret["value"], "[PROTECTED_SECURE_FIELD]")
        self.assertNotIn("hunter2", result.stdout)
        self.assertEqual(find_node(tree, "AXCheckBox", "Remember")["value"], "0")
        for i in (1, 2, 3):
            self.assertIsNotNone(find_node(tree, "AXStaticText", "Item %d" % i))
        # The reference store's number for the session, not the driver's own count.
        self.assertEqual(data["snapshot_id"], "s1")

    def test_a_snapshot_of_one_window_by_its_listed_id(self):
        app = self.start_app()
        windows = self.run_kestrane("list-windows").json()["data"]["windows"]
        main = next(w for w in windows if w["pid"] == app.pid and w["title"] == "Kestrane Test App")
        result = self.run_kestrane("snapshot", "--app", str(app.pid), "--window", main["id"])
        self.assertEqual(result.status, 0, result)
        tree = result.json()["data"]["tree"]
        self.assertEqual((tree["role"], tree["title"]), ("AXWindow", "Kestrane Test App"))
        self.assertIsNotNone(find_node(tree, "AXButton", "Increment"))

        missing = self.run_kestrane("snapshot", "--app", str(app.pid), "--window", "w-999999999")
        self.assertNotEqual(missing.status, 0, missing)
        self.assertIn("w-999999999", missing.stdout)


class DesktopCommandCase(DesktopTestCase):
    """Helpers for actions that need a person's approval."""

    @contextlib.contextmanager
    def mcp_session(self, *options, log_name="server.log"):
        """An initialized `kestrane mcp` client (its standard error in `log_name`
        of the state folder); the server must end with status 0."""
        with open(os.path.join(self.state_dir, log_name), "wb") as log:
            client = mcp_demo_client.McpClient([self.binary, "mcp", *options], self.env, log)
            try:
                client.request("initialize", {"protocolVersion": mcp_demo_client.PROTOCOL_VERSION,
                                              "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}})
                client.notify("notifications/initialized")
                yield client
            finally:
                status = client.close()
        self.assertEqual(status, 0)

    def approve_and_retry(self, *command):
        asked = self.run_kestrane(*command)
        self.assertEqual(asked.status, 5, asked)
        self.assertEqual(asked.json()["status"], "approval_required", asked)
        ticket = asked.json()["ticketId"]
        approved = self.run_kestrane("approve", ticket)
        self.assertEqual(approved.status, 0, approved)
        return self.run_kestrane(*command, "--approval-ticket", ticket)

    def ticket_files(self):
        return glob.glob(os.path.join(self.state_dir, "orvanto-kestrane-*", "**", "ticket-*.json"), recursive=True)

    def refused_without_a_ticket(self, code, says, *command):
        """Runs `command`, which must be refused with `code`, saying `says`,
        and leave no new ticket in the store; returns its result."""
        before = sorted(self.ticket_files())
        result = self.run_kestrane(*command)
        self.assertEqual(result.json()["error_code"], code, result)
        self.assertIn(says, result.stdout)
        self.assertNotIn("ticketId", result.stdout)
        self.assertEqual(sorted(self.ticket_files()), before)
        return result

    def snapshot_ref(self, app, role, title):
        result = self.run_kestrane("snapshot", "--app", str(app.pid))
        self.assertEqual(result.status, 0, result)
        node = find_node(result.json()["data"]["tree"], role, title)
        self.assertIsNotNone(node, result)
        return node["ref_id"]


class DesktopActionTest(DesktopCommandCase):
    def test_click_through_an_approved_ticket_presses_the_button(self):
        app = self.start_app()
        ref = self.snapshot_ref(app, "AXButton", "Increment")
        done = self.approve_and_retry("click", ref)
        self.assertEqual(done.status, 0, done)
        data = done.json()["data"]
        self.assertEqual(data["outcome"], "confirmed")
        self.assertEqual(data["metadata"]["actionType"], "AXPress")
        self.assertEqual(app.wait_for("count "), "count 1")

    def test_set_value_through_an_approved_ticket_writes_the_entry(self):
        app = self.start_app()
        ref = self.snapshot_ref(app, "AXTextField", "Notes")
        done = self.approve_and_retry("set-value", ref, "written by kestrane")
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["outcome"], "confirmed")
        self.assertEqual(app.wait_for("notes written"), "notes written by kestrane")

    def test_a_reference_does_not_verify_after_the_application_restarts(self):
        app = self.start_app()
        ref = self.snapshot_ref(app, "AXButton", "Increment")
        before = self.run_kestrane("verify", ref)
        self.assertEqual(before.json()["data"]["outcome"], "confirmed", before)
        app.stop()
        self.start_app()
        after = self.run_kestrane("verify", ref)
        self.assertEqual(after.json()["data"]["outcome"], "not_completed", after)
        self.assertEqual(after.json()["data"]["verified_state"]["status"], "process_exited", after)
        # An action on it could never run: no person is asked to approve it.
        for command in (("click", ref), ("set-value", ref, "x"), ("type", ref, "x", "-k")):
            with self.subTest(command=command[0]):
                stale = self.refused_without_a_ticket("TARGET_VERIFICATION_FAILED", "is no longer running", *command)
                self.assertEqual(stale.status, 3, stale)

    def test_the_approval_loop_over_mcp(self):
        app = self.start_app()
        with self.mcp_session() as client:
            snapshot, failed = client.call_tool("desktop_snapshot", {"app": str(app.pid)})
            self.assertFalse(failed, snapshot)
            ref = find_node(snapshot["data"]["tree"], "AXButton", "Increment")["ref_id"]
            asked, failed = client.call_tool("desktop_click", {"ref": ref})
            self.assertEqual(asked.get("status"), "approval_required", asked)
            approved = self.run_kestrane("approve", asked["ticketId"])
            self.assertEqual(approved.status, 0, approved)
            done, failed = client.call_tool("desktop_click", {"ref": ref, "approval_ticket": asked["ticketId"]})
            self.assertFalse(failed, done)
            self.assertEqual(done["data"]["outcome"], "confirmed")
            self.assertEqual(app.wait_for("count "), "count 1")
            # A second capture in the same process sees the new label.
            again, failed = client.call_tool("desktop_snapshot", {"app": str(app.pid)})
            self.assertFalse(failed, again)
            self.assertIsNotNone(find_node(again["data"]["tree"], "AXStaticText", "Count: 1"), again)


class DesktopReadBackTest(DesktopCommandCase):
    """A change is reported only when the application shows it: a read-only
    text view and an entry that drops every change answer errors, and the
    application reports that nothing reached it."""

    def assert_refused(self, result, says):
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", result)
        self.assertIn(says, result.stdout)
        self.assertIn("Next:", result.stdout)
        self.assertNotIn("confirmed", result.stdout)

    def test_set_value_on_a_read_only_text_is_refused_before_any_ticket(self):
        app = self.start_app(extra_arguments=["--read-only"])
        ref = self.snapshot_ref(app, "AXTextArea", "Log")
        result = self.run_kestrane("set-value", ref, "replaced")
        self.assert_refused(result, "it is read-only")
        self.assertNotIn("ticketId", result.stdout)
        self.assertFalse([line for line in app.lines if line.startswith("log ")], app.lines)

    def test_a_write_the_entry_drops_answers_what_it_holds(self):
        app = self.start_app(extra_arguments=["--read-only"])
        ref = self.snapshot_ref(app, "AXTextField", "Locked")
        result = self.approve_and_retry("set-value", ref, "replaced")
        self.assert_refused(result, "reads back as 'fixed'")
        tree = self.run_kestrane("snapshot", "--app", str(app.pid)).json()["data"]["tree"]
        self.assertEqual(find_node(tree, "AXTextField", "Locked")["value"], "fixed")
        self.assertFalse([line for line in app.lines if line.startswith("locked ")], app.lines)

    def test_type_clear_types_only_into_a_field_read_back_empty(self):
        app = self.start_app(extra_arguments=["--read-only"])
        # An editable entry with text: emptied, then typed; the application
        # holds the typed text alone.
        notes = self.snapshot_ref(app, "AXTextField", "Notes")
        self.assertEqual(self.approve_and_retry("set-value", notes, "start").status, 0)
        app.wait_for("notes start")
        done = self.approve_and_retry("type", notes, "hello 123", "--clear", "-k")
        self.assertEqual(done.status, 0, done)
        self.assertEqual(app.wait_for("notes hello 123"), "notes hello 123")
        self.assertNotIn("notes starth", app.lines)
        # The read-only view is refused before any ticket: the fallback keys
        # would reach a text that takes none.
        log = self.snapshot_ref(app, "AXTextArea", "Log")
        refused = self.run_kestrane("type", log, "typed", "--clear", "-k")
        self.assert_refused(refused, "it is read-only")
        self.assertNotIn("ticketId", refused.stdout)
        # The entry that keeps its text gets the fallback keys and no typed
        # text; the answer says so and leaves the side effect open.
        locked = self.snapshot_ref(app, "AXTextField", "Locked")
        kept = self.approve_and_retry("type", locked, "typed", "--clear", "-k")
        self.assertEqual(kept.status, 0, kept)
        data = kept.json()["data"]
        self.assertEqual((data["outcome"], data["sideEffectState"]), ("attempted", "unknown"), kept)
        self.assertIn("select-all and BackSpace keys were sent", data["message"])
        self.assertIn("its text still reads 'fixed'", data["message"])
        self.assertNotIn("nothing was typed", kept.stdout)
        for report in ("log ", "locked "):
            self.assertFalse([line for line in app.lines if line.startswith(report)], app.lines)


class DesktopControlStatesTest(DesktopCommandCase):
    """Controls in each state they take: insensitive ones, spin buttons of 0
    to 10 and of 0 to 0, and a slider of 0 to 100. One application for all
    rows; each row reads what the application itself reports."""

    def assert_refused_before_a_ticket(self, result, says):
        self.assertEqual(result.status, 2, result)
        self.assertEqual(result.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", result)
        self.assertIn(says, result.stdout)
        self.assertNotIn("ticketId", result.stdout)
        self.assertNotIn("retry", result.stdout)

    def test_each_state_is_told_and_the_application_holds_what_was_answered(self):
        app = self.start_app(extra_arguments=["--states"])
        tree = self.run_kestrane("snapshot", "--app", str(app.pid)).json()["data"]["tree"]
        self.assertFalse(find_node(tree, "AXButton", "Disabled")["is_enabled"])
        self.assertEqual(find_node(tree, "AXSpinButton", "Amount")["value"], "3")

        for role, title in (("AXButton", "Disabled"), ("AXCheckBox", "Unavailable")):
            with self.subTest(disabled=title):
                ref = self.snapshot_ref(app, role, title)
                self.assert_refused_before_a_ticket(self.run_kestrane("click", ref), "it is disabled")

        amount = lambda: self.snapshot_ref(app, "AXSpinButton", "Amount")  # noqa: E731
        with self.subTest("spin set to 7"):
            done = self.approve_and_retry("set-value", amount(), "7")
            self.assertEqual(done.status, 0, done)
            self.assertEqual(done.json()["data"]["outcome"], "confirmed", done)
            self.assertEqual(app.wait_for("amount "), "amount 7")
        with self.subTest("spin set to 99"):
            said = len(app.lines)
            clamped = self.approve_and_retry("set-value", amount(), "99")
            self.assertEqual(clamped.status, 2, clamped)
            self.assertEqual(clamped.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", clamped)
            self.assertIn("the application holds 10, not the 99 sent", clamped.stdout)
            self.assertIn("it changed it to '10' (it was '7')", clamped.stdout)
            self.assertEqual(app.wait_for("amount ", start=said), "amount 10")
        with self.subTest("spin given a text"):
            self.assert_refused_before_a_ticket(self.run_kestrane("set-value", amount(), "seven"),
                                                "takes only a number")
        with self.subTest("slider"):
            level = self.snapshot_ref(app, "AXSlider", "Level")
            done = self.approve_and_retry("set-value", level, "30")
            self.assertEqual(done.status, 0, done)
            self.assertEqual(done.json()["data"]["outcome"], "confirmed", done)
            self.assertEqual(app.wait_for("level "), "level 30")
            tree = self.run_kestrane("snapshot", "--app", str(app.pid)).json()["data"]["tree"]
            self.assertEqual(find_node(tree, "AXSlider", "Level")["value"], "30")
            self.assertEqual(find_node(tree, "AXSpinButton", "Amount")["value"], "10")
        with self.subTest("a spin button of 0..0"):
            # Its text shows what was written for a moment; its value stays
            # 0, and no value change is ever reported.
            zero = self.snapshot_ref(app, "AXSpinButton", "Zero")
            kept = self.approve_and_retry("set-value", zero, "3")
            self.assertEqual(kept.status, 2, kept)
            self.assertEqual(kept.json()["error_code"], "ELEMENT_NOT_ACTIONABLE", kept)
            self.assertIn("the application holds 0, not the 3 sent", kept.stdout)
            self.assertNotIn("confirmed", kept.stdout)
            tree = self.run_kestrane("snapshot", "--app", str(app.pid)).json()["data"]["tree"]
            self.assertEqual(find_node(tree, "AXSpinButton", "Zero")["value"], "0")
        with self.subTest("a text the entry cuts"):
            short = self.snapshot_ref(app, "AXTextField", "Short")
            cut = self.approve_and_retry("set-value", short, "hello")
            self.assertEqual(cut.status, 0, cut)
            data = cut.json()["data"]
            self.assertEqual((data["outcome"], data["sideEffectState"]), ("attempted", "unknown"), cut)
            self.assertIn("the application changed it to 'hell' (it was 'ab')", data["message"])
            self.assertEqual(app.wait_for("short h"), "short hell")
        # Nothing reached the insensitive controls, and the 0..0 spin button
        # kept its value: the application has reported what came after.
        self.assertFalse([line for line in app.lines
                          if line.startswith(("disabled-clicked", "unavailable ", "zero "))], app.lines)


class DesktopKeyboardTest(DesktopCommandCase):
    """Typing and key presses through XTest; the command line runs in isolated
    mode with -k, and in handover mode with --interaction-mode handover."""

    def assert_still_running(self, app):
        self.assertIsNone(app.process.poll(), "the test application ended")

    def test_isolated_typing_through_an_approved_ticket(self):
        app = self.start_app()
        ref = self.snapshot_ref(app, "AXTextField", "Notes")
        done = self.approve_and_retry("type", ref, "Grüße 日本", "-k")
        self.assertEqual(done.status, 0, done)
        data = done.json()["data"]
        self.assertEqual(data["outcome"], "acknowledged")
        self.assertEqual(data["metadata"], {"delivery": "xtest", "interactionMode": "isolated"})
        self.assertEqual(app.wait_for("notes Grüße 日本"), "notes Grüße 日本")

    def test_handover_typing_runs_to_the_end_under_a_grant(self):
        app = self.start_app()
        ref = self.snapshot_ref(app, "AXTextField", "Notes")
        granted = self.run_kestrane("handover", "--grant", "--app", APP_NAME)
        self.assertEqual(granted.status, 0, granted)
        # kestrane's own keys are synthetic: they never read as a person's
        # key press, so the turn is not aborted after the first character.
        done = self.approve_and_retry("--interaction-mode", "handover", "type", ref, "abcdef", "-k")
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["metadata"]["interactionMode"], "handover")
        self.assertEqual(app.wait_for("notes abcdef"), "notes abcdef")

    def test_quit_and_close_shortcuts_stay_blocked(self):
        app = self.start_app()
        for combo in ("ctrl+q", "cmd+q", "ctrl+w"):
            with self.subTest(combo=combo):
                command = ("press", combo, "--app", str(app.pid), "-k")
                result = self.run_kestrane(*command)
                if result.status == 5:  # refused by the driver, after the ticket
                    ticket = result.json()["ticketId"]
                    self.assertEqual(self.run_kestrane("approve", ticket).status, 0)
                    result = self.run_kestrane(*command, "--approval-ticket", ticket)
                self.assertEqual(result.json()["error_code"], "DESTRUCTIVE_SHORTCUT_BLOCKED", result)
                self.assertNotEqual(result.status, 0, result)
        self.assert_still_running(app)

    def test_a_key_outside_the_key_map_is_refused_after_activation(self):
        app = self.start_app()
        done = self.approve_and_retry("press", "f5", "--app", str(app.pid), "-k")
        self.assertNotEqual(done.status, 0, done)
        self.assertIn("Unrecognized virtual key: 'f5'", done.stdout)
        self.assert_still_running(app)

    def test_a_key_press_reaches_the_focused_entry(self):
        app = self.start_app()
        ref = self.snapshot_ref(app, "AXTextField", "Notes")
        self.assertEqual(self.approve_and_retry("type", ref, "xy", "-k").status, 0)
        app.wait_for("notes xy")
        typed = len(app.lines)
        done = self.approve_and_retry("press", "backspace", "--app", str(app.pid), "-k")
        self.assertEqual(done.status, 0, done)
        self.assertEqual(done.json()["data"]["metadata"]["delivery"], "xtest")
        self.assertEqual(app.wait_for("notes", start=typed), "notes x")

    def test_typing_over_mcp_in_background_mode_is_refused(self):
        app = self.start_app()
        with self.mcp_session() as client:
            snapshot, failed = client.call_tool("desktop_snapshot", {"app": str(app.pid)})
            self.assertFalse(failed, snapshot)
            ref = find_node(snapshot["data"]["tree"], "AXTextField", "Notes")["ref_id"]
            answer, failed = client.call_tool("desktop_type", {"ref": ref, "text": "nope"})
            self.assertTrue(failed, answer)
            self.assertIn("SHARED_INPUT_REQUIRES_HANDOVER", str(answer))
        self.assertFalse([line for line in app.lines if line.startswith("notes")], app.lines)
