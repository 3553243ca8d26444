"""The stdio server reads lines of at most 8 MiB: a longer line is refused
without being held or parsed, and the server answers the next request.
audit-verify reads a log of any size in bounded memory."""

import json
import os
import select
import subprocess
import tempfile
import time
import unittest

from e2e_support import KestraneTestCase, TIMEOUT_SECONDS

MIB = 1024 * 1024
TOO_LARGE = {"jsonrpc": "2.0", "id": None,
             "error": {"code": -32600, "message": "Invalid Request: Message longer than 8388608 bytes"}}


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for pid %d" % pid)


def run_for_peak_resident_kib(arguments, env):
    """(exit status, standard output, peak resident set in KiB) of a run."""
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                                   env=env)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        return process.returncode, out.read().decode("utf-8"), usage.ru_maxrss


class BoundedInputTest(KestraneTestCase):
    def read_answer(self, process, buffer):
        deadline = time.monotonic() + TIMEOUT_SECONDS
        while b"\n" not in buffer[0]:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, "no answer in time")
            ready, _, _ = select.select([process.stdout], [], [], remaining)
            if ready:
                chunk = os.read(process.stdout.fileno(), 65536)
                self.assertTrue(chunk, "the server closed its output")
                buffer[0] += chunk
        line, buffer[0] = buffer[0].split(b"\n", 1)
        return json.loads(line)

    def test_a_100_mb_line_is_refused_in_bounded_memory_and_serving_goes_on(self):
        process = subprocess.Popen([self.binary, "--mock", "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=self.env)
        self.addCleanup(process.kill)
        buffer = [b""]
        # An array of small integers, the form that costs most once parsed.
        process.stdin.write(b"[")
        for _ in range(100):
            process.stdin.write(b"1," * (MIB // 2))
        process.stdin.write(b"1]\n")
        process.stdin.write(b'{"jsonrpc":"2.0","id":2,"method":"ping"}\n')
        process.stdin.flush()

        self.assertEqual(self.read_answer(process, buffer), TOO_LARGE)
        self.assertEqual(self.read_answer(process, buffer), {"jsonrpc": "2.0", "id": 2, "result": {}})
        peak = peak_resident_kib(process.pid)

        # The same server answering one ping: what the build costs by itself.
        idle = subprocess.Popen([self.binary, "--mock", "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=self.env)
        self.addCleanup(idle.kill)
        idle.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n')
        idle.stdin.flush()
        self.assertEqual(self.read_answer(idle, [b""])["id"], 1)
        baseline = peak_resident_kib(idle.pid)
        idle.stdin.close()
        idle.wait(timeout=TIMEOUT_SECONDS)
        idle.stdout.close()
        print("peak resident set after a 100 MB line: %d KiB (one ping: %d KiB)" % (peak, baseline))
        # Holding the line alone would take 100 MB more; parsing it, gigabytes.
        self.assertLess(peak - baseline, 64 * 1024)

        process.stdin.close()
        self.assertEqual(process.wait(timeout=TIMEOUT_SECONDS), 0)
        process.stdout.close()


class LargeAuditLogTest(KestraneTestCase):
    def test_audit_verify_of_a_log_far_larger_than_its_memory_bound(self):
        calls = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
                  "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                             "clientInfo": {"name": "e2e", "version": "1"}}},
                 {"jsonrpc": "2.0", "method": "notifications/initialized"}]
        for number in (2, 3):
            calls.append({"jsonrpc": "2.0", "id": number, "method": "tools/call",
                          "params": {"name": "list_apps", "arguments": {}}})
        served = self.run_kestrane("--mock", "mcp", stdin="".join(json.dumps(c) + "\n" for c in calls).encode())
        self.assertEqual(served.status, 0, served)
        log = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), "audit.jsonl")
        with open(log, "rb") as handle:
            events = handle.read().splitlines()
        self.assertEqual(len(events), 4)

        def verify(lines):
            with open(log, "wb") as handle:
                for line in lines:
                    handle.write(line + b"\n")
            return run_for_peak_resident_kib([self.binary, "audit-verify"], self.env)

        status, out, small_peak = verify(events)
        self.assertEqual((status, json.loads(out)["data"]["eventCount"]), (0, 4), out)

        # 96 MiB of blank lines (spaces and tabs) between the events: six
        # times the bound, the same answer as the small log, and the events
        # at the far end still checked.
        blank = [b" \t" * 511] * (96 * MIB // 1024 // 3)
        big = [events[0]] + blank + [events[1]] + blank + [events[2]] + blank + [events[3]]
        status, out, peak = verify(big)
        self.assertEqual((status, json.loads(out)["data"]["eventCount"]), (0, 4), out)
        print("peak resident set verifying a %d MiB log: %d KiB (a 4-line log: %d KiB)"
              % (os.path.getsize(log) // MIB, peak, small_peak))
        # Holding the log alone would take 96 MiB more.
        self.assertLess(peak - small_peak, 16 * 1024)

        # Damage at the far end (the third event deleted) is found and named
        # as in a small log.
        status, out, peak = verify([events[0]] + blank + [events[1]] + blank + blank + [events[3]])
        self.assertEqual(status, 1)
        self.assertEqual(json.loads(out)["message"], "Sequence gap at line 2: expected 2, got 3")
        self.assertLess(peak - small_peak, 16 * 1024)


if __name__ == "__main__":
    unittest.main()
