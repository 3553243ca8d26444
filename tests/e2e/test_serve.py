"""kestrane serve: the Streamable HTTP endpoint driven over loopback with raw
HTTP/1.1, each test in its own TMPDIR and HOME."""

import json
import os
import resource
import socket
import threading
import unittest

from e2e_support import KestraneTestCase
from serve_support import WAIT_SECONDS, Reply, exchange, one_event, pair_and_token, request_bytes, start_serve

INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "e2e", "version": "1"}}}


class ServeTest(KestraneTestCase):
    def post(self, port, message, token=None, session=None, accept=None, finish_sending=False, until=None,
             headers=None):
        extra = dict(headers or {})
        if token:
            extra["Authorization"] = "Bearer " + token
        if session:
            extra["Mcp-Session-Id"] = session
        if accept:
            extra["Accept"] = accept
        body = json.dumps(message).encode()
        return exchange(port, request_bytes("POST", "/mcp", port, body, extra), finish_sending, until)

    def runtime_dir(self):
        return os.path.join(self.state_dir, "orvanto-kestrane-%d" % os.getuid())

    def test_dry_runs_and_refusals(self):
        result = self.run_kestrane("serve", "--dry-run")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.json(), {"ok": True, "mode": "serve_dry_run", "host": "127.0.0.1", "port": 8765,
                                         "profile": "accessibility", "interactionMode": "background",
                                         "isLoopbackBind": True})
        self.assertEqual(self.run_kestrane("serve", "--port", "70000", "--dry-run").json()["port"], 8765)
        self.assertEqual(self.run_kestrane("serve", "--host", "--dry-run").json()["host"], "127.0.0.1")
        self.assertEqual(sorted(os.listdir(self.state_dir)), ["home"])

        refused = self.run_kestrane("serve", "--host", "0.0.0.0", "--dry-run")
        self.assertEqual(refused.status, 78, refused)
        self.assertEqual(refused.error_json()["error_code"], "ERR_PLAINTEXT_NON_LOOPBACK")
        self.assertFalse(os.path.exists(os.path.join(self.runtime_dir(), "remote")))
        commander = self.run_kestrane("serve", "--profile", "Commander")
        self.assertEqual(commander.status, 2, commander)
        self.assertEqual(commander.error_json()["error_code"], "INVALID_ARGUMENTS")

    def test_a_session_over_the_real_listener(self):
        token = pair_and_token(self)
        _, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        self.assertNotEqual(port, 0)
        self.assertEqual(listening["status"], "listening")

        opened = self.post(port, INITIALIZE, token)
        self.assertEqual(opened.status, 200, opened)
        self.assertEqual(opened.headers.get("connection"), "close")
        session = opened.headers["mcp-session-id"]
        self.assertEqual(opened.json()["id"], 1)

        notified = self.post(port, {"jsonrpc": "2.0", "method": "notifications/initialized"}, token, session)
        self.assertEqual(notified.status, 202, notified)
        self.assertEqual(notified.headers.get("mcp-session-id"), session)
        self.assertEqual(notified.body, b"")

        listed = self.post(port, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}, token, session)
        self.assertEqual(len(listed.json()["result"]["tools"]), 17, listed)

        anonymous = self.post(port, {"jsonrpc": "2.0", "id": "who", "method": "tools/list"}, None, session)
        self.assertEqual(anonymous.status, 401, anonymous)
        self.assertEqual(anonymous.json()["id"], "who")

        deleted = exchange(port, request_bytes("DELETE", "/mcp", port, headers={
            "Authorization": "Bearer " + token, "Mcp-Session-Id": session}))
        self.assertEqual(deleted.status, 204, deleted)
        after = self.post(port, {"jsonrpc": "2.0", "id": 3, "method": "ping"}, token, session)
        self.assertEqual(after.status, 404, after)

        # A client that names its own newest revision in the header of its
        # initialize (and negotiates in the body) is answered with the
        # revision this server speaks; later requests must use that one.
        newest = {"MCP-Protocol-Version": "2025-11-25"}
        newer = dict(INITIALIZE, params=dict(INITIALIZE["params"], protocolVersion="2025-11-25"))
        negotiated = self.post(port, newer, token, headers=newest)
        self.assertEqual(negotiated.status, 200, negotiated)
        self.assertEqual(negotiated.json()["result"]["protocolVersion"], "2025-06-18")
        third = negotiated.headers["mcp-session-id"]
        stale = self.post(port, {"jsonrpc": "2.0", "id": 3, "method": "ping"}, token, third, headers=newest)
        self.assertEqual(stale.status, 400, stale)
        pinged = self.post(port, {"jsonrpc": "2.0", "id": 3, "method": "ping"}, token, third,
                           headers={"MCP-Protocol-Version": "2025-06-18"})
        self.assertEqual(pinged.status, 200, pinged)
        deleted = exchange(port, request_bytes("DELETE", "/mcp", port, headers={
            "Authorization": "Bearer " + token, "Mcp-Session-Id": third}))
        self.assertEqual(deleted.status, 204, deleted)

        # Event streams from initialize on: one event per answer, ids 1, 2, ...
        streamed = self.post(port, INITIALIZE, token, accept="text/event-stream", until=one_event)
        self.assertEqual(streamed.status, 200, streamed)
        self.assertTrue(streamed.body.startswith(b"id: 1\nevent: message\ndata: "), streamed)
        second = streamed.headers["mcp-session-id"]
        pinged = self.post(port, {"jsonrpc": "2.0", "id": 4, "method": "ping"}, token, second,
                           accept="text/event-stream", until=one_event)
        self.assertTrue(pinged.body.startswith(b"id: 2\n"), pinged)

        again = self.run_kestrane("serve", "--port", str(port))
        self.assertEqual(again.status, 74, again)
        self.assertTrue(again.error_json()["message"].startswith("Listener failed: "), again)

    def test_strangers_cannot_shut_the_token_holder_out(self):
        token = pair_and_token(self)
        _, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        self.allow_many_descriptors()

        # Another local process: more token-less requests than the rate window
        # holds, then more idle connections than the listener keeps.
        statuses = set()
        for number in range(320):
            statuses.add(self.post(port, {"jsonrpc": "2.0", "id": number, "method": "ping"}).status)
        self.assertLessEqual(statuses, {401, 429})
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        for _ in range(600):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS))

        opened = self.post(port, INITIALIZE, token)
        self.assertEqual(opened.status, 200, opened)
        session = opened.headers["mcp-session-id"]
        listed = self.post(port, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}, token, session)
        self.assertEqual(listed.status, 200, listed)

        # GET without Last-Event-ID opens no listening stream; with one it
        # replays what came after and ends.
        def get(last_event_id=None):
            headers = {"Authorization": "Bearer " + token, "Mcp-Session-Id": session}
            if last_event_id is not None:
                headers["Last-Event-ID"] = last_event_id
            return exchange(port, request_bytes("GET", "/mcp", port, headers=headers))
        self.assertEqual(get().status, 405)
        replayed = get("1")
        self.assertEqual(replayed.status, 200, replayed)
        self.assertTrue(replayed.body.startswith(b"id: 2\nevent: message\ndata: "), replayed)

    def allow_many_descriptors(self):
        """Raises this process's descriptor limit to 2048 (within the hard
        limit) for the test: its strangers hold hundreds of connections."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 2048), hard), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def hold_through(self, port, token, session, strangers, most_calls):
        """Runs each of `strangers` in its own thread while the holder calls
        (at least 5 and at most `most_calls` times, until they are done), each
        call answered 200; then waits for them."""
        threads = [threading.Thread(target=target) for target in strangers]
        for thread in threads:
            thread.start()
        calls = 0
        while calls < most_calls and (calls < 5 or any(thread.is_alive() for thread in threads)):
            calls += 1
            method = "ping" if calls % 2 else "tools/list"
            answered = self.post(port, {"jsonrpc": "2.0", "id": 100 + calls, "method": method}, token, session)
            self.assertEqual(answered.status, 200, (calls, answered))
        for thread in threads:
            thread.join(WAIT_SECONDS)

    def test_the_token_holder_is_answered_during_a_strangers_flood(self):
        token = pair_and_token(self)
        _, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        session = self.post(port, INITIALIZE, token).headers["mcp-session-id"]
        self.allow_many_descriptors()

        # 600 attempts while the holder calls: idle connections that never
        # send, and token-less requests, from two threads.
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        stranger_statuses = []

        def idle():
            for _ in range(300):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS))

        def tokenless():
            for number in range(300):
                stranger_statuses.append(self.post(port, {"jsonrpc": "2.0", "id": number, "method": "ping"}).status)

        self.hold_through(port, token, session, [idle, tokenless], most_calls=100)
        self.assertEqual(len(stranger_statuses), 300)
        self.assertLessEqual(set(stranger_statuses), {401, 429})

    def churn_while_the_holder_calls(self, sources, held_per_source, calls):
        """Another local process: four threads share `sources` (loopback
        addresses), each opening connections as fast as it can and sending
        one byte on each, keeping every one the listener keeps (at most
        `held_per_source` per address): every slot they hold is in its first
        2 s. The holder makes `calls` calls meanwhile, each answered 200."""
        token = pair_and_token(self)
        _, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        session = self.post(port, INITIALIZE, token).headers["mcp-session-id"]
        self.allow_many_descriptors()
        stop = threading.Event()

        def closed_by_listener(connection):
            try:
                return connection.recv(1, socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                return False
            except OSError:
                return True

        def churn(mine):
            held = {source: [] for source in mine}
            try:
                for _ in range(max(1, 40000 // len(mine))):
                    if stop.is_set():
                        break
                    opened = False
                    for source in mine:
                        if stop.is_set():
                            break
                        live = [connection for connection in held[source] if not closed_by_listener(connection)]
                        for connection in held[source]:
                            if connection not in live:
                                connection.close()
                        held[source] = live
                        if len(live) >= held_per_source:
                            continue
                        try:
                            connection = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS,
                                                                  source_address=(source, 0))
                            connection.sendall(b"P")
                            connection.setblocking(False)
                        except OSError:
                            continue
                        live.append(connection)
                        opened = True
                    if not opened:
                        stop.wait(0.001)
            finally:
                for connections in held.values():
                    for connection in connections:
                        connection.close()

        threads = [threading.Thread(target=churn, args=(sources[part::4],)) for part in range(4)]
        self.addCleanup(stop.set)
        for thread in threads:
            thread.start()
        try:
            for number in range(calls):
                method = "ping" if number % 2 else "tools/list"
                answered = self.post(port, {"jsonrpc": "2.0", "id": 100 + number, "method": method}, token, session)
                self.assertEqual(answered.status, 200, (number, answered))
        finally:
            stop.set()
            for thread in threads:
                thread.join(WAIT_SECONDS)

    def test_the_holder_is_answered_through_a_one_byte_churn_from_four_addresses(self):
        # Each address under its own cap of 256, together past the 512 in all.
        self.churn_while_the_holder_calls(["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"], 200, 40)

    def test_the_holder_is_answered_through_a_one_byte_churn_from_a_thousand_addresses(self):
        # One connection from each: no address holds more than another.
        sources = ["127.1.%d.%d" % (number // 250, number % 250 + 1) for number in range(1000)]
        self.churn_while_the_holder_calls(sources, 1, 40)

    def test_a_slow_holder_outlasts_a_churn_from_many_loopback_addresses(self):
        token = pair_and_token(self)
        _, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        self.allow_many_descriptors()

        # The holder connects and sends its request only after the churn, as a
        # client over a slow link would: its connection is the oldest by far.
        holder = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.addCleanup(holder.close)
        # Another local process: 1200 connections (more than the listener's
        # 512) from twelve loopback addresses, each well under its own cap.
        held = []
        self.addCleanup(lambda: [connection.close() for connection in held])
        for number in range(1200):
            source = "127.0.0.%d" % (2 + number % 12)
            held.append(socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS,
                                                 source_address=(source, 0)))
        # Connections are accepted in order: once this one is answered, the
        # churn before it has been let in.
        marker = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS, source_address=("127.0.0.2", 0))
        held.append(marker)
        marker.sendall(request_bytes("POST", "/mcp", port, json.dumps({"jsonrpc": "2.0", "id": 0,
                                                                       "method": "ping"}).encode()))
        self.assertEqual(Reply(marker.recv(65536)).status, 401)

        holder.sendall(request_bytes("POST", "/mcp", port, json.dumps(INITIALIZE).encode(),
                                     {"Authorization": "Bearer " + token}))
        received = b""
        while True:
            chunk = holder.recv(65536)
            if not chunk:
                break
            received += chunk
        opened = Reply(received)
        self.assertEqual(opened.status, 200, opened)
        self.assertEqual(opened.json()["id"], 1)

    def test_a_strangers_large_bodies_leave_serve_small_and_the_holder_answered(self):
        token = pair_and_token(self)
        process, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        session = self.post(port, INITIALIZE, token).headers["mcp-session-id"]

        def resident_kib(field):
            with open("/proc/%d/status" % process.pid) as status:
                for line in status:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
            self.fail("no %s for serve" % field)

        before = resident_kib("VmRSS")
        with open("/proc/%d/clear_refs" % process.pid, "w") as refs:
            refs.write("5")  # the peak (VmHWM) starts again from the current size

        # 64 token-less connections at a time, each sending a 1 MiB body of
        # `[{},{},...]` (a JSON tree many times its size) twice: 128 MiB in
        # all, 64 MiB at once.
        body = ("[" + ",".join(["{}"] * 349525) + "]").encode()
        head = request_bytes("POST", "/mcp", port, b"", {"Content-Type": "application/json"})
        head = head.replace(b"Content-Length: 0", b"Content-Length: %d" % len(body))
        statuses = []

        def stranger():
            for _ in range(2):
                statuses.append(exchange(port, head + body).status or "no reply")

        self.hold_through(port, token, session, [stranger] * 64, most_calls=20)
        self.assertEqual(len(statuses), 128)
        self.assertLessEqual(set(statuses), {401, 429})
        # The bound: the flood raises serve's peak resident size by at most
        # 8 MiB (its bodies are refused from their heads, never buffered;
        # buffering them takes twice that, parsing them gigabytes). Under
        # AddressSanitizer, whose quarantine keeps every freed block for a
        # while, 48 MiB (buffering them takes hundreds).
        with open("/proc/%d/maps" % process.pid) as maps:
            sanitized = "libasan" in maps.read()
        bound = (48 if sanitized else 8) * 1024
        grown = resident_kib("VmHWM") - before
        self.assertLessEqual(grown, bound, "serve grew by %d KiB" % grown)

    def test_a_burst_of_the_holders_large_bodies_leaves_serve_small(self):
        token = pair_and_token(self, max_turns=1000)
        process, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        session = self.post(port, INITIALIZE, token).headers["mcp-session-id"]

        def resident_kib():
            with open("/proc/%d/status" % process.pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
            self.fail("no VmRSS for serve")

        # Warm: one large body before the size is taken.
        pad = "p" * (1024 * 1024 - 200)
        self.assertEqual(self.post(port, {"jsonrpc": "2.0", "id": 2, "method": "ping", "params": {"pad": pad}},
                                   token, session).status, 200)
        before = resident_kib()
        statuses = []

        def holder(first):
            for number in range(first, first + 2):
                statuses.append(self.post(port, {"jsonrpc": "2.0", "id": number, "method": "ping",
                                                 "params": {"pad": pad}}, token, session).status)

        threads = [threading.Thread(target=holder, args=(10 + 2 * n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT_SECONDS)
        self.assertEqual(statuses, [200] * 16)
        # What the burst leaves: a spare buffer per listener thread and what
        # the allocator keeps, well under the 16 MiB the bodies came to.
        # AddressSanitizer keeps freed memory in quarantine: no bound there.
        with open("/proc/%d/maps" % process.pid) as maps:
            if "libasan" in maps.read():
                return
        grown = resident_kib() - before
        self.assertLessEqual(grown, 8 * 1024, "serve kept %d KiB more after the burst" % grown)

    def test_a_damaged_secret_is_named_in_the_log_and_not_over_the_network(self):
        token = pair_and_token(self)
        process, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        self.assertEqual(self.post(port, INITIALIZE, token).status, 200)
        secret = os.path.join(self.runtime_dir(), "remote", "token_secret.key")
        with open(secret, "r+b") as f:
            f.truncate(31)
        # The holder's token, and any token-shaped string a stranger sends.
        for text in (token, "zvt_sess_eyJ4IjoxfQ.AAAA"):
            with self.subTest(token=text[:12]):
                refused = self.post(port, {"jsonrpc": "2.0", "id": 2, "method": "ping"}, text)
                self.assertEqual(refused.status, 401, refused)
                self.assertEqual(refused.json()["message"], "Invalid token signing secret length.")
                self.assertEqual(refused.json()["error"]["message"], "Invalid token signing secret length.")
                for local in (secret.encode(), b"token_secret.key", b"31 bytes", b"Next:"):
                    self.assertNotIn(local, refused.raw)
        # The person reads the file, its size and the step in serve's log,
        # and in their own commands.
        process.kill()
        log = process.stderr.read().decode()
        self.assertIn("Token signing secret file '%s' cannot be read (it holds 31 bytes, not 32). Next: move "
                      "the file aside" % secret, log)
        mine = self.run_kestrane("pair", "--list")
        answer = mine.error_json() if mine.stdout.strip() == "" else mine.json()
        self.assertIn("'%s' cannot be read (it holds 31 bytes, not 32)" % secret, answer["message"])

    def test_bad_input_never_stops_the_listener(self):
        _, listening = start_serve(self, "--port", "0")
        port = listening["port"]
        cases = [
            ("garbage", b"\x00\x01 nonsense\r\n\r\n", 400),
            ("20 KiB header", b"GET /mcp HTTP/1.1\r\nX: " + b"a" * 20480, 429),
            ("chunked", b"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("2 MiB body", request_bytes("POST", "/mcp", port, b"x" * (2 * 1024 * 1024)), 413),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                refused = exchange(port, data)
                self.assertEqual(refused.status, status, refused)
                self.assertIn("error", refused.json())
                answered = self.post(port, {"jsonrpc": "2.0", "id": 9, "method": "ping"})
                self.assertEqual(answered.status, 401, answered)

    def test_an_undelivered_click_pauses_until_resume(self):
        token = pair_and_token(self)
        _, listening = start_serve(self, "--mock", "--port", "0",
                                   extra_env={"KESTRANE_TEST_REAL_TRANSPORT": "1"})
        port = listening["port"]
        session = self.post(port, INITIALIZE, token).headers["mcp-session-id"]
        click = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                 "params": {"name": "desktop_click", "arguments": {"ref": "@default:e1"}}}
        # The client stops sending right after its request: the reply cannot
        # be known to arrive, so the pause latches.
        self.post(port, click, token, session, finish_sending=True)

        paused = self.post(port, {"jsonrpc": "2.0", "id": 3, "method": "ping"}, token, session)
        self.assertEqual(paused.status, 503, paused)
        self.assertEqual(paused.json()["recovery_command"], "kestrane resume")
        self.assertEqual(paused.json()["interrupted_action"]["tool"], "desktop_click")

        resumed = self.run_kestrane("resume")
        self.assertEqual(resumed.status, 0, resumed)
        passed = self.post(port, {"jsonrpc": "2.0", "id": 4, "method": "ping"}, token, session)
        self.assertEqual(passed.status, 200, passed)


if __name__ == "__main__":
    unittest.main()
