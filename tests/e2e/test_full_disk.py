"""The stores on a bad disk through the kestrane binary: with the state on a
small tmpfs that is then filled, or remounted read-only, every command that
writes answers STORAGE_IO_ERROR with the step that fits (free disk space, or
mount the disk read-write), and once the disk is good again everything
written before is still there. Mounting needs root with CAP_SYS_ADMIN;
elsewhere the module is skipped and the unit tables
(tests/app/StoreFaultTest.cpp) still cover each store through an injected
fault. Beside them, the lock files another user's run left: each store names
the file, its owner and mode, and the step, which works when followed."""

import json
import os
import pwd
import shutil
import signal
import subprocess
import unittest

from e2e_support import KestraneTestCase, Result, TIMEOUT_SECONDS, find_ref
from http_stub import start_listening_process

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
        self.run_table(lambda: self.remount("ro"), lambda: self.remount("rw"),
                       "Next: mount the file system that holds ")

    def test_the_app_broker_on_a_read_only_disk_names_the_cause_and_starts_once_it_is_mended(self):
        config = os.path.join(self.env["HOME"], ".orvanto", "kestrane")
        os.makedirs(config, mode=0o700)
        self.remount("ro")
        broker = [self.binary, "--mock", "--local-app-broker-daemon", "--port", "0"]
        refused = subprocess.run(broker, capture_output=True, env=self.env, timeout=TIMEOUT_SECONDS)
        self.assertEqual(refused.returncode, 1, refused)
        error = json.loads(refused.stderr.decode())
        self.assertEqual(error["error_code"], "ERR_APP_BROKER_STARTUP", error)
        lock = os.path.join(config, "local-app-broker.lock")
        self.assertEqual(error["message"],
                         "Unable to write app broker lock file '%s' (Read-only file system, errno 30). Next: mount "
                         "the file system that holds '%s' read-write (it is read-only now), then retry."
                         % (lock, config))
        # The step, then the broker starts.
        self.remount("rw")
        process, record = start_listening_process(self, broker, self.env)
        self.assertEqual(record["pid"], process.pid)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(30), 0)


NOBODY = 65534


class LockFileOfAnotherUserTest(KestraneTestCase):
    """A lock file that another user's run left behind (root's, after one
    `sudo -E kestrane ...`) cannot be opened by this user although its
    folder is this user's: every store names the file, its owner and mode,
    and the step, and the command works once the step is followed. The
    commands run as uid 65534 through setpriv, over state that uid owns."""

    def setUp(self):
        super().setUp()
        if os.getuid() != 0:
            self.skipTest("needs root: a lock file is given to another user (chown), and the command runs as "
                          "uid %d (setpriv)" % NOBODY)
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv (util-linux) is not installed, so no command can run as uid %d" % NOBODY)
        for root, directories, files in os.walk(self.state_dir):
            for name in [root] + [os.path.join(root, entry) for entry in directories + files]:
                os.chown(name, NOBODY, NOBODY)
        self.env["KESTRANE_CONFIG_DIR"] = os.path.join(self.env["HOME"], ".orvanto", "kestrane")

    def as_nobody(self, *arguments):
        completed = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                    "--"] + list(arguments), capture_output=True, env=self.env,
                                   timeout=TIMEOUT_SECONDS)
        return Result(completed)

    def test_each_store_names_the_lock_file_and_removing_it_as_told_works(self):
        runtime = os.path.join(self.state_dir, "orvanto-kestrane-%d" % NOBODY)
        config = self.env["KESTRANE_CONFIG_DIR"]
        key = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="
        # The store, the command that takes its lock, the lock file and the
        # words its text names it by.
        rows = [
            ("grants", ["permissions", "list"], os.path.join(config, ".grants.lock"),
             "permission ledger lock file"),
            ("memory", ["memory"], os.path.join(config, ".memory.lock"), "workspace memory lock file"),
            ("remote", ["pair", "--pubkey", key, "--operator-id", "one"],
             os.path.join(runtime, "remote", ".remote.lock"), "remote identity lock file"),
            ("session locks", ["--mock", "takeover", "--session", "s1", "--by", "alice"],
             os.path.join(runtime, ".session-locks.lock"), "lock file"),
            ("handover consent", ["handover", "--grant", "--app", "MockEditor", "--ttl", "60"],
             os.path.join(runtime, ".handover-consent.lock"), "lock file"),
            ("reference sessions", ["--mock", "snapshot", "--app", "MockEditor"],
             os.path.join(runtime, ".reference-sessions.lock"), "reference session lock file"),
        ]
        for store, command, lock, words in rows:
            with self.subTest(store=store):
                first = self.as_nobody(self.binary, *command)
                self.assertEqual(first.status, 0, first)
                self.assertTrue(os.path.isfile(lock), lock)
                os.chown(lock, 0, 0)  # what root's run leaves: its own, mode 0600
                os.chmod(lock, 0o600)

                refused = self.as_nobody(self.binary, *command)
                self.assertNotEqual(refused.status, 0, refused)
                text = refused.stderr if refused.stdout.strip() == "" else refused.stdout
                error = json.loads(text[text.find("{"):])
                self.assertEqual(error["error_code"], "STORAGE_IO_ERROR", refused)
                self.assertIn("Unable to open %s '%s' (Permission denied, errno 13): it is owned by UID 0 with "
                              "mode 0600, which this user (UID %d) cannot open. Next: make sure no kestrane "
                              "process of this user or of root is running, then remove '%s' and retry; a lock "
                              "file holds no data, so removing it loses nothing." % (words, lock, NOBODY, lock),
                              error["message"])
                self.assertNotIn("writable", error["message"])

                removed = self.as_nobody("rm", "--", lock)
                self.assertEqual(removed.status, 0, removed)
                again = self.as_nobody(self.binary, *command)
                self.assertEqual(again.status, 0, again)

    def test_a_config_folder_a_root_run_left_names_its_owner_and_the_step_works(self):
        """One `sudo -E kestrane ...` as the user's first run makes the
        configuration folder root's: each command then names that folder,
        its owner and mode and the chown that gives it back, keeps its own
        error code, and works once the step is taken."""
        del self.env["KESTRANE_CONFIG_DIR"]  # the default folder, as a user has it
        home = self.env["HOME"]
        workspace = os.path.join(home, "project")
        os.makedirs(workspace)
        os.chown(workspace, NOBODY, NOBODY)
        first_run = self.run_kestrane("permissions", "list")  # as root, with the user's HOME
        self.assertEqual(first_run.status, 0, first_run)
        made = os.path.join(home, ".orvanto")
        self.assertEqual(os.stat(made).st_uid, 0)
        try:
            user = pwd.getpwuid(NOBODY).pw_name
        except KeyError:
            user = str(NOBODY)
        step = "sudo chown -R %s: '%s'" % (user, made)
        rows = [
            (["permissions", "list"], "ERR_GRANT_SIGNATURE_INVALID", 78),
            (["memory"], "INTERNAL_ERROR", 1),
            (["up", "--workspace", workspace, "--no-dashboard"], "ERR_GRANT_SIGNATURE_INVALID", 78),
        ]
        for command, code, status in rows:
            with self.subTest(command=command):
                refused = self.as_nobody(self.binary, *command)
                self.assertEqual(refused.status, status, refused)
                error = error_document(refused)
                self.assertEqual(error["error_code"], code, refused)
                self.assertIn("lies in '%s', which is owned by root (UID 0) with mode 0700, not by this user"
                              % made, error["message"])
                self.assertIn("Next: %s, then retry." % step, error["message"])
                self.assertEqual(error["message"].count("Next:"), 1, error)
        # The step as printed (this test is root already: without sudo).
        taken = subprocess.run(["sh", "-c", step[len("sudo "):]], capture_output=True)
        self.assertEqual(taken.returncode, 0, taken)
        for command, _, _ in rows:
            with self.subTest(command=command, step="taken"):
                done = self.as_nobody(self.binary, *command)
                self.assertEqual(done.status, 0, done)

    def ticket(self):
        """A pending ticket of uid 65534's: a click on Save, from a fresh snapshot."""
        snapshot = self.as_nobody(self.binary, "--mock", "snapshot", "--app", "MockEditor")
        self.assertEqual(snapshot.status, 0, snapshot)
        ref = find_ref(snapshot.json()["data"]["tree"], "AXButton", "Save")
        clicked = self.as_nobody(self.binary, "--mock", "click", ref)
        return clicked.json()["ticketId"]

    def test_the_ticket_store_names_its_lock_file_and_removing_it_as_told_works(self):
        first = self.as_nobody(self.binary, "--mock", "approve", self.ticket())
        self.assertEqual(first.status, 0, first)
        lock = os.path.join(self.state_dir, "orvanto-kestrane-%d" % NOBODY, "approvals", ".tickets.lock")
        self.assertTrue(os.path.isfile(lock), lock)
        os.chown(lock, 0, 0)  # what root's run leaves: its own, mode 0600
        os.chmod(lock, 0o600)

        pending = self.ticket()
        refused = self.as_nobody(self.binary, "--mock", "approve", pending)
        self.assertNotEqual(refused.status, 0, refused)
        error = error_document(refused)
        self.assertEqual(error["error_code"], "STORAGE_IO_ERROR", refused)
        self.assertIn("Unable to open ticket lock file '%s' (Permission denied, errno 13): it is owned by UID 0 "
                      "with mode 0600, which this user (UID %d) cannot open. Next: make sure no kestrane process "
                      "of this user or of root is running, then remove '%s' and retry; a lock file holds no "
                      "data, so removing it loses nothing." % (lock, NOBODY, lock), error["message"])
        self.assertEqual(error["message"].count("Next:"), 1, error)
        self.assertNotIn("0700", error["message"])

        self.assertEqual(self.as_nobody("rm", "--", lock).status, 0)
        again = self.as_nobody(self.binary, "--mock", "approve", pending)
        self.assertEqual(again.status, 0, again)

    def test_the_app_broker_names_its_lock_file_and_starts_once_it_is_removed(self):
        broker = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--",
                  self.binary, "--mock", "--local-app-broker-daemon", "--port", "0"]
        process, _ = start_listening_process(self, broker, self.env)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(30), 0)
        lock = os.path.join(self.env["KESTRANE_CONFIG_DIR"], "local-app-broker.lock")
        os.chown(lock, 0, 0)
        os.chmod(lock, 0o600)

        refused = subprocess.run(broker, capture_output=True, env=self.env, timeout=TIMEOUT_SECONDS)
        self.assertEqual(refused.returncode, 1, refused)
        error = json.loads(refused.stderr.decode())
        self.assertEqual(error["error_code"], "ERR_APP_BROKER_STARTUP", error)
        self.assertIn("Unable to open app broker lock file '%s' (Permission denied, errno 13): it is owned by UID 0 "
                      "with mode 0600" % lock, error["message"])
        self.assertIn("then remove '%s' and retry" % lock, error["message"])

        self.assertEqual(self.as_nobody("rm", "--", lock).status, 0)
        process, record = start_listening_process(self, broker, self.env)
        self.assertEqual(record["operatorKeyId"], "op_local_app_broker")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
