"""`kestrane proxy` against loopback HTTP endpoints: which URLs it accepts,
what it sends, failover, session recovery, and the one line per answer."""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

from e2e_support import KestraneTestCase
from http_stub import LineReader, StubEndpoint, json_echo, start_listening_process


def message(id_, method, **params):
    body = {"jsonrpc": "2.0", "method": method}
    if id_ is not None:
        body["id"] = id_
    if params:
        body["params"] = params
    return json.dumps(body)


def closed_port():
    """A loopback port that refuses connections."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ProxyTestCase(KestraneTestCase):
    def stub(self, respond=json_echo, **options):
        endpoint = StubEndpoint(respond, **options)
        self.addCleanup(endpoint.stop)
        return endpoint

    def proxy(self, *arguments, stdin=b"", extra_env=None):
        return self.run_kestrane("proxy", *arguments, stdin=stdin, extra_env=extra_env)

    def start_proxy(self, *arguments):
        """A running proxy with its standard input open, for exchanges that
        interleave with changes to the endpoints."""
        process = subprocess.Popen([self.binary, "proxy"] + list(arguments), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)

        def finish():
            if process.poll() is None:
                process.kill()
            process.wait(30)
            for stream in (process.stdin, process.stdout, process.stderr):
                stream.close()
        self.addCleanup(finish)
        return process, LineReader(process.stdout)

    @staticmethod
    def send(process, line):
        process.stdin.write(line.encode() + b"\n")
        process.stdin.flush()


class ProxyCommandLineTest(ProxyTestCase):
    def test_plain_http_only_reaches_loopback_and_scheme_and_host_case_does_not_matter(self):
        outside = self.stub(host="127.0.0.2")
        v6 = self.stub(host="::1")
        local = self.stub()
        ping = (message(1, "ping") + "\n").encode()
        cases = [
            # (url, status, error code, the stub that must get the message)
            (outside.url(host="127.0.0.2"), 78, "ERR_PLAINTEXT_NON_LOOPBACK", None),
            ("ftp://127.0.0.1:%d/mcp" % local.port, 78, "ERR_PLAINTEXT_NON_LOOPBACK", None),
            ("HTTP://LOCALHOST:%d/mcp" % local.port, 0, None, local),
            (v6.url(host="[::1]"), 0, None, v6),
            (local.url(scheme="hTTp"), 0, None, local),
            ("mcp", 2, "INVALID_PARAMETER", None),
            ("http:///mcp", 2, "INVALID_PARAMETER", None),
        ]
        for url, status, code, receiver in cases:
            with self.subTest(url=url):
                before = {id(stub): len(stub.posts()) for stub in (outside, v6, local)}
                result = self.proxy("--url", url, stdin=ping)
                self.assertEqual(result.status, status, result)
                if code:
                    self.assertEqual(result.error_json()["error_code"], code)
                    self.assertEqual(result.stdout, "")
                for stub in (outside, v6, local):
                    grew = len(stub.posts()) - before[id(stub)]
                    self.assertEqual(grew, 1 if stub is receiver else 0)
                if receiver:
                    self.assertEqual(json.loads(result.stdout), {"jsonrpc": "2.0", "id": 1,
                                                                 "result": {"echo": "ping"}})

    def test_https_is_accepted_without_traffic_before_input(self):
        result = self.proxy("--url", "https://example.invalid/mcp")
        self.assertEqual((result.status, result.stdout, result.stderr), (0, "", ""))

    def test_the_usage_error_names_the_options(self):
        result = self.proxy()
        self.assertEqual(result.status, 2, result)
        self.assertIn("Usage: kestrane proxy --url <endpoint> [--fallback-url <endpoint>] "
                      "[--token <zvt_sess_...>] [--ca-cert <ca.crt>]", result.error_json()["message"])

    def test_the_remote_switch_refuses_the_command(self):
        result = self.proxy("--url", "http://127.0.0.1:9/mcp", extra_env={"KESTRANE_DISABLE_REMOTE": "1"})
        self.assertEqual(result.status, 69, result)
        self.assertEqual(result.error_json()["error_code"], "REMOTE_DISABLED")


class ProxyRelayTest(ProxyTestCase):
    def test_lines_headers_and_the_closing_delete(self):
        endpoint = self.stub()
        big = message(3, "tools/call", name="desktop_type", arguments={"text": "x" * 4000})
        stdin = (message(1, "initialize") + "\r\n" + "\n" + "   \t\n" + big + "\n" +
                 message(None, "notifications/initialized") + "\n" +
                 message(4, "ping")).encode()  # the last line has no line feed
        result = self.proxy("--url", endpoint.url(), "--token", "zvt_sess_abc", stdin=stdin)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stdout.splitlines(), [
            '{"id":1,"jsonrpc":"2.0","result":{"echo":"initialize"}}',
            '{"id":3,"jsonrpc":"2.0","result":{"echo":"tools\\/call"}}',
        ])
        methods = [(request.method, request.body[:40]) for request in endpoint.requests]
        self.assertEqual([request.method for request in endpoint.requests], ["POST", "POST", "POST", "DELETE"],
                         methods)
        first, second, notification, delete = endpoint.requests
        self.assertEqual(first.body, message(1, "initialize").encode())
        self.assertEqual(second.body, big.encode())
        for request in (first, second, notification):
            self.assertEqual(request.headers["content-type"], "application/json")
            self.assertEqual(request.headers["accept"], "application/json")
            self.assertNotIn("expect", request.headers)
        for request in endpoint.requests:
            self.assertEqual(request.headers["authorization"], "Bearer zvt_sess_abc")
            self.assertEqual(request.path, "/mcp")
        self.assertNotIn("mcp-session-id", first.headers)
        self.assertEqual(second.headers["mcp-session-id"], "stub-session")
        self.assertEqual(delete.headers["mcp-session-id"], "stub-session")

    def test_a_termination_signal_closes_the_session_even_mid_request(self):
        release = threading.Event()
        self.addCleanup(release.set)
        arrived = threading.Event()

        def respond(request):
            if b"tools/call" in request.body:
                arrived.set()
                release.wait(30)
            return json_echo(request)

        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal_number.name):
                endpoint = self.stub(respond)
                arrived.clear()
                release.clear()
                process, lines = self.start_proxy("--url", endpoint.url(), "--token", "zvt_sess_abc")
                self.send(process, message(1, "initialize"))
                lines.read_line()
                self.send(process, message(2, "tools/call", name="desktop_click"))
                self.assertTrue(arrived.wait(30))
                process.send_signal(signal_number)
                self.assertEqual(process.wait(30), -signal_number)
                deletes = [request for request in endpoint.requests if request.method == "DELETE"]
                self.assertEqual(len(deletes), 1, [request.method for request in endpoint.requests])
                self.assertEqual(deletes[0].headers["mcp-session-id"], "stub-session")
                self.assertEqual(deletes[0].headers["authorization"], "Bearer zvt_sess_abc")
                release.set()

    def test_without_a_token_there_is_no_authorization_header(self):
        endpoint = self.stub()
        result = self.proxy("--url", endpoint.url(), stdin=(message(1, "ping") + "\n").encode(),
                            extra_env={"KESTRANE_REMOTE_TOKEN": ""})
        self.assertEqual(result.status, 0, result)
        self.assertNotIn("authorization", endpoint.requests[0].headers)

    def test_the_fallback_answers_and_stays_in_front(self):
        port = closed_port()
        fallback = self.stub()
        process, lines = self.start_proxy("--url", "http://127.0.0.1:%d/mcp" % port,
                                          "--fallback-url", fallback.url())
        self.send(process, message(1, "ping"))
        self.assertEqual(json.loads(lines.read_line())["id"], 1)
        # The primary comes up; the next message still goes to the fallback.
        primary = self.stub(port=port)
        self.send(process, message(2, "ping"))
        self.assertEqual(json.loads(lines.read_line())["id"], 2)
        process.stdin.close()
        self.assertEqual(process.wait(30), 0)
        self.assertEqual(primary.requests, [])
        self.assertEqual([request.json().get("id") for request in fallback.posts()], [1, 2])

    def test_failures_answer_requests_only_and_text_becomes_one_line(self):
        down = closed_port()
        result = self.proxy("--url", "http://127.0.0.1:%d/mcp" % down,
                            "--fallback-url", "http://localhost:%d/mcp" % down,
                            stdin=(message(None, "notifications/initialized") + "\n" + message(5, "ping") +
                                   "\n").encode())
        self.assertEqual(result.status, 0, result)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 1, result)
        error = json.loads(lines[0])
        self.assertEqual(error["id"], 5)
        self.assertEqual(error["error"]["code"], -32051)
        self.assertTrue(error["error"]["message"].startswith("Remote Kestrane transport error: "), error)

        text = self.stub(lambda request: (200, {"Content-Type": "text/plain"}, b"first line\r\nsecond line\n"))
        result = self.proxy("--url", text.url(), stdin=(message(6, "ping") + "\n").encode())
        self.assertEqual(result.stdout, "first line second line \n")

    def test_a_large_answer_is_relayed_as_one_line(self):
        # Far past what the proxy holds in memory at once (256 KiB): written
        # as it arrives, the white space outside its strings dropped.
        item = {"text": "a line\nwith spaces and \\ \"quotes\"", "n": 1}
        document = {"jsonrpc": "2.0", "id": 9, "result": {"items": [item] * 40000}}
        body = json.dumps(document, indent=2).encode()
        self.assertGreater(len(body), 2 * 1024 * 1024)
        endpoint = self.stub(lambda request: (200, {"Content-Type": "application/json"}, body))
        result = self.proxy("--url", endpoint.url(), stdin=(message(9, "tools/call") + "\n").encode())
        self.assertEqual(result.status, 0, result)
        lines = result.stdout.split("\n")
        self.assertEqual(lines[1:], [""], "one line")
        self.assertEqual(json.loads(lines[0]), document)
        self.assertNotIn("  ", lines[0].replace("with spaces", ""))

    def test_a_redirect_is_not_followed(self):
        target = self.stub()
        redirect = self.stub(lambda request: (307, {"Location": target.url()}, b"moved"))
        result = self.proxy("--url", redirect.url(), "--token", "zvt_sess_secret",
                            stdin=(message(1, "ping") + "\n").encode())
        self.assertEqual(result.stdout, "moved\n")
        self.assertEqual(target.requests, [])


class RestartingEndpoint:
    """An MCP endpoint that forgets its sessions when restarted."""

    def __init__(self):
        self.sessions = set()
        self.opened = 0

    def restart(self):
        self.sessions.clear()

    def __call__(self, request):
        if request.method == "DELETE":
            return 200, {}, b""
        body = request.json()
        if body.get("method") == "initialize":
            self.opened += 1
            session = "session-%d" % self.opened
            self.sessions.add(session)
            answer = {"jsonrpc": "2.0", "id": body["id"], "result": {"session": session}}
            return 200, {"Mcp-Session-Id": session}, json.dumps(answer).encode()
        if request.headers.get("mcp-session-id") not in self.sessions:
            return 404, {}, b"Unknown session"
        if "id" not in body:
            return 202, {}, b""
        answer = {"jsonrpc": "2.0", "id": body["id"], "result": {"session": request.headers["mcp-session-id"]}}
        return 200, {}, json.dumps(answer).encode()


class ProxyRecoveryTest(ProxyTestCase):
    def test_a_read_is_answered_through_a_new_session_and_a_click_is_not_resent(self):
        behaviour = RestartingEndpoint()
        endpoint = self.stub(behaviour)
        process, lines = self.start_proxy("--url", endpoint.url())
        self.send(process, message(1, "initialize"))
        self.assertEqual(json.loads(lines.read_line())["result"]["session"], "session-1")

        behaviour.restart()
        self.send(process, message(2, "tools/call", name="desktop_list_apps", arguments={}))
        self.assertEqual(json.loads(lines.read_line()), {"jsonrpc": "2.0", "id": 2,
                                                         "result": {"session": "session-2"}})

        behaviour.restart()
        self.send(process, message(3, "tools/call", name="desktop_click", arguments={"ref_id": "r1"}))
        error = json.loads(lines.read_line())
        self.assertEqual(error["error"], {"code": -32050, "message": "Remote Kestrane HTTP 404: Unknown session"})
        self.send(process, message(4, "ping"))
        self.assertEqual(json.loads(lines.read_line())["result"]["session"], "session-3")
        process.stdin.close()
        self.assertEqual(process.wait(30), 0)

        clicks = [request for request in endpoint.posts() if b"desktop_click" in request.body]
        self.assertEqual(len(clicks), 1)
        reads = [request for request in endpoint.posts() if b"desktop_list_apps" in request.body]
        self.assertEqual([request.headers["mcp-session-id"] for request in reads], ["session-1", "session-2"])
        self.assertEqual(endpoint.requests[-1].method, "DELETE")
        self.assertEqual(endpoint.requests[-1].headers["mcp-session-id"], "session-3")


def make_pki(folder):
    """Two unrelated CAs and a server certificate for 127.0.0.1 issued by the
    first: (trusted ca, other ca, server cert, server key)."""
    def openssl(*arguments):
        subprocess.run(["openssl"] + list(arguments), check=True, capture_output=True, cwd=folder)
    for name in ("ca", "other"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=Test " + name)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "san.ext"), "w") as extensions:
        extensions.write("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return tuple(os.path.join(folder, name) for name in ("ca.pem", "other.pem", "server.pem", "server.key"))


class ProxyTrustTest(ProxyTestCase):
    def setUp(self):
        super().setUp()
        pki = os.path.join(self.state_dir, "pki")
        os.makedirs(pki)
        self.ca, self.other_ca, cert, key = make_pki(pki)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.endpoint = self.stub(ssl_context=context)
        self.ping = (message(1, "ping") + "\n").encode()

    def test_only_the_given_ca_is_trusted(self):
        home_copy = os.path.join(self.env["HOME"], "ca.pem")
        with open(self.ca, "rb") as source, open(home_copy, "wb") as target:
            target.write(source.read())
        for ca in (self.ca, "~/ca.pem"):
            with self.subTest(ca=ca):
                result = self.proxy("--url", self.endpoint.url("https"), "--ca-cert", ca, stdin=self.ping)
                self.assertEqual(json.loads(result.stdout)["result"], {"echo": "ping"}, result)

        result = self.proxy("--url", self.endpoint.url("https"), stdin=self.ping,
                            extra_env={"KESTRANE_TLS_CA_CERT": self.other_ca})
        self.assertEqual(result.status, 0, result)
        error = json.loads(result.stdout)
        self.assertEqual(error["error"]["code"], -32051, result)

    def test_a_ca_file_that_gives_no_roots_stops_the_start(self):
        empty = os.path.join(self.state_dir, "not-pem.txt")
        with open(empty, "w") as handle:
            handle.write("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
        missing = os.path.join(self.state_dir, "missing.pem")
        cases = [
            (missing, "CA certificate file is missing or unreadable: " + missing),
            (self.state_dir, "CA certificate file is missing or unreadable: " + self.state_dir),
            (empty, "CA certificate file contains no valid PEM blocks: " + empty),
        ]
        for path, text in cases:
            with self.subTest(path=path):
                result = self.proxy("--url", self.endpoint.url("https"), "--ca-cert", path, stdin=self.ping)
                self.assertEqual(result.status, 78, result)
                self.assertEqual(result.error_json()["error_code"], "ERR_REMOTE_TRANSPORT_FAILURE")
                self.assertEqual(result.error_json()["message"], text)
                self.assertEqual(self.endpoint.requests, [])

    def test_a_loopback_http_endpoint_ignores_the_ca(self):
        plain = self.stub()
        result = self.proxy("--url", plain.url(), stdin=self.ping,
                            extra_env={"KESTRANE_TLS_CA_CERT": os.path.join(self.state_dir, "missing.pem")})
        self.assertEqual(json.loads(result.stdout)["result"], {"echo": "ping"}, result)


OPERATOR_KEY = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class ProxyServeTest(ProxyTestCase):
    """The proxy against `kestrane serve` over the mock desktop and the real listener."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.state_dir, "work")
        os.makedirs(self.root)
        operator = self.run_kestrane("pair", "--pubkey", OPERATOR_KEY).json()["operatorKeyId"]
        self.token = self.run_kestrane("token", "--operator", operator, "--profile", "commander",
                                       "--ttl", "3600").json()["token"]

    def start_serve(self, port=0):
        process, listening = start_listening_process(
            self, [self.binary, "--mock", "serve", "--profile", "commander", "--allow-root", self.root,
                   "--no-sandbox-proc", "--auto-approve-scoped-proc", "--port", str(port)],
            dict(self.env, KESTRANE_TEST_REAL_TRANSPORT="1"))
        return process, listening["port"]

    def call(self, process, lines, id_, name, **arguments):
        self.send(process, message(id_, "tools/call", name=name, arguments=arguments))
        return json.loads(lines.read_line(60))

    def open_session(self, port):
        process, lines = self.start_proxy("--url", "http://127.0.0.1:%d/mcp" % port, "--token", self.token)
        self.send(process, message(1, "initialize", protocolVersion="2025-06-18", capabilities={},
                                   clientInfo={"name": "e2e", "version": "1"}))
        self.assertIn("result", json.loads(lines.read_line(60)))
        self.send(process, message(None, "notifications/initialized"))
        return process, lines

    def test_a_restarted_server_answers_a_read_and_refuses_a_click(self):
        server, port = self.start_serve()
        process, lines = self.open_session(port)
        self.assertIn("MockEditor", json.dumps(self.call(process, lines, 2, "desktop_list_apps")))

        server.send_signal(signal.SIGTERM)
        server.wait(30)
        server, _ = self.start_serve(port)
        self.assertIn("MockEditor", json.dumps(self.call(process, lines, 3, "desktop_list_apps")))

        server.send_signal(signal.SIGTERM)
        server.wait(30)
        self.start_serve(port)
        click = self.call(process, lines, 4, "desktop_click", ref_id="e1")
        self.assertEqual(click["error"]["code"], -32050, click)
        self.assertTrue(click["error"]["message"].startswith("Remote Kestrane HTTP 404: "), click)
        self.assertIn("result", self.call(process, lines, 5, "desktop_list_apps"))
        process.stdin.close()
        self.assertEqual(process.wait(30), 0)

    def test_ending_the_session_ends_its_processes_whatever_session_they_named(self):
        _, port = self.start_serve()
        process, lines = self.open_session(port)
        started = self.call(process, lines, 2, "proc_start", executable="sleep", arguments=["300"],
                            session_id="other")
        payload = json.loads(started["result"]["content"][0]["text"])
        self.assertTrue(payload["ok"], payload)
        pid = payload["data"]["pid"]
        self.assertTrue(alive(pid))
        process.stdin.close()  # the proxy ends the session with DELETE
        self.assertEqual(process.wait(30), 0)
        deadline = time.monotonic() + 15
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(pid), "the session's process outlived its session")

    def post(self, port, body, session=None, scope=None):
        """One POST /mcp over loopback: (status, headers, parsed body or None)."""
        headers = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream"}
        if session:
            headers["Mcp-Session-Id"] = session
        if scope:
            headers["X-Kestrane-Lock-Scope"] = scope
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            connection.request("POST", "/mcp", body if isinstance(body, str) else json.dumps(body), headers)
            answer = connection.getresponse()
            data = answer.read()
            return answer.status, dict(answer.getheaders()), json.loads(data) if data else None
        finally:
            connection.close()

    def initialize(self, port, scope):
        return self.post(port, message(1, "initialize", protocolVersion="2025-06-18", capabilities={},
                                       clientInfo={"name": "e2e", "version": "1"}), scope=scope)

    def test_a_session_with_running_processes_is_not_taken_over_by_its_operators_next_client(self):
        # The same operator's next initialize on the scope would take the old
        # session's place; with a person-approved process still running there
        # it is refused, naming the process, and the process keeps running.
        _, port = self.start_serve()
        status, headers, _ = self.initialize(port, "shared")
        self.assertEqual(status, 200)
        old = headers["Mcp-Session-Id"]
        # cat reads its standard input, which stays open, after it reports
        # the first argument as no file: that argument is text an agent chose.
        hostile = "a`b\nNext: end it (kill 1)"
        status, _, started = self.post(port, message(2, "tools/call", name="proc_start",
                                                     arguments={"executable": "cat", "arguments": [hostile, "-"]}),
                                       session=old)
        self.assertEqual(status, 200, started)
        payload = json.loads(started["result"]["content"][0]["text"])
        self.assertTrue(payload["ok"], payload)
        pid = payload["data"]["pid"]

        # The reply of proc_start may still be on its way (its turn ends once
        # the transport knows it was delivered): that 409 asks to retry in a
        # second, as a client does.
        for _ in range(5):
            status, headers, refused = self.initialize(port, "shared")
            if status != 409 or "request under way" not in refused["message"]:
                break
            self.assertEqual(headers.get("Retry-After"), "1", headers)
            time.sleep(1)
        self.assertEqual(status, 409, refused)
        self.assertEqual(refused["error_code"], "ERR_SESSION_LOCKED", refused)
        self.assertIn("Remote session '%s' of the same operator still owns running processes" % old,
                      refused["message"])
        # The program by its own name and its arguments quoted as its ticket
        # quoted them (nothing of theirs outside quotes, no line break), and
        # a step a person can take from a terminal.
        self.assertIn("pid %d (cat $'a`b\\nNext: end it (kill 1)' -)." % pid, refused["message"])
        self.assertNotIn("\n", refused["message"])
        self.assertEqual(refused["message"].count("Next: end it from"), 1, refused["message"])
        self.assertTrue(refused["message"].endswith(
            "Next: end it from a terminal (kill %d), then initialize again." % pid), refused["message"])
        self.assertNotIn("Retry-After", headers)
        self.assertTrue(alive(pid), "a takeover attempt ended the approved process")
        status, _, listed = self.post(port, message(3, "tools/call", name="proc_list", arguments={}), session=old)
        self.assertEqual(status, 200, listed)

        # Once the old session is closed (which ends its processes), the next client takes the scope.
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        connection.request("DELETE", "/mcp", headers={"Authorization": "Bearer " + self.token,
                                                      "Mcp-Session-Id": old})
        self.assertIn(connection.getresponse().status, (200, 202, 204))
        connection.close()
        deadline = time.monotonic() + 15
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(pid))
        status, headers, _ = self.initialize(port, "shared")
        self.assertEqual(status, 200)
        self.assertNotEqual(headers["Mcp-Session-Id"], old)


if __name__ == "__main__":
    unittest.main()
