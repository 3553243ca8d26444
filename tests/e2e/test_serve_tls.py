"""serve over TLS 1.3: a throwaway CA, an intermediate and a leaf for IP
127.0.0.1 are made with the openssl command line at test time; the listener
is configured with the PEM chain and key or with a PKCS#12 bundle, and is
checked with `openssl s_client` and an HTTPS client that trusts only the CA."""

import http.client
import json
import os
import ssl
import subprocess
import unittest

from e2e_support import KestraneTestCase
from serve_support import pair_and_token, start_serve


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


if __name__ == "__main__":
    unittest.main()
