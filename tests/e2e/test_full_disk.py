"""The stores on a bad disk through the kestrane binary: with the state on a
small tmpfs that is then filled, or remounted read-only, every command that
writes answers STORAGE_IO_ERROR with the step that fits (free disk space, or
make the folder writable), and once the disk is good again everything written
before is still there. Mounting needs root with CAP_SYS_ADMIN; elsewhere the
module is skipped and the unit tables (tests/app/StoreFaultTest.cpp) still
cover each store through an injected fault."""

import json
import os
import subprocess
import unittest

from e2e_support import KestraneTestCase

FIRST_KEY = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="
SECOND_KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="

# (what is written before, the write the bad disk refuses, what reads it back
# and the part of that answer that must be unchanged)
WRITES = [
    (("--mock", "takeover", "--session", "s1", "--by", "alice"),
     ("--mock", "takeover", "--session", "s1", "--by", "bob"),
     ("--mock", "session-status", "--session", "s1"),
     lambda answer: answer["data"]["locked_by"]),
    (("pair", "--pubkey", FIRST_KEY, "--operator-id", "one"),
     ("pair", "--pubkey", SECOND_KEY, "--operator-id", "two"),
     ("pair", "--list"),
     lambda answer: [entry["operatorKeyId"] for entry in answer["operators"]]),
    (("permissions", "grant", "--scope", "clipboard"),
     ("permissions", "grant", "--scope", "display_screenshot"),
     ("permissions", "list"),
     lambda answer: [grant["scope"] for grant in answer["grants"]]),
    (("memory", "set", "--key", "build", "--value", "make test"),
     ("memory", "set", "--key", "deploy", "--value", "make demo"),
     ("memory",),
     lambda answer: answer["count"]),
]


def error_document(result):
    """The one JSON error a refused command prints (standard error, or
    standard output for the desktop commands)."""
    for text in (result.stderr, result.stdout):
        start = text.find("{")
        if start >= 0:
            try:
                return json.loads(text[start:])
            except ValueError:
                continue
    raise AssertionError("no JSON error in %r" % result)


class BadDiskTest(KestraneTestCase):
    def setUp(self):
        super().setUp()
        self.mount_point = os.path.join(self.state_dir, "disk")
        os.makedirs(self.mount_point)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", self.mount_point],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("a small tmpfs cannot be mounted here (needs root with CAP_SYS_ADMIN): "
                          + mounted.stderr.decode("utf-8", "replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount_point], capture_output=True)
        self.env = self.environment_for(self.mount_point)

    def fill(self):
        fd = os.open(os.path.join(self.mount_point, "filler"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:  # bounded by the tmpfs's size
                pass
        except OSError:
            pass
        finally:
            os.close(fd)

    def remount(self, mode):
        subprocess.run(["mount", "-o", "remount," + mode, self.mount_point], check=True, capture_output=True)

    def run_table(self, break_disk, mend_disk, next_step):
        for first, _, read, kept in WRITES:
            result = self.run_kestrane(*first)
            self.assertEqual(result.status, 0, result)
        before = [kept(self.run_kestrane(*read).json()) for _, _, read, kept in WRITES]
        break_disk()
        for _, refused, _, _ in WRITES:
            with self.subTest(command=refused):
                result = self.run_kestrane(*refused)
                self.assertEqual(result.status, 1, result)
                error = error_document(result)
                self.assertEqual(error["error_code"], "STORAGE_IO_ERROR", result)
                self.assertIn(next_step, error["message"])
                for wrong in ("signature", "orrupt", "symlink", "INTERNAL_ERROR"):
                    self.assertNotIn(wrong, error["message"])
        mend_disk()
        after = [kept(self.run_kestrane(*read).json()) for _, _, read, kept in WRITES]
        self.assertEqual(after, before)

    def test_a_full_disk_asks_for_space_and_loses_nothing(self):
        self.run_table(self.fill, lambda: os.remove(os.path.join(self.mount_point, "filler")),
                       "Next: free disk space on the file system that holds ")

    def test_a_read_only_disk_asks_for_write_access_and_loses_nothing(self):
        self.run_table(lambda: self.remount("ro"), lambda: self.remount("rw"), "writable for this user")


if __name__ == "__main__":
    unittest.main()
