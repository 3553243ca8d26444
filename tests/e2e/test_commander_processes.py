"""Supervised child processes through the commander profile over stdio: the
approval loop, the command policy, process groups that end as a whole, the
lifetime limit, input limits, the children's environment, and the children's
end when the server's input closes or the server is told to stop."""

import ctypes
import glob
import json
import os
import queue
import shutil
import signal
import subprocess
import threading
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

    def modes(self):
        modes = [("--no-sandbox-proc",)]
        if sandbox_works():
            modes.append(("--sandbox-proc",))
        return modes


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


class GroupTest(ProcessTestCase):
    def test_kill_ends_every_member_of_the_group(self):
        session = self.processes("--auto-approve-scoped-proc")
        snapshot = self.start(session, "sh", ["-c", "sleep 300 & sleep 300 & wait"])
        # The guard that leads the group, the shell and both sleeps.
        self.assertTrue(wait_until(lambda: len(live_members(snapshot["pgid"])) == 4, 30))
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


# Starts `sleep <marker>` from a second thread, then ends the main thread
# while that thread runs on.
MAIN_THREAD_ENDS_FIRST = (
    "import ctypes, subprocess, sys, threading, time\n"
    "started = threading.Event()\n"
    "def worker():\n"
    "    subprocess.Popen(['sleep', sys.argv[1]])\n"
    "    started.set()\n"
    "    time.sleep(300)\n"
    "threading.Thread(target=worker).start()\n"
    "started.wait()\n"
    "ctypes.CDLL(None).pthread_exit(None)\n")


def state_of(pid):
    """The state letter of `pid` in /proc, or None when it is gone (a zombie
    whose threads all ended counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    if fields[0] == "X" or (fields[0] == "Z" and int(fields[17]) <= 1):
        return None
    return fields[0]


def running_with(marker):
    """Pids of live processes whose command line holds `marker`."""
    found = []
    for pid, fields in process_table():
        if fields[0] in ("Z", "X"):
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                if marker.encode() in cmdline.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            continue
    return found


class FamilyTest(ProcessTestCase):
    """No child outlives its server, and no descendant outlives proc_kill or
    its leader, whatever session it made for itself; with and without the
    sandbox where it works."""

    def test_a_child_dies_with_a_server_killed_right_after_the_answer(self):
        count = 0
        for mode in self.modes():
            for delay in (0, 0.01, 0.05):
                with self.subTest(mode=mode, delay=delay):
                    count += 1
                    marker = "300.%d%d" % (os.getpid(), count)
                    session = self.session(*mode, "--auto-approve-scoped-proc")
                    self.start(session, "sleep", [marker])
                    time.sleep(delay)
                    session.process.kill()
                    session.process.wait(timeout=TIMEOUT_SECONDS)
                    session.process.stdin.close()
                    self.assertTrue(wait_until(lambda: not running_with(marker), 10), marker)
        self.assertEqual(count, 3 * len(self.modes()))
        # A killed server leaves its scratch folder; the next one to start
        # removes it, since its owner is dead.
        left = self.scratch_directories()
        self.assertEqual(len(left), 1)
        self.session("--no-sandbox-proc")
        now = self.scratch_directories()
        self.assertEqual(len(now), 1)
        self.assertNotEqual(now, left)

    def test_no_descendant_outlives_a_server_killed_with_sigkill(self):
        # A family that leaves the program's group and session every way a
        # shell can: in the background, with setsid, through a double fork,
        # under nohup, and setsid inside setsid; the program itself waits.
        # And a program whose main thread ends while another thread runs and
        # has started a child: it shows as a zombie until its last thread ends.
        shell = ("sleep {0} & setsid sleep {1} & (sh -c 'sleep {2} &' &) ; "
                 "nohup sleep {3} >/dev/null 2>&1 & setsid sh -c 'setsid sleep {4} &' ; sleep {5}")
        families = [
            ("a shell's family", "sh", lambda markers: ["-c", shell.format(*markers)], 6, "S"),
            ("the main thread ends first", "/usr/bin/python3", lambda markers: ["-c", MAIN_THREAD_ENDS_FIRST] + markers,
             1, "Z"),
        ]
        count = 0
        for mode in self.modes():
            for name, program, arguments, size, state in families:
                with self.subTest(mode=mode, family=name):
                    session = self.session(*mode, "--auto-approve-scoped-proc")
                    markers = ["300.%d%d" % (os.getpid(), 10 + count + n) for n in range(size)]
                    count += size
                    snapshot = self.start(session, program, arguments(markers))
                    self.assertTrue(wait_until(lambda: all(running_with(m) for m in markers), 30),
                                    [m for m in markers if not running_with(m)])
                    self.assertTrue(wait_until(lambda: state_of(snapshot["pid"]) == state, 30),
                                    state_of(snapshot["pid"]))
                    session.process.kill()
                    session.process.wait(timeout=TIMEOUT_SECONDS)
                    session.process.stdin.close()
                    self.assertTrue(wait_until(lambda: not any(running_with(m) for m in markers), 10),
                                    [m for m in markers if running_with(m)])
                    # The program itself is gone too, not left running without its main thread.
                    self.assertTrue(wait_until(lambda: state_of(snapshot["pid"]) is None, 10),
                                    state_of(snapshot["pid"]))

    def test_descendants_in_new_sessions_end_with_kill_and_with_their_leader(self):
        for mode in self.modes():
            with self.subTest(mode=mode):
                session = self.session(*mode, "--auto-approve-scoped-proc")
                marker = "300.%d1" % os.getpid()
                snapshot = self.start(session, "sh", ["-c", "setsid sleep %s & sleep 300" % marker])
                self.assertTrue(wait_until(lambda: running_with(marker), 30))
                is_error, killed = session.call("proc_kill", {"proc_session_id": snapshot["procSessionId"]})
                self.assertFalse(is_error, killed)
                self.assertTrue(wait_until(lambda: not running_with(marker), 10))

                marker = "300.%d2" % os.getpid()
                snapshot = self.start(session, "sh", ["-c", "setsid sleep %s & echo started" % marker])
                self.ended(session, snapshot, lambda data: "started" in data["outputText"])
                self.assertTrue(wait_until(lambda: not running_with(marker), 10))


class StartRaceTest(ProcessTestCase):
    """What an earlier child of the agent can do to a start's program file
    between the policy check and the start: exchanged for a FIFO, the start
    answers at once, and the server keeps answering others."""

    def test_a_fifo_exchanged_in_for_the_program_answers_at_once_and_the_server_keeps_serving(self):
        libc = ctypes.CDLL(None, use_errno=True)
        at_fdcwd, rename_exchange = -100, 2
        for mode in self.modes():
            with self.subTest(mode=mode):
                folder = os.path.join(self.root, "race" + mode[0])
                os.makedirs(folder)
                program = os.path.join(folder, "prog")
                fifo = os.path.join(folder, "fifo")
                shutil.copy("/usr/bin/true", program)
                os.mkfifo(fifo)
                session = self.session(*mode, "--auto-approve-scoped-proc")
                answers = queue.Queue()
                reader = threading.Thread(target=lambda: [answers.put(json.loads(line))
                                                          for line in iter(session.process.stdout.readline, b"")],
                                          daemon=True)
                reader.start()
                stop = threading.Event()

                def exchange():
                    while not stop.is_set():
                        libc.renameat2(at_fdcwd, program.encode(), at_fdcwd, fifo.encode(), rename_exchange)
                exchanger = threading.Thread(target=exchange)
                exchanger.start()
                outcomes = {"ran": 0, "refused": 0}
                try:
                    for round_number in range(20):
                        start_id, ping_id = 1000 + 2 * round_number, 1001 + 2 * round_number
                        session.send({"jsonrpc": "2.0", "id": start_id, "method": "tools/call",
                                      "params": {"name": "proc_start", "arguments": {"executable": program}}})
                        session.send({"jsonrpc": "2.0", "id": ping_id, "method": "ping"})
                        got = {}
                        for _ in range(2):
                            try:
                                answer = answers.get(timeout=1)
                            except queue.Empty:
                                self.fail("no answer within a second in round %d: %s" % (round_number, got))
                            got[answer["id"]] = answer
                        self.assertEqual(got[ping_id]["result"], {})
                        result = got[start_id]["result"]
                        payload = json.loads(result["content"][0]["text"])
                        if result.get("isError"):
                            outcomes["refused"] += 1
                            self.assertTrue("was replaced or moved after it was checked; it did not run." in
                                            payload["message"] or "is not an executable regular file." in
                                            payload["message"], payload)
                            self.assertEqual(payload["message"].count("Next:"), 1, payload)
                        else:
                            outcomes["ran"] += 1
                finally:
                    stop.set()
                    exchanger.join()
                    session.process.stdin.close()
                    session.process.wait(timeout=TIMEOUT_SECONDS)
                    reader.join(TIMEOUT_SECONDS)
                self.assertEqual(outcomes["ran"] + outcomes["refused"], 20, outcomes)


BWRAP = "/usr/bin/bwrap"
WARNING = ("[WARN] Child processes run without a sandbox: bubblewrap is missing or cannot create namespaces here. "
           "Install bubblewrap, or start with --no-sandbox-proc to silence this.\n")


def sandbox_works():
    """Whether bubblewrap is installed and can build its namespaces here (the
    server's own probe, run from the test)."""
    if not os.access(BWRAP, os.X_OK):
        return False
    probe = [BWRAP, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all", "--share-net",
             "--die-with-parent", "--cap-drop", "ALL", "--", "/bin/true"]
    return subprocess.run(probe, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class SandboxTest(ProcessTestCase):
    """--sandbox-proc through the binary. Where bubblewrap works, the child is
    confined; elsewhere the start is refused with the reason (the mode table
    itself is unit-tested with an injected wrapper and probe)."""

    def strict(self, **more):
        return self.session("--sandbox-proc", "--auto-approve-scoped-proc", **more)

    def test_without_a_usable_wrapper_strict_mode_refuses_the_start(self):
        if sandbox_works():
            self.skipTest("bubblewrap works here: the refusals are covered by the unit tests")
        is_error, refused = self.strict().call("proc_start", {"executable": "true"})
        self.assertTrue(is_error, refused)
        if not os.path.exists(BWRAP):
            self.assertEqual(refused["error_code"], "ERR_PLATFORM_UNSUPPORTED")
            self.assertEqual(refused["message"], "Capability 'bwrap (/usr/bin/bwrap missing)' is not yet "
                                                 "implemented on this host operating system.")
        else:
            self.assertEqual(refused["error_code"], "ERR_PROC_COMMAND_DENYLIST")
            self.assertEqual(refused["message"], "Strict process sandboxing (--sandbox-proc) cannot nest inside an "
                                                 "already-sandboxed parent process.")

    def test_strict_mode_refuses_a_start_without_the_socket_filter(self):
        if not sandbox_works():
            self.skipTest("bubblewrap is missing or cannot create namespaces here: the start is refused before "
                          "the filter is built")
        session = self.strict(extra_env={"KESTRANE_REFUSE_LIBRARIES": "libseccomp.so.2"})
        is_error, refused = session.call("proc_start", {"executable": "true"})
        self.assertTrue(is_error, refused)
        self.assertEqual(refused["error_code"], "ERR_PLATFORM_UNSUPPORTED")
        self.assertEqual(refused["message"], "Capability 'seccomp filter (libseccomp)' is not yet implemented on "
                                             "this host operating system.")
        is_error, listed = session.call("proc_list", {})
        self.assertFalse(is_error, listed)
        self.assertEqual(listed["data"]["processes"], [])

    def test_the_automatic_mode_warns_once_only_where_it_cannot_confine(self):
        session = self.session("--auto-approve-scoped-proc")
        self.start(session, "true")
        self.start(session, "true")
        session.process.stdin.close()
        self.assertEqual(session.process.wait(timeout=TIMEOUT_SECONDS), 0)
        lines = session.process.stderr.read().decode().splitlines(keepends=True)
        self.assertEqual(lines.count(WARNING), 0 if sandbox_works() else 1, lines)
        for quiet in (("--no-sandbox-proc",), ("--no-proc",)):
            with self.subTest(options=quiet):
                session = self.session(*quiet)
                session.process.stdin.close()
                self.assertEqual(session.process.wait(timeout=TIMEOUT_SECONDS), 0)
                self.assertNotIn(WARNING, session.process.stderr.read().decode().splitlines(keepends=True))

    def test_the_automatic_mode_warns_once_when_it_confines_without_the_socket_filter(self):
        if not sandbox_works():
            self.skipTest("bubblewrap is missing or cannot create namespaces here: the other warning is printed")
        session = self.session("--auto-approve-scoped-proc", extra_env={"KESTRANE_REFUSE_LIBRARIES": "libseccomp.so.2"})
        self.start(session, "true")
        session.process.stdin.close()
        self.assertEqual(session.process.wait(timeout=TIMEOUT_SECONDS), 0)
        lines = session.process.stderr.read().decode().splitlines()
        unfiltered = [line for line in lines if "without its socket filter: libseccomp cannot be loaded" in line]
        self.assertEqual(len(unfiltered), 1, lines)
        self.assertTrue(unfiltered[0].startswith("[WARN] "), unfiltered)

    def test_a_strict_child_writes_only_the_roots_and_reads_no_protected_folder(self):
        if not sandbox_works():
            self.skipTest("bubblewrap is missing or cannot create namespaces here")
        config = os.path.join(self.root, "config")
        ssh = os.path.join(self.env["HOME"], ".ssh")
        outside = os.path.join(self.state_dir, "outside")
        for directory in (config, ssh, outside):
            os.makedirs(directory)
        for directory in (config, ssh):
            with open(os.path.join(directory, "secret"), "w") as secret:
                secret.write("SECRET")
        session = self.strict(extra_env={"KESTRANE_CONFIG_DIR": config})
        audit = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), "audit.jsonl")
        script = "\n".join([
            "echo a > %s/made && echo root-write" % self.root,
            'echo b > "$TMPDIR/made" && echo scratch-write',
            "{ echo c > %s/made; } 2>/dev/null || echo outside-write-refused" % outside,
            "cat %s 2>/dev/null || echo audit-read-refused" % audit,
            "cat %s/secret 2>/dev/null || echo ssh-read-refused" % ssh,
            "cat %s/secret 2>/dev/null || echo config-read-refused" % config,
        ])
        snapshot = self.start(session, "sh", ["-c", script])
        self.assertEqual(snapshot["executable"], os.path.realpath("/bin/sh"))
        self.assertEqual(snapshot["arguments"], ["-c", script])
        status = self.ended(session, snapshot)
        self.assertEqual(status["outputText"], "root-write\nscratch-write\noutside-write-refused\n"
                                               "audit-read-refused\nssh-read-refused\nconfig-read-refused\n")
        self.assertEqual(status["exitCode"], 0)
        self.assertFalse(os.path.exists(os.path.join(outside, "made")))
        self.assertIn("proc_start", open(audit).read())  # the log the child could not read

        running = self.start(session, "sh", ["-c", "sleep 300 & wait"])
        self.assertTrue(wait_until(lambda: len(live_members(running["pgid"])) >= 3, 30))
        is_error, killed = session.call("proc_kill", {"proc_session_id": running["procSessionId"]})
        self.assertFalse(is_error, killed)
        self.assertTrue(wait_until(lambda: not live_members(running["pgid"]), 10))

    def test_allow_roots_a_child_could_reach_the_servers_folders_through_are_refused_at_start(self):
        if not sandbox_works():
            self.skipTest("bubblewrap is missing or cannot create namespaces here: children run unconfined")
        root = os.path.realpath(self.root)
        home = self.env["HOME"]
        os.makedirs(os.path.join(home, ".local", "share"))
        runtime = "orvanto-kestrane-%d" % os.getuid()
        step = ("': a sandboxed child could rename or replace it while it runs and put a folder of its own there, "
                "with %s it wrote; start refused. Next: set %s to a folder outside '" + root +
                "' and restart the server.\n")
        cases = [
            ({"TMPDIR": os.path.join(root, "tmp")}, root,
             "The allow-root '%s' holds '%s/tmp' on the way to the server's runtime folder '%s/tmp/%s" %
             (root, root, root, runtime) + step % ("approval tickets", "TMPDIR")),
            ({"KESTRANE_CONFIG_DIR": os.path.join(root, "sub", "kestrane")}, root,
             "The allow-root '%s' holds '%s/sub' on the way to the server's configuration folder '%s/sub/kestrane" %
             (root, root, root) + step % ("grants and a ledger key", "KESTRANE_CONFIG_DIR")),
            ({}, os.path.join(home, ".local"),
             "The allow-root '%s/.local' holds '%s/.local/share/keyrings', which a sandboxed child must not see: in a "
             "folder the child may write, that name could be replaced or made while it runs; start refused. Next: "
             "restart the server with allow-roots inside '%s/.local' that do not hold it.\n" % (home, home, home)),
        ]
        for variables, allow_root, reason in cases:
            with self.subTest(variables=variables, root=allow_root):
                result = self.run_kestrane("--mock", "--profile", "commander", "--allow-root", allow_root, "mcp",
                                           extra_env=variables)
                self.assertEqual(result.status, 78, result)
                self.assertEqual(result.stderr, "[ORVANTO_COMMANDER_FATAL] ERR_INVALID_ALLOW_ROOT: " + reason)
                self.assertEqual(glob.glob(os.path.join(self.state_dir, "**", "ticket-*.json"), recursive=True), [])

    def test_a_runtime_folder_directly_in_the_root_stays_the_servers(self):
        """TMPDIR equal to the allow-root: the runtime folder is a mount point in
        the child's view, which it can neither move, remove nor swap; the
        agent's own writes never reach it by any spelling."""
        if not sandbox_works():
            self.skipTest("bubblewrap is missing or cannot create namespaces here")
        root = os.path.realpath(self.root)
        runtime = os.path.join(root, "orvanto-kestrane-%d" % os.getuid())
        session = self.session("--sandbox-proc", "--auto-approve-scoped", extra_env={"TMPDIR": root})
        script = "\n".join([
            "mkdir -p forged/approvals && echo '{}' > forged/approvals/ticket-x.json && echo forged",
            "mv %s moved 2>/dev/null || echo kept" % runtime,
            "mv -T forged %s 2>/dev/null || echo not-swapped" % runtime,
            "mv %s %s-moved 2>/dev/null || echo root-kept" % (root, root),
            "ln -s %s runtime-link && echo linked" % runtime,
        ])
        status = self.ended(session, self.start(session, "sh", ["-c", script]))
        self.assertEqual(status["outputText"], "forged\nkept\nnot-swapped\nroot-kept\nlinked\n")
        self.assertEqual(glob.glob(os.path.join(runtime, "**", "ticket-x.json"), recursive=True), [])
        for path in (runtime + "/approvals/ticket-y.json", "orvanto-kestrane-%d/approvals/ticket-y.json" % os.getuid(),
                     "sub/../orvanto-kestrane-%d/ticket-y.json" % os.getuid(), "runtime-link/ticket-y.json",
                     "forged/../orvanto-kestrane-%d/ticket-y.json" % os.getuid()):
            with self.subTest(path=path):
                is_error, refused = session.call("fs_write", {"path": path, "content": "{}",
                                                              "create_parent_dirs": True})
                self.assertTrue(is_error, refused)
        self.assertEqual(glob.glob(os.path.join(runtime, "**", "ticket-y.json"), recursive=True), [])
        with open(os.path.join(runtime, "audit.jsonl")) as audit:
            self.assertIn("proc_start", audit.read())


if __name__ == "__main__":
    unittest.main()
