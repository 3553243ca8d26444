"""kestrane without --mock where there is no desktop to drive: the stand-by
driver answers, naming what is missing, and commands that never touch the
desktop start no display or bus connection at all."""

import ctypes
import os
import subprocess

from e2e_support import KestraneTestCase, process_table
from test_commander import Session


def descendants(pid):
    """Pids of the processes whose parent is pid."""
    return [child for child, fields in process_table() if int(fields[1]) == pid]


class StandByDriverTest(KestraneTestCase):
    def test_each_missing_piece_is_named(self):
        cases = [
            ({}, "no X11 display (DISPLAY is not set)"),
            ({"DISPLAY": ""}, "no X11 display (DISPLAY is not set)"),
            ({"DISPLAY": ":7"}, "the X11 display ':7' cannot be opened"),
        ]
        for extra, missing in cases:
            with self.subTest(env=extra):
                # A private socket directory: display :7 is certainly absent.
                result = self.run_kestrane("list-apps", extra_env=dict(extra, XAUTHORITY="/nonexistent"))
                self.assertEqual(result.status, 1, result)
                message = result.json()["message"]
                self.assertIn("linux accessibility adapter is explicitly UNVERIFIED: " + missing, message)
                self.assertIn("or use --mock.", message)

    def test_a_desktop_library_that_cannot_load_gets_the_stand_by_answer_and_serving_goes_on(self):
        # The libraries are refused as if not installed; the display need not
        # exist, since the libraries are loaded before it is opened.
        for soname in ["libX11.so.6", "libatspi.so.0"]:
            with self.subTest(soname=soname):
                session = Session(self, ["mcp"], extra_env={"DISPLAY": ":7", "XAUTHORITY": "/nonexistent",
                                                            "KESTRANE_REFUSE_LIBRARIES": "libnothing.so.1:" + soname})
                for _ in range(2):
                    result = session.request("tools/call", {"name": "list_apps", "arguments": {}})["result"]
                    self.assertTrue(result.get("isError"), result)
                    text = result["content"][0]["text"]
                    self.assertIn("linux accessibility adapter is explicitly UNVERIFIED: a library of the desktop "
                                  "back end cannot be loaded (" + soname + ": refused by KESTRANE_REFUSE_LIBRARIES)",
                                  text)
                    self.assertIn("Next: install the package that holds it", text)
                self.assertTrue(session.request("tools/list")["result"]["tools"])
                session.process.stdin.close()
                self.assertEqual(session.process.wait(timeout=60), 0)
                self.assertNotIn(b"cannot load", session.process.stderr.read())

    def test_status_reports_linux_denied_with_the_machine_facts(self):
        result = self.run_kestrane("status")
        data = result.json()["data"]
        self.assertEqual(data["platform"], "linux")
        self.assertEqual(data["accessibility"], "denied")
        self.assertFalse(data["isTrusted"])
        self.assertEqual(data["architecture"], os.uname().machine)
        self.assertNotEqual(data["osVersion"], "unknown")

    def test_version_touches_no_display_and_leaves_no_process(self):
        # As a subreaper this test inherits anything kestrane leaves running
        # (an autolaunched bus, say), so nothing can slip away unseen.
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_child_subreaper = 36
        if libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0) != 0:
            self.skipTest("prctl(PR_SET_CHILD_SUBREAPER) failed")
        self.addCleanup(libc.prctl, pr_set_child_subreaper, 0, 0, 0, 0)
        before = set(descendants(os.getpid()))
        environment = dict(self.env, DISPLAY=":7")
        environment.pop("DBUS_SESSION_BUS_ADDRESS", None)
        process = subprocess.Popen([self.binary, "version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=environment)
        out, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)
        self.assertTrue(out)
        self.assertEqual(set(descendants(os.getpid())) - before, set())
