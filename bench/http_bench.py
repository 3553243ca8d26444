#!/usr/bin/env python3
"""The HTTP benchmark: wrk against Kestrane's Streamable HTTP listener and
against the TypeScript SDK's HTTP server (bench/peers/http-server.mjs).

Each server runs pinned to one core (0, or --server-core; wrk gets the other
cores, or --wrk-cores), in a private TMPDIR and HOME, with one MCP session
opened before the load starts. For
each request (ping, tools/list, tools/call of desktop_list_apps) wrk runs a
warm-up and then the measured run; the table gives requests per second, the
50th and 99th latency percentiles, the server's CPU per request and the ratio
to the peer. Kestrane's audited tools/call is measured in several runs, each
between two measurements of the fsync that bounds it; after the table, the
share of TLS handshakes that resumed a session.

    bench/http_bench.py --kestrane <kestrane> --server <http_bench_server>
                        [--peer <http-server.mjs>] [--duration 10] [--warmup 2]
                        [--audited-rounds 3] [--server-core 0] [--wrk-cores <list>]
"""

import argparse
import http.client
import json
import os
import re
import select
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.abspath(__file__))
OPERATOR_KEY = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc="
START_SECONDS = 30

REQUESTS = (
    ("ping", '{"jsonrpc":"2.0","id":__ID__,"method":"ping"}'),
    ("tools/list", '{"jsonrpc":"2.0","id":__ID__,"method":"tools/list"}'),
    ("tools/call", '{"jsonrpc":"2.0","id":__ID__,"method":"tools/call",'
                   '"params":{"name":"desktop_list_apps","arguments":{}}}'),
)

# The goals this benchmark reports against (measured, never asserted).
GOAL_RATE = 1624.0      # req/s for ping and tools/list on one core, TLS off
GOAL_P99_MS = 2.0
GOAL_AUDITED_SHARE = 3.0   # times the rate two fsyncs per call allow, at 50 connections
GOAL_PING_CPU_US = 40.0    # server CPU per ping, user and system time of every thread
GOAL_TLS_VS_PEER = 1.0     # HTTPS ping against the peer's plain HTTP ping


def fsync_seconds(samples=200):
    """Median time of a 4 KiB write plus fsync in the temporary directory."""
    directory = tempfile.mkdtemp(prefix="kestrane-fsync-")
    try:
        path = os.path.join(directory, "probe")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
        times = []
        for _ in range(samples):
            os.write(fd, b"x" * 4096)
            start = time.perf_counter()
            os.fsync(fd)
            times.append(time.perf_counter() - start)
        os.close(fd)
        return statistics.median(times)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


class Server:
    """A server process pinned to one core that prints one JSON object with
    "port" when it listens."""

    def __init__(self, name, command, env, tls_ca=None, token=None, core="0"):
        self.name = name
        self.token = token
        self.tls_ca = tls_ca
        pin = ["taskset", "-c", core] if shutil.which("taskset") and os.cpu_count() > 1 else []
        self.process = subprocess.Popen(pin + command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        self.port = self._read_port()
        self.session = None

    def cpu_seconds(self):
        """User plus system time of the server process, all its threads."""
        try:
            with open("/proc/%d/stat" % self.process.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return float("nan")

    def _read_port(self):
        text = b""
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                break
            text += chunk
            try:
                return int(json.loads(text)["port"])
            except ValueError:
                continue
        self.stop()
        raise RuntimeError("%s did not start: %r" % (self.name, text[-400:]))

    @property
    def scheme(self):
        return "https" if self.tls_ca else "http"

    def _post(self, body, session=None):
        if self.tls_ca:
            context = ssl.create_default_context(cafile=self.tls_ca)
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=30)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        if session:
            headers["Mcp-Session-Id"] = session
        connection.request("POST", "/mcp", body=body, headers=headers)
        response = connection.getresponse()
        payload = response.read()
        connection.close()
        return response, payload

    def open_session(self):
        response, payload = self._post(json.dumps({
            "jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "http-bench", "version": "1"}}}))
        session = response.getheader("Mcp-Session-Id")
        if response.status != 200 or not session:
            raise RuntimeError("%s: initialize answered %d %r" % (self.name, response.status, payload[:300]))
        response, payload = self._post('{"jsonrpc":"2.0","method":"notifications/initialized"}', session)
        if response.status not in (200, 202):
            raise RuntimeError("%s: initialized answered %d %r" % (self.name, response.status, payload[:300]))
        for name, body in REQUESTS:
            response, payload = self._post(body.replace("__ID__", "1"), session)
            if response.status != 200 or b'"error"' in payload[:200]:
                raise RuntimeError("%s: %s answered %d %r" % (self.name, name, response.status, payload[:300]))
        self.session = session

    def stop(self):
        """Stops the server; returns what it printed last as JSON (the bench
        server's handshake counts), or None."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        rest = self.process.stdout.read()
        self.process.stdout.close()
        try:
            return json.loads(rest.decode().strip().splitlines()[-1])
        except (ValueError, IndexError, UnicodeDecodeError):
            return None


def parse_latency(text):
    """wrk's latency text ("512.00us", "1.20ms", "2.00s") in milliseconds."""
    match = re.fullmatch(r"([0-9.]+)(us|ms|s|m)", text)
    if not match:
        return float("nan")
    value, unit = float(match.group(1)), match.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def run_wrk(server, body, seconds, connections, threads, cores):
    env = dict(os.environ)
    env.update({"BENCH_BODY": body, "BENCH_SESSION": server.session, "BENCH_TOKEN": server.token or ""})
    pin = ["taskset", "-c", cores] if cores else []
    command = pin + ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds, "--latency",
                     "--timeout", "10s", "-s", os.path.join(ROOT, "http", "post.lua"),
                     "%s://127.0.0.1:%d/mcp" % (server.scheme, server.port)]
    cpu_before = server.cpu_seconds()
    output = subprocess.run(command, env=env, capture_output=True, text=True, timeout=seconds + 120).stdout
    cpu = server.cpu_seconds() - cpu_before
    count = re.search(r"(\d+) requests in", output)
    rate = re.search(r"Requests/sec:\s+([0-9.]+)", output)
    p50 = re.search(r"^\s+50%\s+(\S+)", output, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", output, re.M)
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", output)
    errors = re.search(r"Socket errors: (.*)", output)
    return {
        "rate": float(rate.group(1)) if rate else 0.0,
        "p50": parse_latency(p50.group(1)) if p50 else float("nan"),
        "p99": parse_latency(p99.group(1)) if p99 else float("nan"),
        "non2xx": int(bad.group(1)) if bad else 0,
        "socket_errors": errors.group(1).strip() if errors else "",
        "cpu_us": cpu * 1e6 / int(count.group(1)) if count and int(count.group(1)) > 0 else float("nan"),
    }


def private_env(root, name):
    home = os.path.join(root, name, "home")
    tmp = os.path.join(root, name, "tmp")
    os.makedirs(home)
    os.makedirs(tmp)
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("KESTRANE_") and key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update({"HOME": home, "TMPDIR": tmp})
    return env


def kestrane_token(kestrane, env):
    paired = subprocess.run([kestrane, "pair", "--pubkey", OPERATOR_KEY], env=env, capture_output=True, text=True,
                            check=True, timeout=60)
    operator = json.loads(paired.stdout)["operatorKeyId"]
    issued = subprocess.run([kestrane, "token", "--operator", operator, "--extended-ttl"], env=env,
                            capture_output=True, text=True, check=True, timeout=60)
    return json.loads(issued.stdout)["token"]


def make_certificate(directory):
    """A self-signed certificate for IP 127.0.0.1 and its key."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    return cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrane", required=True, help="the kestrane binary (pair, token)")
    parser.add_argument("--server", required=True, help="the http_bench_server binary")
    parser.add_argument("--peer", help="bench/peers/http-server.mjs (skipped when absent)")
    parser.add_argument("--duration", type=int, default=int(os.environ.get("BENCH_HTTP_SECONDS", "10")))
    parser.add_argument("--warmup", type=int, default=int(os.environ.get("BENCH_HTTP_WARMUP", "2")))
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--server-core", default=os.environ.get("BENCH_HTTP_SERVER_CORE", "0"),
                        help="the core every server is pinned to (a busy machine: pick a quiet one)")
    parser.add_argument("--wrk-cores", default=os.environ.get("BENCH_HTTP_WRK_CORES"),
                        help="the cores wrk runs on (default: every other core)")
    parser.add_argument("--audited-rounds", type=int, default=int(os.environ.get("BENCH_HTTP_AUDITED_ROUNDS", "3")),
                        help="measured runs of the audited tools/call, each between two fsync measurements")
    arguments = parser.parse_args()

    if not shutil.which("wrk"):
        print("bench: wrk is missing; no HTTP table", file=sys.stderr)
        return 0
    cores = os.cpu_count() or 1
    wrk_cores = arguments.wrk_cores
    if wrk_cores is None:
        wrk_cores = ",".join(str(c) for c in range(cores) if str(c) != arguments.server_core) if cores > 1 else ""
    fsync = fsync_seconds()
    print("== HTTP load: wrk, %d connections, %d threads, %ds warm-up, %ds measured; %d cores "
          "(servers on core %s%s); fsync %.3f ms"
          % (arguments.connections, arguments.threads, arguments.warmup, arguments.duration, cores,
             arguments.server_core, ", wrk on cores " + wrk_cores if wrk_cores else "", fsync * 1000))

    root = tempfile.mkdtemp(prefix="kestrane-http-bench-")
    results = {}
    handshakes = None
    audited = []
    try:
        plans = []
        env = private_env(root, "kestrane")
        plans.append(("kestrane", [arguments.server], env, None, kestrane_token(arguments.kestrane, env)))
        if arguments.peer and shutil.which("node"):
            plans.append(("peer", ["node", arguments.peer, "0"], private_env(root, "peer"), None, None))
        env = private_env(root, "kestrane-tls")
        cert, key = make_certificate(os.path.join(root, "kestrane-tls"))
        plans.append(("kestrane+tls", [arguments.server, "--tls-cert", cert, "--tls-key", key], env, cert,
                      kestrane_token(arguments.kestrane, env)))

        for name, command, env, ca, token in plans:
            server = Server(name, command, env, tls_ca=ca, token=token, core=arguments.server_core)
            try:
                server.open_session()
                for request, body in REQUESTS:
                    if arguments.warmup > 0:
                        run_wrk(server, body, arguments.warmup, arguments.connections, arguments.threads, wrk_cores)
                    if name == "kestrane" and request == "tools/call":
                        # The disk is shared and its speed drifts: each run of
                        # the audited calls sits between two measurements of
                        # the fsync that bounds them, and the runs are kept
                        # apart. The table shows the median run.
                        for _ in range(max(arguments.audited_rounds, 1)):
                            before = fsync_seconds()
                            r = run_wrk(server, body, arguments.duration, arguments.connections, arguments.threads,
                                        wrk_cores)
                            r["fsync"] = (before + fsync_seconds()) / 2
                            r["share"] = r["rate"] * 2 * r["fsync"]
                            audited.append(r)
                        results[(name, request)] = sorted(audited, key=lambda a: a["share"])[len(audited) // 2]
                        continue
                    results[(name, request)] = run_wrk(server, body, arguments.duration, arguments.connections,
                                                       arguments.threads, wrk_cores)
            finally:
                printed = server.stop()
                if ca and printed:
                    handshakes = printed
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print("%-14s %-11s %10s %9s %9s %8s %7s  %s"
          % ("server", "request", "req/s", "p50 ms", "p99 ms", "vs peer", "cpu us", "notes"))
    for (name, request), r in results.items():
        peer = results.get(("peer", request))
        ratio = "%.2fx" % (r["rate"] / peer["rate"]) if peer and peer["rate"] > 0 and name != "peer" else "-"
        notes = []
        if r["non2xx"]:
            notes.append("%d non-2xx" % r["non2xx"])
        if r["socket_errors"]:
            notes.append("socket errors: " + r["socket_errors"])
        if name == "kestrane" and request in ("ping", "tools/list"):
            met = r["rate"] >= GOAL_RATE and r["p99"] < GOAL_P99_MS and (not peer or r["rate"] > peer["rate"])
            notes.append("goal %s (>= %.0f req/s, p99 < %.0f ms, ahead of peer)"
                         % ("met" if met else "MISSED", GOAL_RATE, GOAL_P99_MS))
            # Little's law: with every connection always waiting on one core,
            # the mean latency is connections / rate; a p99 under the goal
            # needs a rate of at least connections / goal.
            if r["rate"] > 0:
                notes.append("queueing alone: mean %.1f ms at this rate; p99 < %.0f ms needs >= %.0f req/s"
                             % (arguments.connections * 1000.0 / r["rate"], GOAL_P99_MS,
                                arguments.connections * 1000.0 / GOAL_P99_MS))
        if name == "kestrane" and request == "ping":
            notes.append("server CPU goal %s (<= %.0f us per request)"
                         % ("met" if r["cpu_us"] <= GOAL_PING_CPU_US else "MISSED", GOAL_PING_CPU_US))
        if name == "kestrane" and request == "tools/call":
            share = r["share"]
            notes.append("%.2fx the %.0f req/s two fsyncs per call allow (fsync %.3f ms): goal %s (>= %.1fx)"
                         % (share, 1.0 / (2 * r["fsync"]), r["fsync"] * 1000,
                            "met" if share >= GOAL_AUDITED_SHARE else "MISSED", GOAL_AUDITED_SHARE))
            if len(audited) > 1:
                notes.append("runs: " + ", ".join("%.2fx (%.0f req/s, fsync %.3f ms, cpu %.1f us)"
                                                  % (a["share"], a["rate"], a["fsync"] * 1000, a["cpu_us"])
                                                  for a in audited))
        if name == "kestrane+tls":
            notes.append("a connection per request")
            if request == "ping" and peer and peer["rate"] > 0:
                notes.append("goal %s (>= %.1fx the peer)"
                             % ("met" if r["rate"] / peer["rate"] >= GOAL_TLS_VS_PEER else "MISSED",
                                GOAL_TLS_VS_PEER))
        print("%-14s %-11s %10.0f %9.3f %9.3f %8s %7.1f  %s"
              % (name, request, r["rate"], r["p50"], r["p99"], ratio, r["cpu_us"], "; ".join(notes)))
    if handshakes:
        full, resumed = handshakes.get("tlsFull", 0), handshakes.get("tlsResumed", 0)
        print("kestrane+tls: %d of %d TLS handshakes resumed a session (the rest were full handshakes)"
              % (resumed, full + resumed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
