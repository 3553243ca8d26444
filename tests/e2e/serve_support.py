"""Helpers of the tests that drive `kestrane serve` over loopback: start it
in the test's own TMPDIR and HOME, read the port it bound, and exchange raw
HTTP/1.1 requests with it. Every wait is bounded."""

import json
import os
import select
import socket
import subprocess
import time

OPERATOR_KEY = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="
# A bound on waits for what serve does: generous, reached only when a test
# fails, so a loaded two-core machine never trips it.
WAIT_SECONDS = 120


def start_serve(test, *arguments, extra_env=None):
    """Starts `kestrane serve <arguments>`; returns (process, printed object).
    The process is killed when the test ends."""
    environment = dict(test.env)
    environment.update(extra_env or {})
    process = subprocess.Popen([test.binary, "serve"] + list(arguments), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)

    def stop():
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=WAIT_SECONDS)
    test.addCleanup(stop)

    text = b""
    deadline = time.monotonic() + WAIT_SECONDS
    while not text.endswith(b"}\n"):
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([process.stdout], [], [], max(remaining, 0))
        if not ready:
            test.fail("serve printed nothing within %d s" % WAIT_SECONDS)
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            test.fail("serve ended: status %s, stderr %r" % (process.wait(timeout=WAIT_SECONDS),
                                                             process.stderr.read()))
        text += chunk
    return process, json.loads(text)


def pair_and_token(test, max_turns=200):
    """Pairs the test operator and returns a session token for it."""
    paired = test.run_kestrane("pair", "--pubkey", OPERATOR_KEY)
    test.assertEqual(paired.status, 0, paired)
    issued = test.run_kestrane("token", "--operator", paired.json()["operatorKeyId"], "--max-turns", str(max_turns))
    test.assertEqual(issued.status, 0, issued)
    return issued.json()["token"]


class Reply:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status_line = lines[0]
        parts = self.status_line.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            self.headers[name.lower()] = value

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return repr(self.raw[:2000])


def request_bytes(method, path, port, body=b"", headers=None):
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % port]
    for name, value in (headers or {}).items():
        lines.append("%s: %s" % (name, value))
    if body or method == "POST":
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def exchange(port, data, finish_sending=False, until=None):
    """Sends `data` and reads the reply until the listener closes, or, with
    `until`, until the bytes read so far satisfy it (an event stream stays
    open). A listener that stops reading early (an error reply) is fine."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as connection:
        try:
            connection.sendall(data)
            if finish_sending:
                connection.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        while until is None or not until(received):
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return Reply(received)


def one_event(received):
    head, sep, body = received.partition(b"\r\n\r\n")
    return bool(sep) and body.endswith(b"\n\n")
