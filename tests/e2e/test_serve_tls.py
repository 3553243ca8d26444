"""serve over TLS 1.3: a throwaway CA, an intermediate and a leaf for IP
127.0.0.1 are made with the openssl command line at test time; the listener
is configured with the PEM chain and key or with a PKCS#12 bundle, and is
checked with `openssl s_client` and an HTTPS client that trusts only the CA."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import resource
import shlex
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

from e2e_support import KestraneTestCase
from serve_support import OPERATOR_KEY, WAIT_SECONDS, pair_and_token, start_serve

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def openssl(*arguments, cwd):
    completed = subprocess.run(["openssl", *arguments], cwd=cwd, capture_output=True, timeout=60)
    if completed.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(arguments), completed.stderr.decode("utf-8", "replace")))


def make_pki(directory):
    """Root CA, intermediate CA, leaf for 127.0.0.1 signed by the
    intermediate, a key that matches nothing, and bundles of the leaf."""
    os.makedirs(directory, exist_ok=True)

    def write(name, text):
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)

    def new_key(name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name, cwd=directory)

    write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    write("leaf.ext", "basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                      "extendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n")
    for name in ("root.key", "intermediate.key", "leaf.key", "stray.key"):
        new_key(name)
    openssl("req", "-x509", "-key", "root.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Kestrane Test Root",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=directory)
    openssl("req", "-new", "-key", "intermediate.key", "-out", "intermediate.csr", "-subj",
            "/CN=Kestrane Test Intermediate", cwd=directory)
    openssl("x509", "-req", "-in", "intermediate.csr", "-CA", "ca.pem", "-CAkey", "root.key", "-set_serial", "2",
            "-days", "2", "-extfile", "ca.ext", "-out", "intermediate.pem", cwd=directory)
    openssl("req", "-new", "-key", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1", cwd=directory)
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "intermediate.pem", "-CAkey", "intermediate.key",
            "-set_serial", "3", "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem", cwd=directory)
    with open(os.path.join(directory, "leaf.pem")) as leaf, open(os.path.join(directory, "intermediate.pem")) as mid:
        write("chain.pem", leaf.read() + mid.read())
    openssl("pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key", "-certfile", "intermediate.pem",
            "-passout", "pass:bundle secret", "-out", "bundle.p12", cwd=directory)
    openssl("pkcs12", "-export", "-legacy", "-in", "leaf.pem", "-inkey", "leaf.key", "-certfile",
            "intermediate.pem", "-passout", "pass:legacy secret", "-out", "legacy.PFX", cwd=directory)
    return {name: os.path.join(directory, name) for name in os.listdir(directory)}


def post_mcp(connection, body, headers):
    """POSTs `body` to /mcp on `connection` and closes it: (status, the JSON
    answer or {}, the Mcp-Session-Id header)."""
    connection.request("POST", "/mcp", body=body, headers=headers)
    response = connection.getresponse()
    answer = json.loads(response.read() or b"{}")
    session = response.getheader("Mcp-Session-Id")
    connection.close()
    return response.status, answer, session


class ServeOverTLSTest(KestraneTestCase):
    def setUp(self):
        super().setUp()
        self.pki = make_pki(os.path.join(self.state_dir, "pki"))
        self.token = pair_and_token(self)

    def s_client(self, port, *options):
        return subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", self.pki["ca.pem"],
                               "-verify_return_error", *options], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60)

    def initialize(self, port):
        context = ssl.create_default_context(cafile=self.pki["ca.pem"])
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
        # As some client libraries do: their own newest revision in the header
        # and in the body; the server negotiates from the body.
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "tls-test", "version": "1"}}})
        connection.request("POST", "/mcp", body=body, headers={
            "Authorization": "Bearer " + self.token, "Content-Type": "application/json",
            "Accept": "application/json, text/event-stream", "MCP-Protocol-Version": "2025-11-25"})
        version = connection.sock.version()
        response = connection.getresponse()
        answer = response.read()
        connection.close()
        return response, answer, version

    def test_each_kind_of_material_serves_tls13_only_with_its_chain(self):
        cases = (
            ("PEM chain and key", ["--tls-cert", self.pki["chain.pem"], "--tls-key", self.pki["leaf.key"]], {}),
            ("PKCS#12 bundle", ["--tls-cert", self.pki["bundle.p12"]], {"KESTRANE_TLS_PASSPHRASE": "bundle secret"}),
            ("legacy PKCS#12 bundle", ["--tls-cert", self.pki["legacy.PFX"]],
             {"KESTRANE_TLS_PASSPHRASE": "legacy secret"}),
        )
        for name, options, extra_env in cases:
            with self.subTest(name):
                # One live session holds the desktop lock: each server ends
                # before the next starts.
                process, document = start_serve(self, "--port", "0", *options, extra_env=extra_env)
                port = document["port"]
                try:
                    self.assertEqual(document["status"], "listening")
                    self.assertNotEqual(port, 0)

                    old = self.s_client(port, "-tls1_2")
                    self.assertNotEqual(old.returncode, 0, old.stdout.decode("utf-8", "replace"))

                    modern = self.s_client(port, "-tls1_3", "-showcerts")
                    text = modern.stdout.decode("utf-8", "replace")
                    self.assertEqual(modern.returncode, 0, text + modern.stderr.decode("utf-8", "replace"))
                    self.assertIn("TLSv1.3", text)
                    self.assertIn("Verify return code: 0 (ok)", text)
                    self.assertEqual(text.count("-----BEGIN CERTIFICATE-----"), 2, text)
                    self.assertRegex(text, r"0 s:\s*CN ?= ?127\.0\.0\.1")
                    self.assertRegex(text, r"1 s:\s*CN ?= ?Kestrane Test Intermediate")

                    response, answer, version = self.initialize(port)
                    self.assertEqual(response.status, 200, answer)
                    self.assertEqual(version, "TLSv1.3")
                    self.assertTrue(response.getheader("Mcp-Session-Id"))
                    self.assertEqual(json.loads(answer)["result"]["serverInfo"]["name"], "orvanto-kestrane")
                    self.assertEqual(json.loads(answer)["result"]["protocolVersion"], "2025-06-18")
                finally:
                    process.kill()
                    process.wait()

    def test_a_key_of_another_certificate_stops_serve_with_exit_78(self):
        cases = (
            (["--tls-cert", self.pki["chain.pem"], "--tls-key", self.pki["stray.key"]],
             "Failed to pair --tls-cert and --tls-key into a valid TLS 1.3 server identity (verify key matches "
             "certificate)."),
            (["--tls-cert", self.pki["chain.pem"]], "PEM TLS certificate requires --tls-key <private-key.pem>."),
            (["--tls-cert", os.path.join(self.state_dir, "none.pem"), "--tls-key", self.pki["leaf.key"]],
             "TLS certificate file is missing or unreadable: " + os.path.join(self.state_dir, "none.pem")),
        )
        for options, message in cases:
            with self.subTest(message):
                result = self.run_kestrane("serve", "--port", "0", *options)
                self.assertEqual(result.status, 78, result)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.error_json(), {"ok": False, "error_code": "ERR_REMOTE_TRANSPORT_FAILURE",
                                                       "message": message})


def readme_tls_commands():
    """The commands of the README's "Serving over TLS" section, each split
    into its words: {"openssl": [...], "serve": [...], "proxy": [...]}."""
    with open(README) as readme:
        text = readme.read()
    section = text[text.index("## Serving over TLS"):]
    section = section[:section.index("\n## ", 1)]
    commands = {}
    for line in section.splitlines():
        if line.startswith("    openssl req "):
            commands["openssl"] = shlex.split(line)
        elif line.startswith("    kestrane serve "):
            commands["serve"] = shlex.split(line)[2:]
        elif line.startswith("    kestrane proxy "):
            commands["proxy"] = shlex.split(line)[2:]
    return commands


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ReadmeTLSExampleTest(KestraneTestCase):
    """The README's TLS example run as written: its certificate command, its
    serve bound to every interface with the named host allowed, and the same
    with localhost and the default host, which its proxy command reaches.
    Only the port differs (a free one), and the client connects to loopback."""

    def setUp(self):
        super().setUp()
        self.token = pair_and_token(self)
        self.commands = readme_tls_commands()
        self.assertEqual(sorted(self.commands), ["openssl", "proxy", "serve"], self.commands)
        self.scratch = os.path.join(self.state_dir, "readme")
        os.makedirs(self.scratch)

    def as_written(self, words, name, port):
        """`words` for the host `name` (the README's is mac.example) and `port`."""
        out = []
        for word in words:
            word = word.replace("mac.example", name).replace("8765", str(port))
            # Files the commands make and read live in the scratch folder.
            if word.endswith((".crt", ".key")) and not word.startswith("-"):
                word = os.path.join(self.scratch, word)
            out.append(word)
        return out

    def make_certificate(self, name):
        made = subprocess.run(self.as_written(self.commands["openssl"], name, 0), cwd=self.scratch,
                              capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        return os.path.join(self.scratch, name + ".crt")

    def post_initialize(self, port, name, certificate, host_header):
        context = ssl.create_default_context(cafile=certificate)
        # The certificate is checked for `name`, as a client that dialled it
        # would; the connection goes to loopback whatever the name resolves to.
        connection = http.client.HTTPSConnection(name, port, context=context, timeout=WAIT_SECONDS)
        connection._create_connection = lambda _address, *rest, **named: socket.create_connection(
            ("127.0.0.1", port), *rest, **named)
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "readme", "version": "1"}}})
        connection.putrequest("POST", "/mcp", skip_host=True)
        for header, value in (("Host", host_header), ("Authorization", "Bearer " + self.token),
                              ("Content-Type", "application/json"), ("Content-Length", str(len(body))),
                              ("Accept", "application/json, text/event-stream")):
            connection.putheader(header, value)
        connection.endheaders(body.encode())
        response = connection.getresponse()
        answer = response.read()
        connection.close()
        return response.status, json.loads(answer)

    def start_as_written(self, name, drop_host=False):
        """serve as the README writes it for `name` on a free port (another
        one when something took the port first); answers the port."""
        for _ in range(5):
            port = free_port()
            arguments = self.as_written(self.commands["serve"], name, port)
            if drop_host:
                at = arguments.index("--host")
                del arguments[at:at + 2]
            try:
                _, listening = start_serve(self, *arguments)
            except self.failureException:
                continue  # the port was taken between the probe and serve
            self.assertEqual(listening["port"], port)
            return port, arguments
        self.fail("serve found no free port")

    def test_a_serve_bound_to_every_interface_answers_the_named_host(self):
        certificate = self.make_certificate("mac.example")
        port, arguments = self.start_as_written("mac.example")
        self.assertIn("0.0.0.0", arguments)

        status, answer = self.post_initialize(port, "mac.example", certificate, "mac.example:%d" % port)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["result"]["serverInfo"]["name"], "orvanto-kestrane")
        # A name it was not told of is refused, and the refusal names the flag.
        status, answer = self.post_initialize(port, "mac.example", certificate, "other.example:%d" % port)
        self.assertEqual(status, 403, answer)
        self.assertEqual(answer["error_code"], "ERR_HOST_REBIND_BLOCKED")
        self.assertTrue(answer["message"].startswith("Request Host header does not match permitted listener host "
                                                     "allowlist. Next: "), answer)
        self.assertIn("--allow-host <host:port>", answer["message"])

    def test_localhost_on_the_default_host_through_the_readme_proxy(self):
        certificate = self.make_certificate("localhost")
        port, _ = self.start_as_written("localhost", drop_host=True)

        status, answer = self.post_initialize(port, "localhost", certificate, "localhost:%d" % port)
        self.assertEqual(status, 200, answer)
        proxy = [word.replace("zvt_sess_...", self.token)
                 for word in self.as_written(self.commands["proxy"], "localhost", port)]
        self.assertIn(certificate, proxy)
        line = json.dumps({"jsonrpc": "2.0", "id": 7, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "proxy", "version": "1"}}})
        relayed = self.run_kestrane("proxy", *proxy, stdin=(line + "\n").encode())
        self.assertEqual(relayed.status, 0, relayed)
        self.assertEqual(json.loads(relayed.stdout.splitlines()[0])["id"], 7, relayed)



def client_hello(context):
    """A client (over memory, not a socket) and the ClientHello it sends."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return client, incoming, outgoing, outgoing.read()


class HalfHandshakeFloodTest(KestraneTestCase):
    """A token holder over a slow link: its ClientHello answered, its
    Finished not yet sent, while strangers from more loopback addresses than
    the listener has slots each send half a ClientHello, faster than their
    grace runs out. The holder's handshake is further along than any of
    theirs: its connection stays and its call is answered."""

    def test_a_holder_mid_handshake_outlasts_half_handshakes_from_many_addresses(self):
        pki = make_pki(os.path.join(self.state_dir, "pki"))
        token = pair_and_token(self)
        _, listening = start_serve(self, "--port", "0", "--tls-cert", pki["chain.pem"], "--tls-key", pki["leaf.key"])
        port = listening["port"]
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

        # The holder's ClientHello goes out and the server's whole flight
        # comes back; its Finished waits, as over a long round trip.
        holder = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.addCleanup(holder.close)
        client, incoming, outgoing, hello = client_hello(ssl.create_default_context(cafile=pki["ca.pem"]))
        holder.sendall(hello)
        while True:
            chunk = holder.recv(65536)
            self.assertTrue(chunk, "the listener closed the holder's connection during its handshake")
            incoming.write(chunk)
            try:
                client.do_handshake()
                break
            except ssl.SSLWantReadError:
                continue
        finished = outgoing.read()

        # Half a ClientHello from each of 1,200 addresses, more than the
        # listener's 512 slots, each held until the listener closes it.
        stranger_hello = client_hello(ssl._create_unverified_context())[3]
        half = stranger_hello[:len(stranger_hello) // 2]
        strangers = []
        self.addCleanup(lambda: [connection.close() for connection in strangers])
        for number in range(1200):
            connection = socket.socket()
            connection.settimeout(WAIT_SECONDS)
            connection.bind(("127.3.%d.%d" % (number // 250, number % 250 + 1), 0))
            connection.connect(("127.0.0.1", port))
            connection.sendall(half)
            strangers.append(connection)
        # The last of them was accepted and read: a marker from one more
        # address, answered, comes after them.
        marker = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS, source_address=("127.4.0.1", 0))
        strangers.append(marker)
        marker_client, marker_in, marker_out, marker_hello = client_hello(ssl._create_unverified_context())
        marker.sendall(marker_hello)
        self.assertTrue(marker.recv(65536), "the marker got no server flight")
        shed = 0
        for connection in strangers[:-1]:
            try:
                connection.setblocking(False)
                shed += connection.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                shed += 1
        self.assertGreater(shed, 600, "the strangers did not turn the listener's slots over")

        # The holder finishes its handshake and makes its call.
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "slow", "version": "1"}}})
        client.write(("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                      "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                      "Content-Length: %d\r\n\r\n%s" % (port, token, len(body), body)).encode())
        holder.sendall(finished + outgoing.read())
        received = b""
        while True:
            try:
                chunk = holder.recv(65536)
            except ConnectionResetError:
                self.fail("the listener reset the holder's connection")
            if not chunk:
                break
            incoming.write(chunk)
            while True:
                try:
                    data = client.read(65536)
                except (ssl.SSLWantReadError, ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    break
                if not data:  # the server's close_notify
                    break
                received += data
        self.assertTrue(received.startswith(b"HTTP/1.1 200 "), received[:300])
        self.assertIn(b'"serverInfo"', received)


OTHER_OPERATOR_KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
LATCH = ('{"coordinatorId":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","latchId":"1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b",'
         '"ownerPID":4242,"record":{"interrupted_at":1700000000.25,"operator_key_id":"op_e64f81b24130",'
         '"outcome":"unknown","session_id":"4b0c2a7e-5f1d-4e8a-9c3b-2d6f8a1e0b7c",'
         '"ticket_id":"76C5408D-D9BF-4D80-8F3B-E40272836753","tool":"desktop_click"},"status":"paused"}')


class TrustFileChangesTest(KestraneTestCase):
    """Each change to a trust file, made by another process while serve runs,
    is seen by the very next request, over plain HTTP and over TLS."""

    def setUp(self):
        super().setUp()
        self.pki = make_pki(os.path.join(self.state_dir, "pki"))

    def remote(self, *names):
        return os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), *names)

    def replace(self, path, data):
        """As the stores write: a new file renamed over the old one."""
        temporary = path + ".tmp-test"
        with open(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(data)
        os.rename(temporary, path)

    def with_other_key(self, path):
        """The operators file with another key in place of the paired one
        (the file writes "/" as "\\/")."""
        with open(path, "rb") as f:
            data = f.read()
        paired = OPERATOR_KEY.replace("/", "\\/").encode()
        self.assertIn(paired, data)
        return data.replace(paired, OTHER_OPERATOR_KEY.replace("/", "\\/").encode())

    def rewrite_in_place(self, path, transform):
        """Rewrites the file in place to the same size and puts its times back."""
        before = os.stat(path)
        with open(path, "rb") as f:
            data = transform(f.read())
        with open(path, "r+b") as f:
            f.write(data)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

    def call(self, port, tls, token, session, number):
        body = json.dumps({"jsonrpc": "2.0", "id": number, "method": "ping"})
        headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream"}
        if session:
            headers["Mcp-Session-Id"] = session
        if tls:
            context = ssl.create_default_context(cafile=self.pki["ca.pem"])
            connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=WAIT_SECONDS)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
        if session is None:
            body = json.dumps({"jsonrpc": "2.0", "id": number, "method": "initialize", "params": {
                "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
        return post_mcp(connection, body, headers)

    def test_each_change_is_seen_by_the_next_request(self):
        operators = self.remote("remote", "paired_operators.json")
        cases = (
            ("an operator revoked by pair --revoke",
             lambda: self.assertEqual(self.run_kestrane("pair", "--revoke", self.operator).status, 0),
             401, "ERR_AUTH_TOKEN_INVALID"),
            ("the token secret rotated",
             lambda: self.replace(self.remote("remote", "token_secret.key"), os.urandom(32)),
             401, "ERR_AUTH_TOKEN_INVALID"),
            ("the pause latch set",
             lambda: self.replace(self.remote("remote-pause-latch.json"), LATCH.encode()),
             None, "ERR_SESSION_PAUSED_ON_DISCONNECT"),
            ("the operators file replaced by rename with another key",
             lambda: self.replace(operators, self.with_other_key(operators)), 401, "ERR_AUTH_TOKEN_INVALID"),
            ("the operators file changed in place, same size, times put back",
             lambda: self.rewrite_in_place(operators, lambda data: data.replace(b'"op_', b'"oq_')),
             401, "ERR_AUTH_TOKEN_INVALID"),
        )
        # The same changes written into a copy that took the place of the
        # runtime folder, or of the folder above it, while serve runs.
        own, runtime, above = self.remote("remote"), self.remote(), self.state_dir
        names = {own: "remote", runtime: "runtime", above: "TMPDIR"}
        moved = (
            (own, "exchange", 0),
            (runtime, "aside", 0), (runtime, "exchange", 1), (runtime, "aside", 2),
            (above, "aside", 0), (above, "exchange", 2), (above, "aside", 1),
        )
        cases += tuple(
            ("%s, after the %s folder was %s" % (cases[change][0], names[folder],
                                                  "moved aside for a copy" if how == "aside" else "swapped for a copy"),
             (lambda folder, how, change: lambda: (self.replace_folder_with_copy(folder, how), change()))(
                 folder, how, cases[change][1]),
             cases[change][2], cases[change][3])
            for folder, how, change in moved)
        for tls in (False, True):
            for name, change, status, code in cases:
                with self.subTest(name, tls=tls):
                    for path in (operators, self.remote("remote-pause-latch.json")):
                        if os.path.exists(path):
                            os.unlink(path)
                    paired = self.run_kestrane("pair", "--pubkey", OPERATOR_KEY)
                    self.assertEqual(paired.status, 0, paired)
                    self.operator = paired.json()["operatorKeyId"]
                    token = self.run_kestrane("token", "--operator", self.operator).json()["token"]
                    options = ["--tls-cert", self.pki["chain.pem"], "--tls-key", self.pki["leaf.key"]] if tls else []
                    process, listening = start_serve(self, "--port", "0", *options)
                    port = listening["port"]
                    try:
                        status_now, answer, session = self.call(port, tls, token, None, 1)
                        self.assertEqual(status_now, 200, answer)
                        for number in (2, 3):
                            status_now, answer, _ = self.call(port, tls, token, session, number)
                            self.assertEqual(status_now, 200, answer)
                        change()
                        status_now, answer, _ = self.call(port, tls, token, session, 4)
                        if status is not None:
                            self.assertEqual(status_now, status, answer)
                        self.assertEqual(answer.get("error_code"), code, answer)
                    finally:
                        process.kill()
                        process.wait()


HOLD_LOCK = """
import fcntl, os, sys
descriptor = os.open(sys.argv[1], os.O_RDWR)
fcntl.flock(descriptor, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


class TrustLockHeldElsewhereTest(KestraneTestCase):
    """Another process of the user holds the trust files' lock: requests that
    need it wait on the pool, and nothing else waits with them."""

    def call(self, port, headers, body):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_SECONDS)
        headers = dict(headers, **{"Content-Type": "application/json",
                                   "Accept": "application/json, text/event-stream"})
        return post_mcp(connection, json.dumps(body), headers)

    def test_strangers_are_refused_at_once_while_the_holders_ping_waits_for_the_lock(self):
        # Forged tokens among them: their signature is checked without the lock.
        token = pair_and_token(self)
        _, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        holder = {"Authorization": "Bearer " + token}
        status, answer, session = self.call(port, holder, {
            "jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
        self.assertEqual(status, 200, answer)
        holder["Mcp-Session-Id"] = session
        self.assertEqual(self.call(port, holder, {"jsonrpc": "2.0", "id": 2, "method": "ping"})[0], 200)

        remote = os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid(), "remote")
        locker = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, os.path.join(remote, ".remote.lock")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(locker.stdout.close)
        self.addCleanup(locker.wait, WAIT_SECONDS)
        self.addCleanup(locker.stdin.close)
        self.assertEqual(locker.stdout.readline(), b"held\n")
        # The operators file rewritten with the same bytes: the holder's token
        # check has to read it again, under the lock.
        operators = os.path.join(remote, "paired_operators.json")
        with open(operators, "rb") as f:
            data = f.read()
        with open(operators, "r+b") as f:
            f.write(data)

        answered = {}
        waiting = threading.Thread(target=lambda: answered.update(
            ping=self.call(port, holder, {"jsonrpc": "2.0", "id": 3, "method": "ping"})))
        waiting.start()
        # Well-formed tokens whose signature this device never made: the
        # holder's with one signature character changed, its claims under
        # its old signature, and one signed with another secret.
        payload, signature = token[len("zvt_sess_"):].split(".")
        changed = signature[:5] + ("B" if signature[5] == "A" else "A") + signature[6:]
        claims = payload[:30] + ("B" if payload[30] == "A" else "A") + payload[31:]
        other = base64.urlsafe_b64encode(hmac.new(os.urandom(32), b"zvt_sess_v1." + payload.encode(),
                                                  hashlib.sha256).digest()).rstrip(b"=").decode()
        forged = ["zvt_sess_%s.%s" % (payload, changed), "zvt_sess_%s.%s" % (claims, signature),
                  "zvt_sess_%s.%s" % (payload, other)]
        for headers in ([{}, {"Authorization": "Bearer nope"}, {"Authorization": "Bearer zvt_sess_x.y"}] +
                        [{"Authorization": "Bearer " + text} for text in forged]):
            with self.subTest(headers=headers):
                started = time.monotonic()
                status, answer, _ = self.call(port, headers, {"jsonrpc": "2.0", "id": 4, "method": "ping"})
                self.assertLess(time.monotonic() - started, 1.0)
                self.assertEqual(status, 401, answer)
                self.assertEqual(answer["error_code"], "ERR_AUTH_TOKEN_INVALID", answer)
                # Refused while the lock is still held and the holder's ping waits for it.
                self.assertIsNone(locker.poll())
                self.assertTrue(waiting.is_alive())
        locker.stdin.close()
        self.assertEqual(locker.wait(WAIT_SECONDS), 0)
        waiting.join(WAIT_SECONDS)
        status, answer, _ = answered["ping"]
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["id"], 3, answer)


if __name__ == "__main__":
    unittest.main()
