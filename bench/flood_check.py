#!/usr/bin/env python3
"""Strangers cannot shut the token holder out: `kestrane --mock serve` on
loopback, a token holder making calls (ping, tools/list, tools/call of
desktop_list_apps) while another process, holding no token, makes thousands
of connection attempts: idle connections that never send a request, held
open, and connections that each send a token-less request and read the
refusal. Every call of the holder must be answered 200; the check prints
pass or FAIL, the holder's latency and what the stranger got.

    bench/flood_check.py --kestrane <kestrane> [--attempts 5000] [--requests 2500]

Then four loopback addresses (each under the listener's per-address cap,
together past its total) open connections as fast as they can and send one
byte on each while the holder calls: every call must be answered 200.

Then a second stranger sends large token-less bodies (1 MiB of `[{},{},...]`,
64 connections at a time, for 10 s) while the holder calls again: the check
also needs serve's resident size to stay at most 64 MiB throughout (its peak,
VmHWM, reset before the flood) and the holder's median latency at most 50 ms.

Last, over TLS: a second `serve` with a throwaway certificate, and strangers
(four processes) sending the first half of a ClientHello on connection after
connection from 20,000 loopback addresses (127.100.x.y) as fast as they can,
while the holder makes 40 calls, each on a connection of its own, each
needing its whole handshake: every call must be answered 200.

    bench/flood_check.py --kestrane <kestrane> --tls-only [--runs 3] [--busy 12]

runs only that check, `--runs` times, beside `--busy` busy loops.

The stranger's loops are bounded in count and time and stop by themselves;
every address is on loopback.
"""

import argparse
import collections
import json
import os
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

OPERATOR_KEY = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="
START_SECONDS = 30
CALL_TIMEOUT = 10.0
FLOOD_SECONDS = 120.0   # the stranger gives up after this, whatever it has done

PING = '{"jsonrpc":"2.0","id":%d,"method":"ping"}'
LIST = '{"jsonrpc":"2.0","id":%d,"method":"tools/list"}'
CALL = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call",'
        '"params":{"name":"desktop_list_apps","arguments":{}}}')


def request_bytes(port, body, token=None, session=None):
    lines = ["POST /mcp HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Content-Type: application/json",
             "Accept: application/json, text/event-stream", "Content-Length: %d" % len(body)]
    if token:
        lines.append("Authorization: Bearer " + token)
    if session:
        lines.append("Mcp-Session-Id: " + session)
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def exchange(port, data, timeout=CALL_TIMEOUT):
    """(status, headers, body) of one request on its own connection; status 0
    when the connection failed or closed without a reply."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
            connection.sendall(data)
            received = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
    except OSError:
        return 0, {}, b""
    head, _, body = received.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers[name.lower()] = value
    return status, headers, body


# ---------------------------------------------------------------------------
# The stranger (a process of its own)

def stranger(port, attempts, requests, threads, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, attempts + 256), hard), hard))
    deadline = time.monotonic() + FLOOD_SECONDS
    counts = collections.Counter()
    lock = threading.Lock()
    held = []
    idle_left = [attempts - requests]
    requests_left = [requests]
    made = [0]
    interval = seconds / max(attempts, 1)
    started = time.monotonic()

    def take(pool):
        # Attempts are spread evenly over `seconds` (as fast as they go when
        # the listener is slower).
        with lock:
            if pool[0] <= 0 or time.monotonic() > deadline:
                return False
            pool[0] -= 1
            due = started + made[0] * interval
            made[0] += 1
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        return True

    def idle_connections():
        # Connect and never send: the listener keeps them only while it has room.
        while take(idle_left):
            try:
                connection = socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT)
                with lock:
                    held.append(connection)
                    counts["idle connected"] += 1
            except OSError:
                with lock:
                    counts["idle refused"] += 1

    def tokenless_requests():
        body = PING % 1
        while take(requests_left):
            status, _, _ = exchange(port, request_bytes(port, body), timeout=CALL_TIMEOUT)
            with lock:
                counts["request %s" % (status or "no reply")] += 1

    workers = [threading.Thread(target=idle_connections) for _ in range(threads)]
    workers += [threading.Thread(target=tokenless_requests) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.monotonic() - started
    # How many of the idle connections the listener has closed meanwhile.
    closed = 0
    for connection in held:
        try:
            connection.setblocking(False)
            if connection.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        connection.close()
    counts["idle closed by the listener"] = closed
    print(json.dumps({"seconds": round(elapsed, 2), "counts": dict(counts)}), flush=True)


def large_stranger(port, connections, seconds, body_bytes):
    """`connections` threads, each sending token-less requests with a body of
    `body_bytes` one after another until `seconds` have passed."""
    body = ("[" + ",".join(["{}"] * (body_bytes // 3)) + "]").encode()
    head = request_bytes(port, "")
    head = head.replace(b"Content-Length: 0", b"Content-Length: %d" % len(body))
    counts = collections.Counter()
    lock = threading.Lock()
    deadline = time.monotonic() + min(seconds, FLOOD_SECONDS)

    def sender():
        while time.monotonic() < deadline:
            status = 0
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT) as connection:
                    connection.sendall(head)
                    try:
                        connection.sendall(body)
                    except OSError:
                        pass  # refused before the body: the reply is still there to read
                    received = b""
                    while True:
                        chunk = connection.recv(65536)
                        if not chunk:
                            break
                        received += chunk
                parts = received.split(b" ", 2)
                status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
            except OSError:
                pass
            with lock:
                counts["request %s" % (status or "no reply")] += 1

    workers = [threading.Thread(target=sender) for _ in range(connections)]
    started = time.monotonic()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(json.dumps({"seconds": round(time.monotonic() - started, 2), "counts": dict(counts),
                      "mib": round(len(body) / 1048576, 2)}), flush=True)


def churn_stranger(port, seconds, sources, keep):
    """One thread per loopback address in `sources`, each opening connections
    as fast as it can for `seconds` and sending one byte on each, keeping
    every one the listener keeps (up to `keep`): every slot they hold is in
    its first seconds."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, len(sources) * keep + 256), hard), hard))
    counts = collections.Counter()
    lock = threading.Lock()
    deadline = time.monotonic() + min(seconds, FLOOD_SECONDS)

    def listener_closed(connection):
        try:
            return connection.recv(1, socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def churn(source):
        # Every connection the listener keeps is kept; one it closed is let
        # go, and another opened in its place.
        held = []
        while time.monotonic() < deadline:
            live = [connection for connection in held if not listener_closed(connection)]
            for connection in held:
                if connection not in live:
                    connection.close()
            held = live
            if len(held) >= keep:
                time.sleep(0.001)
                continue
            try:
                connection = socket.create_connection(("127.0.0.1", port), timeout=CALL_TIMEOUT,
                                                      source_address=(source, 0))
                connection.sendall(b"P")
                connection.setblocking(False)  # the checks above never wait
                held.append(connection)
                outcome = "opened"
            except OSError:
                outcome = "refused"
            with lock:
                counts[outcome] += 1
        for connection in held:
            connection.close()

    workers = [threading.Thread(target=churn, args=(source,)) for source in sources]
    started = time.monotonic()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(json.dumps({"seconds": round(time.monotonic() - started, 2), "counts": dict(counts)}), flush=True)


def half_client_hello():
    """The first half of a TLS 1.3 ClientHello as Python's client sends it."""
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context.wrap_bio(incoming, outgoing)
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    return hello[:len(hello) // 2]


def half_hello_stranger(port, seconds, first, count, keep):
    """Connections from the loopback addresses number `first` to `first +
    count` (127.100.x.y), one after another round the addresses for
    `seconds`, each sending half a ClientHello and kept open (the oldest of
    `keep` let go); prints what it got."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, keep + 256), hard), hard))
    half = half_client_hello()
    sources = ["127.100.%d.%d" % (n // 250, n % 250 + 1) for n in range(first, first + count)]
    counts = collections.Counter()
    held = collections.deque()
    deadline = time.monotonic() + min(seconds, FLOOD_SECONDS)
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))  # the holder is done: report and end
    started = time.monotonic()
    number = 0
    while time.monotonic() < deadline and not stopped:
        source = sources[number % len(sources)]
        number += 1
        connection = None
        try:
            connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            connection.settimeout(2)
            connection.bind((source, 0))
            connection.connect(("127.0.0.1", port))
            connection.send(half)
            held.append(connection)
            counts["opened"] += 1
        except OSError:
            if connection:
                connection.close()
            counts["refused"] += 1
        while len(held) > keep:
            held.popleft().close()
    for connection in held:
        connection.close()
    print(json.dumps({"seconds": round(time.monotonic() - started, 2), "counts": dict(counts)}), flush=True)


def make_certificate(directory):
    """A throwaway CA and a leaf for IP 127.0.0.1 signed by it (the openssl
    command line); answers (ca, chain, key) paths."""
    def run(*words):
        subprocess.run(["openssl", *words], cwd=directory, check=True, capture_output=True, timeout=60)
    for name in ("ca.key", "leaf.key"):
        run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name)
    run("req", "-x509", "-key", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Flood Check CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-new", "-key", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(directory, "leaf.ext"), "w") as ext:
        ext.write("basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2", "-days", "2",
        "-extfile", "leaf.ext", "-out", "leaf.pem")
    return tuple(os.path.join(directory, name) for name in ("ca.pem", "leaf.pem", "leaf.key"))


def tls_exchange(port, context, body, token, session=None):
    """(status, headers, body) of one HTTPS POST /mcp on its own connection;
    status 0 with the failure's text when the connection failed."""
    import http.client
    headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
               "Authorization": "Bearer " + token}
    if session:
        headers["Mcp-Session-Id"] = session
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=CALL_TIMEOUT)
    try:
        connection.request("POST", "/mcp", body=body, headers=headers)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    except (OSError, http.client.HTTPException) as failure:
        return 0, {}, ("%s: %s" % (type(failure).__name__, failure)).encode()
    finally:
        connection.close()


def tls_half_hello_check(arguments, run):
    """serve over TLS; strangers flood it with half ClientHellos from
    `--tls-addresses` loopback addresses while the holder makes 40 calls,
    each with a handshake of its own. True when all 40 were answered 200."""
    import ssl
    root = tempfile.mkdtemp(prefix="kestrane-tls-flood-")
    server = None
    floods = []
    try:
        env = private_env(root)
        pki = os.path.join(root, "pki")
        os.makedirs(pki)
        ca, chain, key = make_certificate(pki)
        token = holder_token(arguments.kestrane, env)
        server, port = start_serve(arguments.kestrane, env, ["--tls-cert", chain, "--tls-key", key])
        context = ssl.create_default_context(cafile=ca)
        status, headers, body = tls_exchange(port, context, json.dumps({
            "jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "flood-check", "version": "1"}}}), token)
        session = headers.get("mcp-session-id")
        if status != 200 or not session:
            raise RuntimeError("initialize over TLS answered %d %r" % (status, body[:300]))

        workers = 4
        share = arguments.tls_addresses // workers
        for worker in range(workers):
            floods.append(subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--half-hello-stranger", str(port),
                 "--tls-seconds", str(arguments.tls_seconds), "--first-address", str(worker * share),
                 "--address-count", str(share)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        time.sleep(2)  # the flood at full speed before the first call
        latencies = []
        failures = collections.Counter()
        calls = (PING, LIST)
        for number in range(40):
            started = time.monotonic()
            status, _, body = tls_exchange(port, context, calls[number % 2] % (300000 + number), token, session)
            latencies.append((time.monotonic() - started) * 1000)
            if status != 200 or b'"error"' in body[:200]:
                failures["%s %s" % (status or "no reply", body[:120].decode("utf-8", "replace"))] += 1
            time.sleep(arguments.interval)
        flooding = all(flood.poll() is None for flood in floods)
        counts = collections.Counter()
        seconds = 0.0
        errors = []
        for flood in floods:
            flood.terminate()
            output, error = flood.communicate(timeout=FLOOD_SECONDS + 60)
            if output.strip():
                report = json.loads(output)
                counts.update(report["counts"])
                seconds = max(seconds, report["seconds"])
            elif error.strip() and flood.returncode not in (0, -15):
                errors.append(error[-400:])
        print("== TLS half handshakes, run %d: four processes sending half a ClientHello on connection after "
              "connection from %d loopback addresses while the token holder makes 40 calls over TLS%s"
              % (run, arguments.tls_addresses, " beside %d busy loops" % arguments.busy if arguments.busy else ""))
        print("   stranger got: " + (", ".join("%s %d" % (k, v) for k, v in sorted(counts.items())) or
                                     "(reports cut short: the holder finished first)"))
        for error in errors:
            print("   stranger failed: " + error)
        if not flooding:
            print("   the flood ended before the holder's last call")
        print_holder(latencies, failures)
        passed = not failures and flooding and not errors
        print("   check %s (40 of 40 calls of the token holder answered 200 during the flood)"
              % ("pass" if passed else "FAIL"))
        return passed
    finally:
        for flood in floods:
            if flood.poll() is None:
                flood.kill()
                flood.wait()
        if server:
            stop_serve(server)
        shutil.rmtree(root, ignore_errors=True)


def churn_check(arguments, port, token, session):
    """The holder's calls while four loopback addresses churn one-byte
    connections past the listener's cap; True when every call was answered."""
    sources = ["127.0.0.%d" % (2 + n) for n in range(4)]
    flood = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--churn-stranger", str(port),
                              "--churn-seconds", str(arguments.churn_seconds)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    latencies, failures, output, errors = hold_during(flood, arguments, port, token, session, 200000)
    report = json.loads(output) if output.strip() else {"counts": {}, "seconds": float("nan"),
                                                        "error": errors[-400:]}
    print("== one-byte churn: %s each opening connections and sending one byte for %.1f s (each holding its "
          "up to 200 the listener keeps, 800 in all against its 512), while the token holder calls"
          % (", ".join(sources), report["seconds"]))
    print("   stranger got: " + ", ".join("%s %d" % (key, value) for key, value in sorted(report["counts"].items())))
    if "error" in report:
        print("   stranger failed: " + report["error"])
    print_holder(latencies, failures)
    passed = not failures and "error" not in report
    print("   check %s (every call of the token holder answered)" % ("pass" if passed else "FAIL"))
    return passed


def resident_kib(pid, field):
    """VmRSS or VmHWM of `pid` in KiB (0 when it cannot be read)."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def hold_during(flood, arguments, port, token, session, first_id, each_call=None):
    """The token holder calls for as long as `flood` (a stranger process)
    lasts, and at least 30 times, one call each interval: within its own
    budget. `each_call` runs before every call. Answers the latencies (ms),
    the failed calls counted by status and text, and the flood's output and
    errors; a flood still running on the way out is killed."""
    latencies = []
    failures = collections.Counter()
    number = 0
    calls = (PING, LIST, CALL)
    try:
        next_call = time.monotonic()
        while flood.poll() is None or number < 30:
            delay = next_call - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            next_call += arguments.interval
            number += 1
            if each_call:
                each_call()
            started = time.monotonic()
            status, _, body = exchange(port, request_bytes(port, calls[number % 3] % (first_id + number), token,
                                                           session))
            latencies.append((time.monotonic() - started) * 1000)
            if status != 200 or b'"error"' in body[:200]:
                failures["%s %s" % (status or "no reply", body[:120].decode("utf-8", "replace"))] += 1
        output, errors = flood.communicate(timeout=FLOOD_SECONDS + 60)
    finally:
        if flood.poll() is None:
            flood.kill()
            flood.wait()
    return latencies, failures, output, errors


def print_holder(latencies, failures):
    print("   holder: %d calls, %d answered 200; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms"
          % (len(latencies), len(latencies) - sum(failures.values()), statistics.median(latencies),
             percentile(latencies, 0.99), max(latencies)))
    for failure, count in failures.items():
        print("   holder failure x%d: %s" % (count, failure))


def large_body_check(arguments, port, pid, token, session):
    """The holder's calls while a stranger sends large bodies; True when serve
    stayed within 64 MiB and the holder's median within 50 ms."""
    limit_kib = 64 * 1024
    before = resident_kib(pid, "VmRSS")
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as refs:
            refs.write("5")  # resets VmHWM to the current size
        peak_field = "VmHWM"
    except OSError:
        peak_field = None  # sampled instead
    flood = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--large-stranger", str(port),
                              "--large-connections", str(arguments.large_connections),
                              "--large-seconds", str(arguments.large_seconds)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sampled_peak = before

    def sample():
        nonlocal sampled_peak
        sampled_peak = max(sampled_peak, resident_kib(pid, "VmRSS"))

    latencies, failures, output, errors = hold_during(flood, arguments, port, token, session, 100000, sample)
    peak = max(sampled_peak, resident_kib(pid, peak_field)) if peak_field else sampled_peak
    time.sleep(2)
    after = resident_kib(pid, "VmRSS")
    report = json.loads(output) if output.strip() else {"counts": {}, "seconds": float("nan"), "mib": 0,
                                                        "error": errors[-400:]}
    median = statistics.median(latencies)
    print("== large bodies: %d token-less connections at a time sending %.0f MiB bodies for %.1f s, "
          "while the token holder calls" % (arguments.large_connections, report["mib"], report["seconds"]))
    print("   stranger got: " + ", ".join("%s %d" % (key, value) for key, value in sorted(report["counts"].items())))
    if "error" in report:
        print("   stranger failed: " + report["error"])
    print("   serve resident: %.1f MiB before, peak %.1f MiB (%s), %.1f MiB 2 s after"
          % (before / 1024, peak / 1024, peak_field or "sampled", after / 1024))
    print_holder(latencies, failures)
    passed = not failures and "error" not in report and peak <= limit_kib and median <= 50
    print("   check %s (serve within 64 MiB, the holder's median within 50 ms, every call answered)"
          % ("pass" if passed else "FAIL"))
    return passed


# ---------------------------------------------------------------------------
# The check

def private_env(root):
    home = os.path.join(root, "home")
    tmp = os.path.join(root, "tmp")
    os.makedirs(home)
    os.makedirs(tmp)
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("KESTRANE_") and key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update({"HOME": home, "TMPDIR": tmp, "KESTRANE_TEST_REAL_TRANSPORT": "1"})
    return env


def holder_token(kestrane, env):
    """Pairs the test operator in `env` and returns a token issued to it."""
    paired = subprocess.run([kestrane, "pair", "--pubkey", OPERATOR_KEY], env=env,
                            capture_output=True, text=True, check=True, timeout=60)
    operator = json.loads(paired.stdout)["operatorKeyId"]
    issued = subprocess.run([kestrane, "token", "--operator", operator, "--extended-ttl"], env=env,
                            capture_output=True, text=True, check=True, timeout=60)
    return json.loads(issued.stdout)["token"]


def start_serve(kestrane, env, extra=()):
    process = subprocess.Popen([kestrane, "--mock", "serve", "--port", "0", *extra], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    text = b""
    deadline = time.monotonic() + START_SECONDS
    while not text.endswith(b"}\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            break
        text += chunk
    try:
        return process, int(json.loads(text)["port"])
    except ValueError:
        process.kill()
        process.wait()
        raise RuntimeError("serve did not start: %r" % text[-400:])


def stop_serve(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    process.stdout.close()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def tls_checks(arguments):
    """The TLS half-handshake check `--runs` times, beside `--busy` busy loops."""
    busy = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(arguments.busy)]
    try:
        results = [tls_half_hello_check(arguments, run + 1) for run in range(arguments.runs)]
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()
    return all(results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrane", help="the kestrane binary")
    parser.add_argument("--attempts", type=int, default=5000, help="the stranger's connection attempts in all")
    parser.add_argument("--requests", type=int, default=2500, help="how many of them send a token-less request")
    parser.add_argument("--threads", type=int, default=4, help="stranger threads per kind")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long the stranger spreads its attempts over")
    parser.add_argument("--interval", type=float, default=0.05,
                        help="seconds between the holder's calls (its operator's budget is 300 per 10 s)")
    parser.add_argument("--large-connections", type=int, default=64,
                        help="token-less connections sending large bodies at a time")
    parser.add_argument("--large-seconds", type=float, default=10.0, help="how long they send")
    parser.add_argument("--churn-seconds", type=float, default=5.0,
                        help="how long the one-byte churn from four addresses lasts")
    parser.add_argument("--tls-addresses", type=int, default=20000,
                        help="loopback addresses the half-handshake flood comes from")
    parser.add_argument("--tls-seconds", type=float, default=90.0,
                        help="the longest the half-handshake flood lasts (it stops when the holder is done)")
    parser.add_argument("--tls-only", action="store_true", help="run only the TLS half-handshake check")
    parser.add_argument("--runs", type=int, default=1, help="how many times the TLS half-handshake check runs")
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the TLS half-handshake check")
    parser.add_argument("--stranger", type=int, metavar="PORT", help=argparse.SUPPRESS)
    parser.add_argument("--half-hello-stranger", type=int, metavar="PORT", help=argparse.SUPPRESS)
    parser.add_argument("--first-address", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--address-count", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--churn-stranger", type=int, metavar="PORT", help=argparse.SUPPRESS)
    parser.add_argument("--large-stranger", type=int, metavar="PORT", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.large_stranger:
        large_stranger(arguments.large_stranger, arguments.large_connections, arguments.large_seconds, 1 << 20)
        return 0
    if arguments.churn_stranger:
        churn_stranger(arguments.churn_stranger, arguments.churn_seconds,
                       ["127.0.0.%d" % (2 + n) for n in range(4)], 200)
        return 0
    if arguments.stranger:
        stranger(arguments.stranger, arguments.attempts, arguments.requests, arguments.threads, arguments.seconds)
        return 0
    if arguments.half_hello_stranger:
        half_hello_stranger(arguments.half_hello_stranger, arguments.tls_seconds, arguments.first_address,
                            arguments.address_count, 4096)
        return 0
    if not arguments.kestrane:
        parser.error("--kestrane is required")
    if arguments.tls_only:
        return 0 if tls_checks(arguments) else 1

    root = tempfile.mkdtemp(prefix="kestrane-flood-")
    server = None
    flood = None
    try:
        env = private_env(root)
        token = holder_token(arguments.kestrane, env)
        server, port = start_serve(arguments.kestrane, env)

        status, headers, body = exchange(port, request_bytes(port, json.dumps({
            "jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "flood-check", "version": "1"}}}), token))
        session = headers.get("mcp-session-id")
        if status != 200 or not session:
            raise RuntimeError("initialize answered %d %r" % (status, body[:300]))
        exchange(port, request_bytes(port, '{"jsonrpc":"2.0","method":"notifications/initialized"}', token, session))

        flood = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--stranger", str(port),
                                  "--attempts", str(arguments.attempts), "--requests", str(arguments.requests),
                                  "--threads", str(arguments.threads), "--seconds", str(arguments.seconds)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        latencies, failures, output, errors = hold_during(flood, arguments, port, token, session, 0)
        report = json.loads(output) if output.strip() else {"counts": {}, "seconds": float("nan"),
                                                            "error": errors[-400:]}

        counts = report["counts"]
        tokenless = sum(value for key, value in counts.items() if key.startswith("request "))
        print("== strangers: %d connection attempts from another process in %.1f s (%d idle, never sending; "
              "%d token-less requests), while a token holder calls"
              % (arguments.attempts, report["seconds"], arguments.attempts - arguments.requests, tokenless))
        print("   stranger got: " + ", ".join("%s %d" % (key, value) for key, value in sorted(counts.items())))
        if "error" in report:
            print("   stranger failed: " + report["error"])
        print_holder(latencies, failures)
        passed = not failures and "error" not in report
        print("   check %s (every call of the token holder answered)" % ("pass" if passed else "FAIL"))
        passed = churn_check(arguments, port, token, session) and passed
        passed = large_body_check(arguments, port, server.pid, token, session) and passed
        passed = tls_checks(arguments) and passed
        return 0 if passed else 1
    finally:
        if flood and flood.poll() is None:
            flood.kill()
            flood.wait()
        if server:
            stop_serve(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
