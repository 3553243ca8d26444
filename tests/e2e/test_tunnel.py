"""kestrane connect against a loopback relay: a Python WebSocket server over
TLS with a certificate authority made when the tests start. The relay plays
the remote MCP client: it sends JSON-RPC requests down the tunnel and reads
the answers. Every wait is bounded and ends as soon as its event arrives."""

import asyncio
import json
import os
import queue
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

from e2e_support import KestraneTestCase

OPERATOR_KEY = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="
SUBPROTOCOL = "orvanto.kestrane.tunnel.v1"
WAIT = 60


def make_pki(directory):
    """A CA and a server certificate for 127.0.0.1 signed by it (openssl)."""
    def openssl(*arguments):
        subprocess.run(["openssl"] + list(arguments), cwd=directory, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Kestrane Tunnel Test CA", "-keyout", "ca.key", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem")


class RelayConnection:
    """One tunnel as the relay sees it; its methods run on the test thread."""

    def __init__(self, relay, websocket):
        self.relay = relay
        self.websocket = websocket
        self.headers = list(websocket.request_headers.raw_items())
        self.closed = asyncio.Event()

    def call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.relay.loop).result(WAIT)

    def send(self, message):
        self.call(self.websocket.send(json.dumps(message)))

    def receive(self):
        return json.loads(self.call(self.websocket.recv()))

    def request(self, message):
        self.send(message)
        return self.receive()

    def close(self):
        self.call(self.websocket.close())

    def drop(self):
        """Ends the TCP connection without a close message."""
        self.relay.loop.call_soon_threadsafe(self.websocket.transport.abort)

    def send_then_drop(self, message):
        async def both():
            await self.websocket.send(json.dumps(message))
            self.websocket.transport.abort()
        self.call(both())

    def wait_closed(self):
        self.call(asyncio.wait_for(self.websocket.wait_closed(), WAIT))


class Relay:
    """A WebSocket server on 127.0.0.1 with its own event loop thread."""

    def __init__(self, certificate, key):
        self.connections = queue.Queue()
        self.loop = asyncio.new_event_loop()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        context.load_cert_chain(certificate, key)
        started = threading.Event()

        async def handler(websocket, path=None):
            connection = RelayConnection(self, websocket)
            self.connections.put(connection)
            await websocket.wait_closed()

        async def start():
            self.server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, subprotocols=[SUBPROTOCOL],
                                                 ping_interval=None)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()

        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        asyncio.run_coroutine_threadsafe(start(), self.loop).result(WAIT)
        started.wait(WAIT)

    def url(self):
        return "wss://127.0.0.1:%d/t" % self.port

    def next_connection(self):
        return self.connections.get(timeout=WAIT)

    def stop(self):
        async def shutdown():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(WAIT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(WAIT)
        self.loop.close()


class JSONStream:
    """The pretty-printed JSON objects a process writes, read on a thread;
    other lines (the engine's diagnostics) are skipped."""

    def __init__(self, stream):
        self.objects = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        lines = []
        for raw in stream:
            line = raw.decode("utf-8", "replace")
            if not lines and line.rstrip("\n") != "{":
                continue  # a diagnostic line of the engine
            lines.append(line)
            if line.rstrip("\n") == "}":
                try:
                    self.objects.put(json.loads("".join(lines)))
                except ValueError:
                    self.objects.put({"unparsed": "".join(lines)})
                lines = []

    def next(self):
        return self.objects.get(timeout=WAIT)


class TunnelTestCase(KestraneTestCase):
    """Keeps the caller's tunnel settings out of the tests."""

    def setUp(self):
        super().setUp()
        for name in ("KESTRANE_REMOTE_TOKEN", "KESTRANE_RELAY_TOKEN", "KESTRANE_TLS_CA_CERT",
                     "KESTRANE_TEST_REAL_TRANSPORT"):
            self.env.pop(name, None)


class TunnelTest(TunnelTestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="kestrane-tunnel-pki-", dir="/tmp")
        make_pki(cls.pki)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.pki], check=False)

    def setUp(self):
        super().setUp()
        self.relay = Relay(os.path.join(self.pki, "server.pem"), os.path.join(self.pki, "server.key"))
        self.addCleanup(self.relay.stop)
        paired = self.run_kestrane("pair", "--pubkey", OPERATOR_KEY)
        self.assertEqual(paired.status, 0, paired)
        self.operator = paired.json()["operatorKeyId"]
        self.ca = os.path.join(self.pki, "ca.pem")

    def start_connect(self, *extra, mock=True):
        arguments = [self.binary] + (["--mock"] if mock else []) + [
            "connect", "--endpoint", self.relay.url(), "--operator", self.operator, "--ca-cert", self.ca] + list(extra)
        environment = dict(self.env)
        environment["KESTRANE_TEST_REAL_TRANSPORT"] = "1"
        process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment)
        self.addCleanup(self.stop_process, process)
        process.out = JSONStream(process.stdout)
        process.err = JSONStream(process.stderr)
        return process

    @staticmethod
    def stop_process(process):
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
        process.wait(WAIT)
        process.stdout.close()
        process.stderr.close()

    def handshake(self, connection):
        answer = connection.request({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                     "params": {"protocolVersion": "2025-06-18"}})
        self.assertIn("serverInfo", answer["result"])
        connection.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        tools = connection.request({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        return [tool["name"] for tool in tools["result"]["tools"]]

    def expect_connected(self, process):
        connected = process.out.next()
        self.assertEqual(connected["status"], "connected", connected)
        return connected

    def test_connect_answers_the_relay_through_the_tunnel(self):
        process = self.start_connect(mock=False)
        connection = self.relay.next_connection()
        connected = self.expect_connected(process)
        self.assertEqual(connected, {"ok": True, "status": "connected", "endpoint": self.relay.url(),
                                     "profile": "accessibility", "interactionMode": "background"})
        names = [name.lower() for name, _ in connection.headers]
        values = {name.lower(): value for name, value in connection.headers}
        self.assertTrue(values["authorization"].startswith("Bearer zvt_sess_"), values)
        self.assertEqual(values["sec-websocket-protocol"], SUBPROTOCOL)
        self.assertNotIn("x-kestrane-relay-token", names)
        self.assertIn("desktop_click", self.handshake(connection))

    def test_relay_restarts_are_reconnected_and_counted(self):
        process = self.start_connect("--max-reconnects", "2")
        first = self.relay.next_connection()
        self.expect_connected(process)
        self.handshake(first)

        first.close()
        second = self.relay.next_connection()
        self.assertEqual(process.out.next(), {"ok": True, "status": "reconnected", "attempt": 1,
                                              "endpoint": self.relay.url()})
        self.assertIn("desktop_click", self.handshake(second))

        second.drop()
        third = self.relay.next_connection()
        self.assertEqual(process.out.next()["attempt"], 2)
        third.close()
        self.assertEqual(process.wait(WAIT), 74)
        self.assertEqual(process.err.next(), {"ok": False, "error_code": "ERR_REMOTE_TRANSPORT_FAILURE",
                                              "message": "Tunnel disconnected."})

    def test_no_reconnection_allowed_exits_74_at_the_first_drop(self):
        for extra in (("--max-reconnects", "0"), ("--once", "--max-reconnects", "5"), ("--no-reconnect",)):
            with self.subTest(extra=extra):
                process = self.start_connect(*extra)
                connection = self.relay.next_connection()
                self.expect_connected(process)
                connection.close()
                self.assertEqual(process.wait(WAIT), 74)
                self.assertEqual(process.err.next()["message"], "Tunnel disconnected.")
                self.assertTrue(process.out.objects.empty())

    def test_a_drop_after_a_click_pauses_until_resume(self):
        process = self.start_connect()
        connection = self.relay.next_connection()
        self.expect_connected(process)
        self.handshake(connection)
        connection.send_then_drop({"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                                   "params": {"name": "desktop_click", "arguments": {"ref": "@s1:none"}}})

        # The worker reports the pause every second and does not reconnect.
        for _ in range(2):
            paused = process.err.next()
            self.assertEqual(paused, {"ok": False, "error_code": "ERR_SESSION_PAUSED_ON_DISCONNECT",
                                      "message": "Session paused after interrupted mutation; "
                                                 "run 'kestrane resume' to reconnect."})
        self.assertTrue(self.relay.connections.empty())
        latch = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), "remote-pause-latch.json")
        self.assertTrue(os.path.exists(latch))

        resumed = self.run_kestrane("resume")
        self.assertEqual(resumed.status, 0, resumed)
        again = self.relay.next_connection()
        self.assertEqual(process.out.next()["status"], "reconnected")
        self.assertIn("desktop_click", self.handshake(again))

    def test_revoking_the_operator_cuts_the_open_tunnel(self):
        process = self.start_connect("--once")
        connection = self.relay.next_connection()
        self.expect_connected(process)
        self.handshake(connection)

        revoked = self.run_kestrane("pair", "--revoke", self.operator)
        self.assertEqual(revoked.json()["revoked"], True, revoked)
        answer = connection.request({"jsonrpc": "2.0", "id": 9, "method": "tools/list"})
        self.assertEqual(answer, {"jsonrpc": "2.0", "id": 9, "error": {
            "code": -32003, "message": "Operator key is no longer paired with this device.",
            "data": {"error_code": "ERR_AUTH_TOKEN_INVALID"}}})
        connection.wait_closed()
        self.assertEqual(process.wait(WAIT), 74)
        self.assertEqual(process.err.next()["message"], "Tunnel disconnected.")

    def test_a_change_written_after_the_folders_above_were_replaced_reaches_the_open_tunnel(self):
        runtime = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid())
        latch = ('{"coordinatorId":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",'
                 '"latchId":"1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b","ownerPID":4242,"record":{'
                 '"interrupted_at":1700000000.25,"operator_key_id":"op_e64f81b24130","outcome":"unknown",'
                 '"session_id":"4b0c2a7e-5f1d-4e8a-9c3b-2d6f8a1e0b7c",'
                 '"ticket_id":"76C5408D-D9BF-4D80-8F3B-E40272836753","tool":"desktop_click"},"status":"paused"}')

        def revoke():
            self.assertEqual(self.run_kestrane("pair", "--revoke", self.operator).json()["revoked"], True)

        def pause():
            with open(os.path.join(runtime, "remote-pause-latch.json.tmp"), "w") as f:
                f.write(latch)
            os.chmod(os.path.join(runtime, "remote-pause-latch.json.tmp"), 0o600)
            os.rename(os.path.join(runtime, "remote-pause-latch.json.tmp"),
                      os.path.join(runtime, "remote-pause-latch.json"))

        cases = (
            (runtime, "aside", revoke, "ERR_AUTH_TOKEN_INVALID"),
            (runtime, "exchange", pause, "ERR_SESSION_PAUSED_ON_DISCONNECT"),
            (self.state_dir, "aside", pause, "ERR_SESSION_PAUSED_ON_DISCONNECT"),
            (self.state_dir, "exchange", revoke, "ERR_AUTH_TOKEN_INVALID"),
        )
        for folder, how, change, code in cases:
            with self.subTest(folder=os.path.basename(folder), how=how, change=change.__name__):
                if os.path.exists(os.path.join(runtime, "remote-pause-latch.json")):
                    os.unlink(os.path.join(runtime, "remote-pause-latch.json"))
                paired = self.run_kestrane("pair", "--pubkey", OPERATOR_KEY)
                self.assertEqual(paired.status, 0, paired)
                process = self.start_connect("--once")
                connection = self.relay.next_connection()
                self.expect_connected(process)
                self.handshake(connection)
                self.replace_folder_with_copy(folder, how)
                # The copy holds what the original did: still served.
                self.assertIn("result", connection.request({"jsonrpc": "2.0", "id": 8, "method": "tools/list"}))
                change()
                answer = connection.request({"jsonrpc": "2.0", "id": 9, "method": "tools/list"})
                self.assertEqual(answer.get("error", {}).get("data", {}).get("error_code"), code, answer)
                connection.close()
                self.stop_process(process)

    def test_revoked_operator_is_not_let_back_in(self):
        process = self.start_connect()
        connection = self.relay.next_connection()
        self.expect_connected(process)
        revoked = self.run_kestrane("pair", "--revoke", self.operator)
        self.assertEqual(revoked.status, 0, revoked)
        self.assertEqual(connection.request({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})["error"]["code"],
                         -32003)
        connection.wait_closed()
        # Each try fails at issuing a token: no new connection reaches the
        # relay while the worker backs off (0.5 s, 1 s, 2 s, ...).
        with self.assertRaises(queue.Empty):
            self.relay.connections.get(timeout=4)
        self.assertIsNone(process.poll())


class ConnectArgumentsTest(TunnelTestCase):
    def test_refusals_before_anything_is_built(self):
        paired = self.run_kestrane("pair", "--pubkey", OPERATOR_KEY)
        operator = paired.json()["operatorKeyId"]
        token = self.run_kestrane("token", "--operator", operator).json()["token"]
        runtime = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid())
        usage = ("Usage: connect --endpoint <wss://...> (--operator <operatorKeyId> | --token <zvt_sess_...>)")
        cases = [
            (("connect", "--endpoint", "wss://127.0.0.1:9/t"), 2, "INVALID_ARGUMENTS", usage),
            (("connect", "--endpoint", "wss://127.0.0.1:9/t", "--token", "  ", "--operator", " "), 2,
             "INVALID_ARGUMENTS", usage),
            (("connect", "--operator", operator), 2, "INVALID_ARGUMENTS", usage),
            (("connect", "--endpoint", "wss://127.0.0.1:9/t", "--token", token, "--profile", "Commander"), 2,
             "INVALID_ARGUMENTS", "Unsupported --profile 'Commander'."),
            (("connect", "--endpoint", "wss://127.0.0.1:9/t", "--token", token, "--profile", "commander"), 69,
             "ERR_PROFILE_TOOL_DISABLED",
             "Tool 'commander (session token is scoped to 'accessibility')' is not enabled in the active "
             "capability profile."),
            (("connect", "--endpoint", "ws://10.0.0.7:8080/t", "--token", token), 78, "ERR_INSECURE_WS_ENDPOINT",
             None),
            (("connect", "--endpoint", "ws://10.0.0.7:8080/t", "--token", token, "--allow-insecure-loopback-ws"), 78,
             "ERR_INSECURE_WS_ENDPOINT", None),
        ]
        for arguments, status, code, message in cases:
            with self.subTest(arguments=arguments):
                result = self.run_kestrane(*arguments)
                self.assertEqual(result.status, status, result)
                self.assertEqual(result.stdout, "")
                error = result.error_json()
                self.assertEqual(error["error_code"], code, result)
                if message is not None:
                    self.assertEqual(error["message"], message)
                self.assertFalse(os.path.exists(os.path.join(runtime, "approvals")), result)

    def test_dry_run_verifies_and_prints_the_plan(self):
        paired = self.run_kestrane("pair", "--pubkey", OPERATOR_KEY)
        operator = paired.json()["operatorKeyId"]
        result = self.run_kestrane("--mock", "connect", "--endpoint", "wss://relay.example/t", "--operator", operator,
                                   "--dry-run")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.json(), {"ok": True, "mode": "connect_dry_run", "endpoint": "wss://relay.example/t",
                                         "operatorKeyId": operator, "profile": "accessibility",
                                         "interactionMode": "background"})


if __name__ == "__main__":
    unittest.main()
