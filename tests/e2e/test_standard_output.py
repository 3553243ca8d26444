"""Results that cannot be written: a command whose standard output is lost
says so on standard error and does not exit as if it had been delivered."""

import os
import subprocess
import unittest

from e2e_support import KestraneTestCase, TIMEOUT_SECONDS

NO_SPACE = "[ERROR] Could not write to standard output: No space left on device.\n"
BROKEN_PIPE = "[ERROR] Could not write to standard output: Broken pipe.\n"


class LostOutputTest(KestraneTestCase):
    def run_into(self, stdout, *arguments):
        completed = subprocess.run([self.binary] + list(arguments), stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=subprocess.PIPE, env=self.env, timeout=TIMEOUT_SECONDS)
        return completed.returncode, completed.stderr.decode("utf-8", "replace")

    def run_into_full_device(self, *arguments):
        with open("/dev/full", "wb") as full:
            return self.run_into(full, *arguments)

    def run_into_closed_pipe(self, *arguments):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            return self.run_into(writer, *arguments)
        finally:
            os.close(writer)

    def snapshot_save_button(self):
        result = self.run_kestrane("--mock", "snapshot", "--app", "MockEditor")
        self.assertEqual(result.status, 0, result)
        return result.json()["data"]["tree"]

    def test_a_result_that_cannot_be_written_exits_one(self):
        # (arguments, status when the output is delivered)
        cases = [
            (["version"], 0),
            (["help"], 0),
            (["--mock", "list-apps"], 0),
            (["audit-verify"], 0),
            (["cleanup"], 0),
        ]
        for arguments, delivered in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(self.run_kestrane(*arguments).status, delivered)
                for run, line in ((self.run_into_full_device, NO_SPACE), (self.run_into_closed_pipe, BROKEN_PIPE)):
                    status, stderr = run(*arguments)
                    self.assertEqual(status, 1, stderr)
                    self.assertTrue(stderr.endswith(line), stderr)
                    self.assertEqual(stderr.count(line), 1, stderr)

    def test_a_lost_approval_request_is_not_reported_as_pending(self):
        tree = self.snapshot_save_button()
        stack = [tree]
        ref = None
        while stack:
            node = stack.pop()
            if node.get("role") == "AXButton" and node.get("title") == "Save":
                ref = node["ref_id"]
            stack.extend(node.get("children", []))
        self.assertIsNotNone(ref)
        status, stderr = self.run_into_full_device("--mock", "click", ref)
        self.assertEqual(status, 1, stderr)
        self.assertTrue(stderr.endswith(NO_SPACE), stderr)

    def test_a_command_that_failed_keeps_its_own_status(self):
        self.assertEqual(self.run_kestrane("click").status, 2)
        for run, line in ((self.run_into_full_device, NO_SPACE), (self.run_into_closed_pipe, BROKEN_PIPE)):
            status, stderr = run("click")
            self.assertEqual(status, 2, stderr)
            self.assertTrue(stderr.startswith("[ERROR] Missing required argument"), stderr)
            self.assertTrue(stderr.endswith(line), stderr)


if __name__ == "__main__":
    unittest.main()
