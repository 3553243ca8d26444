"""The local app broker daemon and the hand-over of `kestrane mcp` to it:
the record it writes and removes, its start-up failure line, and stdio
sessions relayed to it over loopback HTTP. Every test has its own TMPDIR,
HOME and KESTRANE_CONFIG_DIR: a live record would capture every `kestrane
mcp` that shares them."""

import http.client
import json
import os
import signal
import socket
import stat
import unittest

from e2e_support import KestraneTestCase
from http_stub import start_listening_process

RECORD = "local-app-broker.json"


def request(port, method, path, body=b"", headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=body, headers=dict(headers or {}))
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def mcp_lines(*messages):
    return ("\n".join(json.dumps(message) for message in messages) + "\n").encode()


INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "e2e", "version": "1"}}}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}
LIST_APPS = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
             "params": {"name": "desktop_list_apps", "arguments": {}}}


class BrokerTestCase(KestraneTestCase):
    def setUp(self):
        super().setUp()
        self.config_dir = os.path.join(self.state_dir, "config")
        self.env["KESTRANE_CONFIG_DIR"] = self.config_dir
        self.record_path = os.path.join(self.config_dir, RECORD)

    def start_daemon(self, *arguments, extra_env=None):
        """A running daemon and the record it printed."""
        environment = dict(self.env)
        environment.update(extra_env or {})
        return start_listening_process(self, [self.binary, "--local-app-broker-daemon"] + list(arguments),
                                       environment)

    def stop(self, process, signal_number=signal.SIGTERM):
        process.send_signal(signal_number)
        return process.wait(30)

    def read_record(self):
        with open(self.record_path) as handle:
            return json.load(handle)


class BrokerDaemonTest(BrokerTestCase):
    def test_the_record_names_the_bound_port_and_goes_with_sigterm(self):
        process, printed = self.start_daemon("--port", "0")
        port = printed["port"]
        self.assertEqual(printed, {
            "accessibilityTrusted": False,
            "enableMemory": False,
            "endpoint": "http://127.0.0.1:%d/mcp" % port,
            "operatorKeyId": "op_local_app_broker",
            "pid": process.pid,
            "port": port,
            "storageDir": os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid()),
        })
        self.assertNotEqual(port, 0)
        self.assertEqual(self.read_record(), printed)
        self.assertEqual(stat.S_IMODE(os.stat(self.record_path).st_mode), 0o600)
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
        # The routes refuse what the broker does not hold.
        status, body = request(port, "POST", "/mcp", json.dumps(INITIALIZE).encode(),
                               {"Content-Type": "application/json"})
        self.assertEqual(status, 401, body)
        self.assertEqual(json.loads(body)["id"], 1)
        # A large body of a caller without a token is refused unread: its id
        # is not in the refusal.
        padded = dict(INITIALIZE, params=dict(INITIALIZE["params"], padding="x" * (1 << 19)))
        status, body = request(port, "POST", "/mcp", json.dumps(padded).encode(),
                               {"Content-Type": "application/json"})
        self.assertEqual(status, 401, body)
        self.assertIsNone(json.loads(body)["id"])
        token = self.run_kestrane("token", "--operator", "op_local_app_broker").json()["token"]
        status, body = request(port, "POST", "/mcp/approve", b"{}",
                               {"Content-Type": "application/json", "Authorization": "Bearer " + token})
        self.assertEqual(status, 403, body)
        self.assertIn("Signed approval verifier is not configured.", json.loads(body)["message"])

        self.assertEqual(self.stop(process), 0)
        self.assertFalse(os.path.exists(self.record_path))

    def test_sigkill_leaves_the_record_and_the_operator_is_paired_once(self):
        process, first = self.start_daemon("--port", "0", "--enable-memory")
        self.assertTrue(first["enableMemory"])
        self.assertEqual(self.stop(process, signal.SIGKILL), -signal.SIGKILL)
        self.assertEqual(self.read_record(), first)

        operators_file = os.path.join(first["storageDir"], "remote", "paired_operators.json")
        with open(operators_file, "rb") as handle:
            operators_before = handle.read()
        process, second = self.start_daemon("--port", "0")
        self.assertFalse(second["enableMemory"])
        self.assertEqual(self.read_record(), second)
        with open(operators_file, "rb") as handle:
            self.assertEqual(handle.read(), operators_before)
        self.assertEqual(operators_before.count(b"op_local_app_broker"), 1)
        self.assertEqual(self.stop(process, signal.SIGINT), 0)
        self.assertFalse(os.path.exists(self.record_path))

    def test_a_second_daemon_is_refused_while_the_first_holds_the_lock(self):
        first, record = self.start_daemon("--port", "0")
        second = self.run_kestrane("--local-app-broker-daemon", "--port", "0")
        self.assertEqual(second.status, 1, second)
        self.assertEqual(second.error_json(), {"ok": False, "error_code": "ERR_APP_BROKER_STARTUP",
                                               "message": "Another app broker is already running."})
        self.assertEqual(self.read_record(), record)
        self.assertEqual(self.stop(first), 0)
        self.assertFalse(os.path.exists(self.record_path))
        # The lock went with its daemon.
        again, _ = self.start_daemon("--port", "0")
        self.assertEqual(self.stop(again), 0)

    def test_the_mock_transport_records_the_requested_port_or_8767(self):
        for arguments, port in ((["--mock"], 8767), (["--mock", "--port", "9123"], 9123),
                                (["--mock", "--port", "70000"], 8767), (["--mock", "--port", "-1"], 8767)):
            with self.subTest(arguments=arguments):
                process, record = self.start_daemon(*arguments)
                self.assertEqual((record["port"], record["endpoint"]),
                                 (port, "http://127.0.0.1:%d/mcp" % port))
                self.assertEqual(self.stop(process), 0)

    def test_a_start_up_failure_is_one_line_and_leaves_nothing(self):
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        runtime = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid())
        elsewhere = os.path.join(self.state_dir, "elsewhere")

        def runtime_is_a_link():
            os.makedirs(elsewhere, mode=0o700)
            os.symlink(elsewhere, runtime)

        def undo_link():
            os.unlink(runtime)

        def config_is_a_file():
            with open(self.config_dir, "w") as handle:
                handle.write("not a folder")

        def undo_file():
            os.unlink(self.config_dir)

        cases = [
            # In the order of start-up, each case past the previous one's step.
            ("configuration directory is a file", config_is_a_file, undo_file, ["--port", "0"], ""),
            ("runtime directory is a link", runtime_is_a_link, undo_link, ["--port", "0"], ""),
            ("port in use", lambda: None, lambda: None, ["--port", str(busy.getsockname()[1])], "Listener failed"),
        ]
        for name, arrange, undo, arguments, text in cases:
            with self.subTest(name):
                arrange()
                try:
                    result = self.run_kestrane("--local-app-broker-daemon", *arguments)
                finally:
                    undo()
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result)
                failure = json.loads(lines[0])
                self.assertEqual(sorted(failure), ["error_code", "message", "ok"])
                self.assertEqual((failure["ok"], failure["error_code"]), (False, "ERR_APP_BROKER_STARTUP"))
                self.assertIn(text, failure["message"])
                self.assertTrue(failure["message"])
                self.assertFalse(os.path.exists(self.record_path))


class HandOverTest(BrokerTestCase):
    def start_mock_broker(self):
        """A broker over the mock desktop behind the real listener."""
        return self.start_daemon("--mock", "--port", "0", extra_env={"KESTRANE_TEST_REAL_TRANSPORT": "1"})

    def mcp(self, *arguments, extra_env=None):
        return self.run_kestrane("mcp", *arguments, stdin=mcp_lines(INITIALIZE, INITIALIZED, LIST_APPS),
                                 extra_env=extra_env)

    @staticmethod
    def answers(result):
        return {answer["id"]: answer for answer in map(json.loads, result.stdout.splitlines())}

    def test_plain_mcp_is_relayed_to_the_broker_and_the_switches_keep_it_local(self):
        self.start_mock_broker()
        relayed = self.mcp()
        self.assertEqual(relayed.status, 0, relayed)
        answers = self.answers(relayed)
        self.assertIn("MockEditor", json.dumps(answers[2]), relayed)

        # A different TMPDIR does not matter: the token comes from the
        # broker's own runtime directory.
        elsewhere = os.path.join(self.state_dir, "other-tmp")
        os.makedirs(elsewhere)
        self.assertIn("MockEditor", json.dumps(self.answers(self.mcp(extra_env={"TMPDIR": elsewhere}))[2]))

        for arguments, variables in ((["--no-app-broker"], {}), ([], {"KESTRANE_DISABLE_APP_BROKER": "1"})):
            with self.subTest(arguments=arguments, variables=variables):
                local = self.mcp(*arguments, extra_env=variables)
                self.assertEqual(local.status, 0, local)
                self.assertNotIn("MockEditor", json.dumps(self.answers(local)[2]), local)

    def test_the_remote_switch_does_not_stop_the_hand_over(self):
        self.start_mock_broker()
        relayed = self.mcp(extra_env={"KESTRANE_DISABLE_REMOTE": "1"})
        self.assertIn("MockEditor", json.dumps(self.answers(relayed)[2]), relayed)

    def test_a_record_whose_port_is_closed_is_served_locally(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        os.makedirs(self.config_dir, mode=0o700)
        record = {"accessibilityTrusted": False, "enableMemory": False,
                  "endpoint": "http://127.0.0.1:%d/mcp" % port, "operatorKeyId": "op_local_app_broker",
                  "pid": os.getpid(), "port": port,
                  "storageDir": os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid())}
        with open(self.record_path, "w") as handle:
            json.dump(record, handle)
        os.chmod(self.record_path, 0o600)
        local = self.mcp()
        self.assertEqual(local.status, 0, local)
        answers = self.answers(local)
        self.assertIn("result", answers[1], local)
        self.assertNotIn("-32051", local.stdout)


if __name__ == "__main__":
    unittest.main()
