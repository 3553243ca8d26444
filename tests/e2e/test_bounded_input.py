"""The stdio server reads lines of at most 8 MiB: a longer line is refused
without being held or parsed, and the server answers the next request."""

import json
import os
import select
import subprocess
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


if __name__ == "__main__":
    unittest.main()
