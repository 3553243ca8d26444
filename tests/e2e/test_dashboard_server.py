"""The local Permissions Dashboard stand-in (web/kestrane-web/server.py) on
its own: the state route, the page, the Host check, methods and paths,
SIGTERM and a busy port. Every server runs on a free loopback port and is
ended in the test's clean-up."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from dashboard_support import SERVER_SOURCE, free_port, get, port_open, stop_process, wait_until

START_SECONDS = 30


class DashboardServerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrane-dashboard-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.config_dir = os.path.join(self.dir, "config <&>")
        self.port = free_port()

    def start(self, *extra, env=None, port=None, host="127.0.0.1"):
        environment = {k: v for k, v in os.environ.items() if k not in ("KESTRANE_CONFIG_DIR",)}
        environment.update({"HOME": self.dir, "KESTRANE_CONFIG_DIR": self.config_dir})
        environment.update(env or {})
        process = subprocess.Popen(
            [sys.executable, SERVER_SOURCE, "--host", host, "--port", str(port or self.port), "--local-daemon",
             *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
        self.addCleanup(self.finish, process)
        return process

    @staticmethod
    def finish(process):
        if process.poll() is None:
            stop_process(process.pid)
        process.wait(timeout=10)
        process.stdout.close()
        process.stderr.close()

    def start_listening(self, **options):
        process = self.start(**options)
        self.assertTrue(wait_until(lambda: port_open(self.port) or process.poll() is not None, START_SECONDS))
        if process.poll() is not None:
            self.fail("the server ended: %s" % process.stderr.read().decode())
        return process

    def test_state_answers_live_with_the_configuration_directory(self):
        self.start_listening()
        status, headers, body = get(self.port, "/api/local/state")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertEqual(json.loads(body), {"ok": True, "mode": "live", "config_dir": self.config_dir})
        # A query string does not change the route.
        self.assertEqual(get(self.port, "/api/local/state?x=1")[0], 200)

    def test_without_a_configured_directory_it_serves_the_one_under_home(self):
        self.start_listening(env={"KESTRANE_CONFIG_DIR": "  "})
        body = json.loads(get(self.port, "/api/local/state")[2])
        self.assertEqual(body["config_dir"], os.path.join(self.dir, ".orvanto", "kestrane"))

    def test_the_page_names_the_product_the_directory_and_the_commands(self):
        self.start_listening()
        status, headers, body = get(self.port, "/dashboard", host="localhost:%d" % self.port)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertEqual(headers["Cache-Control"], "no-store")
        page = body.decode("utf-8")
        for text in ("Orvanto Kestrane", "1.3.0", "kestrane permissions", "kestrane up", "kestrane down"):
            self.assertIn(text, page)
        # The directory's name is escaped, never markup.
        self.assertIn("config &lt;&amp;&gt;", page)
        self.assertNotIn("config <&>", page)

    def test_only_the_loopback_host_names_of_its_own_port_are_answered(self):
        self.start_listening()
        for host, status in (("127.0.0.1:%d" % self.port, 200), ("localhost:%d" % self.port, 200),
                             ("[::1]:%d" % self.port, 200), ("evil.example:%d" % self.port, 421),
                             ("127.0.0.1", 421), ("127.0.0.1:%d" % (self.port + 1), 421),
                             ("LOCALHOST:%d" % self.port, 421), ("", 421)):
            with self.subTest(host=host):
                answer = get(self.port, "/api/local/state", host=host)
                self.assertEqual(answer[0], status)
                self.assertEqual(answer[1]["Cache-Control"], "no-store")
                if status == 421:
                    self.assertNotIn(b"config_dir", answer[2])
        # The Host check comes before the method and the path.
        self.assertEqual(get(self.port, "/nowhere", host="evil.example", method="POST")[0], 421)

    def test_other_paths_and_methods_are_refused(self):
        self.start_listening()
        for method, path, status in (("GET", "/", 404), ("GET", "/dashboard/", 404), ("GET", "/api/grants", 404),
                                     ("POST", "/api/local/state", 405), ("DELETE", "/dashboard", 405),
                                     ("PUT", "/x", 405), ("HEAD", "/dashboard", 405)):
            with self.subTest(method=method, path=path):
                answer = get(self.port, path, method=method)
                self.assertEqual(answer[0], status)
                self.assertEqual(answer[1]["Cache-Control"], "no-store")
                if status == 405:
                    self.assertEqual(answer[1]["Allow"], "GET")

    def test_sigterm_ends_it_within_a_second(self):
        process = self.start_listening()
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=1)
        self.assertEqual(process.returncode, -signal.SIGTERM)
        self.assertFalse(port_open(self.port))

    def test_a_second_server_on_a_busy_port_fails(self):
        self.start_listening()
        second = self.start()
        self.assertNotEqual(second.wait(timeout=START_SECONDS), 0)
        self.assertIn(b"cannot listen", second.stderr.read())
        self.assertEqual(get(self.port, "/api/local/state")[0], 200)

    def test_a_host_that_is_not_loopback_exits_two(self):
        for host in ("0.0.0.0", "10.1.2.3", "example.com", "::"):
            with self.subTest(host=host):
                process = self.start(host=host)
                self.assertEqual(process.wait(timeout=START_SECONDS), 2)
                self.assertIn(b"loopback", process.stderr.read())
        self.assertFalse(port_open(self.port))


if __name__ == "__main__":
    unittest.main()
