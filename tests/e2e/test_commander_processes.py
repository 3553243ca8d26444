"""Supervised child processes through the commander profile over stdio: the
approval loop, the command policy, process groups that end as a whole, the
lifetime limit, input limits, the children's environment, and the children's
end when the server's input closes or the server is told to stop."""

import glob
import os
import signal
import time
import unittest

from e2e_support import TIMEOUT_SECONDS, process_table
from test_commander import CommanderTestCase

DENIED = ("Execution refused: executable or subcommand matches mandatory privilege/credential denylist.")


def live_members(pgid):
    """Pids of the processes in group `pgid` that are not zombies."""
    return [pid for pid, fields in process_table() if int(fields[2]) == pgid and fields[0] not in ("Z", "X")]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def wait_until(predicate, seconds=TIMEOUT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


class ProcessTestCase(CommanderTestCase):
    def processes(self, *extra, extra_env=None):
        return self.session("--no-sandbox-proc", *extra, extra_env=extra_env)

    def start(self, session, executable, arguments=(), **more):
        request = {"executable": executable, "arguments": list(arguments)}
        request.update(more)
        is_error, answer = session.call("proc_start", request)
        self.assertFalse(is_error, answer)
        self.assertTrue(answer["ok"], answer)
        return answer["data"]

    def ended(self, session, snapshot, done=lambda status: True):
        def check():
            is_error, status = session.call("proc_status", {"proc_session_id": snapshot["procSessionId"]})
            self.assertFalse(is_error, status)
            data = status["data"]
            return data if not data["isRunning"] and done(data) else None
        status = wait_until(check)
        self.assertIsNotNone(status, "the process did not end")
        return status

    def scratch_directories(self):
        return glob.glob(os.path.join(self.state_dir, "orvanto-proc-scratch-*"))


class ApprovalLoopTest(ProcessTestCase):
    def test_a_start_runs_after_a_person_approves_it(self):
        with open(os.path.join(self.root, "listed.txt"), "w") as marker:
            marker.write("x")
        session = self.processes()
        is_error, pending = session.call("proc_start", {"executable": "ls", "arguments": ["-la"]})
        self.assertFalse(is_error, pending)
        self.assertEqual(pending["status"], "approval_required")
        result = self.run_kestrane("approve", pending["ticket_id"])
        self.assertEqual(result.status, 0, result)

        is_error, answer = session.call("proc_start", {"executable": "ls", "arguments": ["-la"],
                                                       "approval_ticket": pending["ticket_id"]})
        self.assertFalse(is_error, answer)
        snapshot = answer["data"]
        self.assertEqual(snapshot["cwd"], os.path.realpath(self.root))
        self.assertEqual(snapshot["executable"], os.path.realpath("/usr/bin/ls"))
        status = self.ended(session, snapshot, lambda data: "listed.txt" in data["outputText"])
        self.assertEqual(status["exitCode"], 0)

        is_error, foreign = session.call("proc_status", {"proc_session_id": snapshot["procSessionId"],
                                                         "session_id": "someone-else"})
        self.assertTrue(is_error)
        self.assertIn("Managed process not found in current session.", foreign["message"])

    def test_refusals_come_before_any_ticket(self):
        session = self.processes()
        for executable in ("sudo", "SUDO", "/usr/bin/sudo", "systemctl", "mkfs.ext4"):
            with self.subTest(executable=executable):
                is_error, refused = session.call("proc_start", {"executable": executable})
                self.assertTrue(is_error, refused)
                self.assertEqual(refused["error_code"], "ERR_PROC_COMMAND_DENYLIST")
                self.assertEqual(refused["message"], DENIED)
        is_error, refused = session.call("proc_start", {"executable": "env", "arguments": ["-u", "HOME", "ls"]})
        self.assertEqual(refused["message"], "Disallowed env option '-u'.")

        strict = self.session("--sandbox-proc", "--auto-approve-scoped-proc")
        is_error, refused = strict.call("proc_start", {"executable": "true"})
        self.assertTrue(is_error)
        self.assertEqual(refused["error_code"], "ERR_PLATFORM_UNSUPPORTED")


class GroupTest(ProcessTestCase):
    def test_kill_ends_every_member_of_the_group(self):
        session = self.processes("--auto-approve-scoped-proc")
        snapshot = self.start(session, "sh", ["-c", "sleep 300 & sleep 300 & wait"])
        self.assertTrue(wait_until(lambda: len(live_members(snapshot["pgid"])) == 3, 30))
        is_error, killed = session.call("proc_kill", {"proc_session_id": snapshot["procSessionId"]})
        self.assertFalse(is_error, killed)
        self.assertFalse(killed["data"]["isRunning"])
        self.assertIn(killed["data"]["exitCode"], (143, 137))
        # Members signalled with their leader may still be on their way out.
        self.assertTrue(wait_until(lambda: not live_members(snapshot["pgid"]), 10))

    def test_background_children_end_with_their_command(self):
        session = self.processes("--auto-approve-scoped-proc")
        snapshot = self.start(session, "sh", ["-c", "sleep 300 & echo $!; exit 0"])
        status = self.ended(session, snapshot, lambda data: data["outputText"].strip())
        self.assertEqual(status["exitCode"], 0)
        sleeper = int(status["outputText"])
        self.assertTrue(wait_until(lambda: not alive(sleeper), 1))

    def test_an_expired_lifetime_kills_a_group_that_ignores_term(self):
        session = self.processes("--auto-approve-scoped-proc")
        snapshot = self.start(session, "sh", ["-c", "trap '' TERM; sleep 300"], ttl_seconds=1)
        status = self.ended(session, snapshot)
        self.assertEqual(status["exitCode"], 137)
        self.assertTrue(wait_until(lambda: not live_members(snapshot["pgid"]), 10))


class InputTest(ProcessTestCase):
    def test_a_terminal_cat_echoes_and_input_is_bounded(self):
        session = self.processes("--auto-approve-scoped-proc")
        cat = self.start(session, "cat", pty=True)
        self.assertTrue(cat["isPTY"])
        is_error, written = session.call("proc_stdin", {"proc_session_id": cat["procSessionId"], "input": "hello\n"})
        self.assertFalse(is_error, written)

        def echoed():
            is_error, status = session.call("proc_status", {"proc_session_id": cat["procSessionId"]})
            return "hello\r\nhello\r\n" in status["data"]["outputText"]
        self.assertTrue(wait_until(echoed, 30))

        piped = self.start(session, "cat")
        is_error, refused = session.call("proc_stdin", {"proc_session_id": piped["procSessionId"],
                                                        "input": "a" * 65537})
        self.assertTrue(is_error)
        self.assertEqual(refused["error_code"], "ERR_RESOURCE_CAP_EXCEEDED")
        is_error, written = session.call("proc_stdin", {"proc_session_id": piped["procSessionId"],
                                                        "input": "a" * 65536})
        self.assertFalse(is_error, written)
        session.call("proc_kill", {"proc_session_id": piped["procSessionId"]})
        is_error, ended = session.call("proc_stdin", {"proc_session_id": piped["procSessionId"], "input": "x"})
        self.assertTrue(is_error)
        self.assertIn("Process is no longer running.", ended["message"])

    def test_a_child_that_never_reads_fails_the_write_and_the_server_goes_on(self):
        session = self.processes("--auto-approve-scoped-proc")
        sleeper = self.start(session, "sleep", ["300"])
        is_error, written = session.call("proc_stdin", {"proc_session_id": sleeper["procSessionId"],
                                                        "input": "a" * 65536})
        self.assertFalse(is_error, written)
        started = time.monotonic()
        is_error, failed = session.call("proc_stdin", {"proc_session_id": sleeper["procSessionId"],
                                                       "input": "b" * 65536})
        self.assertTrue(is_error)
        self.assertIn("Stdin write failed.", failed["message"])
        self.assertLess(time.monotonic() - started, 30)
        is_error, listed = session.call("proc_list")
        self.assertFalse(is_error)
        self.assertEqual(len(listed["data"]["processes"]), 1)


class EnvironmentTest(ProcessTestCase):
    def test_a_child_sees_exactly_the_six_entries(self):
        session = self.processes("--auto-approve-scoped-proc", extra_env={"ONLY_FOR_THE_SERVER": "1",
                                                                          "GITHUB_TOKEN": "secret"})
        snapshot = self.start(session, "env")
        status = self.ended(session, snapshot, lambda data: "USER=" in data["outputText"])
        entries = dict(line.split("=", 1) for line in status["outputText"].splitlines())
        self.assertEqual(sorted(entries), ["HOME", "LANG", "PATH", "TERM", "TMPDIR", "USER"])
        self.assertEqual(entries["LANG"], "C.UTF-8")
        self.assertEqual(entries["HOME"], self.env["HOME"])
        self.assertEqual(self.scratch_directories(), [entries["TMPDIR"]])


class ServerEndTest(ProcessTestCase):
    def running_child(self):
        session = self.processes("--auto-approve-scoped-proc")
        snapshot = self.start(session, "sleep", ["300"])
        self.assertEqual(len(self.scratch_directories()), 1)
        return session, snapshot

    def test_closing_the_input_ends_the_children(self):
        session, snapshot = self.running_child()
        session.process.stdin.close()
        self.assertEqual(session.process.wait(timeout=TIMEOUT_SECONDS), 0)
        self.assertTrue(wait_until(lambda: not live_members(snapshot["pgid"]), 10))
        self.assertEqual(self.scratch_directories(), [])

    def test_sigterm_ends_the_children(self):
        session, snapshot = self.running_child()
        session.process.send_signal(signal.SIGTERM)
        self.assertEqual(session.process.wait(timeout=TIMEOUT_SECONDS), -signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not live_members(snapshot["pgid"]), 10))
        self.assertEqual(self.scratch_directories(), [])


if __name__ == "__main__":
    unittest.main()
