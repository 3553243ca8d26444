#!/usr/bin/env python3
"""What one request costs the serve stack against a minimal HTTP server: the
server CPU per request (user and system time of every thread) for ping and
tools/list beside bench/http_floor_server.c, at 1 and at 50 connections, one
request per connection, both pinned to the same core and measured in turns
(floor, kestrane, floor, ...); then the same with both servers allowed two
cores, the road `serve` takes by default on a machine of two or more (skipped,
with the reason, on fewer than four cores: wrk needs the others); the system
calls per ping of each (strace -c over a run of sequential pings); the CPU a
token holder's 1 MiB body costs (a ping carrying a 1 MiB string, and a 1 MiB
`[{},{},...]` batch); and the memory serve keeps after a burst of such bodies.

    bench/http_cost.py --server <http_bench_server> --floor <http_floor_server>
                       --kestrane <kestrane> [--seconds 5] [--rounds 5]
                       [--server-core 0] [--server-cores-two 0,1] [--wrk-cores <list>]
                       [--only-large-bodies]

Goal (reported, never asserted): a ping costs at most twice the floor's CPU,
at 1 and at 50 connections, with the servers on one core and on two.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench  # noqa: E402  (the Server, wrk and token helpers)
from flood_check import resident_kib  # noqa: E402

GOAL_PING_VS_FLOOR = 2.0
PING = '{"jsonrpc":"2.0","id":__ID__,"method":"ping"}'
LIST = '{"jsonrpc":"2.0","id":__ID__,"method":"tools/list"}'
SYSCALL_PINGS = 500
BODY_BYTES = 1 << 20


def post(server, body, session=True):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
    headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    if server.token:
        headers["Authorization"] = "Bearer " + server.token
    if session and server.session:
        headers["Mcp-Session-Id"] = server.session
    connection.request("POST", "/mcp", body=body, headers=headers)
    response = connection.getresponse()
    payload = response.read()
    connection.close()
    return response.status, payload


def cpu_table(servers, arguments, wrk_cores):
    """{(name, request, connections): [wrk result, one per round]}."""
    results = {}
    for request, body in (("ping", PING), ("tools/list", LIST)):
        for connections in (1, 50):
            threads = 1 if connections == 1 else 2
            for server in servers:
                http_bench.run_wrk(server, body, 1, connections, threads, wrk_cores)  # warm-up
            for _ in range(arguments.rounds):
                for server in servers:
                    r = http_bench.run_wrk(server, body, arguments.seconds, connections, threads, wrk_cores)
                    results.setdefault((server.name, request, connections), []).append(r)
    return results


def print_cpu_table(results, rounds):
    """Prints the rows; returns the ping ratios (median, lowest, highest) by connections."""
    pings = {}
    print("%-10s %-11s %5s %10s %12s %12s %9s  %s"
          % ("server", "request", "conns", "req/s", "cpu us/req", "floor us", "vs floor", "notes"))
    for (name, request, connections), runs in sorted(results.items()):
        if name == "floor":
            continue
        floor_runs = results[("floor", request, connections)]
        # Ratios pair each run with the floor's run beside it.
        ratios = [k["cpu_us"] / f["cpu_us"] for k, f in zip(runs, floor_runs) if f["cpu_us"] > 0]
        ratio = statistics.median(ratios) if ratios else float("nan")
        notes = ["%d rounds, ratio range %.2f-%.2f" % (rounds, min(ratios), max(ratios))] if ratios else []
        if request == "ping" and ratios:
            pings[connections] = (ratio, min(ratios), max(ratios))
        if request == "ping":
            notes.append("goal %s (<= %.1fx the floor)" % ("met" if ratio <= GOAL_PING_VS_FLOOR else "MISSED",
                                                           GOAL_PING_VS_FLOOR))
        bad = sum(r["non2xx"] for r in runs)
        if bad:
            notes.append("%d non-2xx" % bad)
        print("%-10s %-11s %5d %10.0f %12.1f %12.1f %8.2fx  %s"
              % (name, request, connections, statistics.median(r["rate"] for r in runs),
                 statistics.median(r["cpu_us"] for r in runs), statistics.median(f["cpu_us"] for f in floor_runs),
                 ratio, "; ".join(notes)))
    return pings


def goal_line(label, pings):
    """One part of the goal line: the ping ratios of one core setting."""
    if not pings:
        return "%s: not measured" % label
    worst = max(median for median, _, _ in pings.values())
    return "%s %s (%s)" % (label, "met" if worst <= GOAL_PING_VS_FLOOR else "MISSED", ", ".join(
        "%d conns %.2fx [%.2f-%.2f]" % (connections, median, low, high)
        for connections, (median, low, high) in sorted(pings.items())))


def syscalls_per_ping(server):
    """(calls per ping, the five most frequent with their count per ping), or
    None when strace cannot attach."""
    if not shutil.which("strace"):
        return None
    output = tempfile.NamedTemporaryFile(prefix="kestrane-strace-", delete=False).name
    try:
        tasks = os.listdir("/proc/%d/task" % server.process.pid)
        command = ["strace", "-c", "-f", "-q", "-o", output]
        for task in tasks:
            command += ["-p", task]
        tracer = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # every thread attached
        for number in range(SYSCALL_PINGS):
            post(server, PING.replace("__ID__", str(number + 1)))
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=60)
        rows = []
        with open(output) as text:
            for line in text:
                fields = line.split()
                if len(fields) >= 5 and fields[0].replace(".", "", 1).isdigit() and fields[3].isdigit():
                    rows.append((fields[-1], int(fields[3])))
        total = [calls for name, calls in rows if name == "total"]
        if not total:
            return None
        top = sorted((row for row in rows if row[0] != "total"), key=lambda row: -row[1])[:6]
        return total[0] / SYSCALL_PINGS, [(name, calls / SYSCALL_PINGS) for name, calls in top]
    except (OSError, subprocess.SubprocessError):
        return None
    finally:
        os.unlink(output)


def large_bodies(server, count):
    """CPU ms per holder request carrying a 1 MiB body, for each kind."""
    pad = "a" * (BODY_BYTES - 200)
    kinds = (
        ("ping carrying a 1 MiB string", lambda n: '{"jsonrpc":"2.0","id":%d,"method":"ping","params":{"pad":"%s"}}'
         % (n, pad), count),
        ("1 MiB [{},{},...] batch", lambda n: "[" + ",".join(["{}"] * ((BODY_BYTES - 2) // 3)) + "]",
         max(count // 4, 2)),
    )
    out = []
    for name, make, times in kinds:
        bodies = [make(n + 1) for n in range(times + 1)]
        post(server, bodies[0])  # warm-up
        before = server.cpu_seconds()
        statuses = set()
        for body in bodies[1:]:
            statuses.add(post(server, body)[0])
        out.append((name, (server.cpu_seconds() - before) * 1000 / times, times, statuses))
    return out


def burst(server, threads, each):
    """Resident size before, peak during and 2 s after `threads` holders each
    sending `each` 1 MiB bodies at once."""
    pid = server.process.pid
    before = resident_kib(pid, "VmRSS")
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as refs:
            refs.write("5")
    except OSError:
        pass
    body = '{"jsonrpc":"2.0","id":7,"method":"ping","params":{"pad":"%s"}}' % ("b" * (BODY_BYTES - 200))

    def sender():
        for _ in range(each):
            post(server, body)

    workers = [threading.Thread(target=sender) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    peak = resident_kib(pid, "VmHWM")
    time.sleep(2)
    return before, peak, resident_kib(pid, "VmRSS")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True, help="the http_bench_server binary")
    parser.add_argument("--floor", help="the http_floor_server binary")
    parser.add_argument("--kestrane", required=True, help="the kestrane binary (pair, token)")
    parser.add_argument("--seconds", type=int, default=int(os.environ.get("BENCH_COST_SECONDS", "5")))
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_COST_ROUNDS", "5")))
    parser.add_argument("--large-count", type=int, default=int(os.environ.get("BENCH_COST_LARGE", "20")))
    parser.add_argument("--server-core", default=os.environ.get("BENCH_HTTP_SERVER_CORE", "0"))
    parser.add_argument("--server-cores-two", default=os.environ.get("BENCH_HTTP_SERVER_CORES_TWO"),
                        help="the two cores of the second table (default: --server-core and the next one)")
    parser.add_argument("--wrk-cores", default=os.environ.get("BENCH_HTTP_WRK_CORES"))
    parser.add_argument("--only-large-bodies", action="store_true",
                        help="only the 1 MiB holder bodies and the burst (to compare builds)")
    arguments = parser.parse_args()

    cores = os.cpu_count() or 1
    two = arguments.server_cores_two
    if two is None:
        first = int(arguments.server_core) if arguments.server_core.isdigit() else 0
        two = "%d,%d" % (first, (first + 1) % cores)
    wrk_cores = arguments.wrk_cores
    if wrk_cores is None:
        wrk_cores = ",".join(str(c) for c in range(cores) if str(c) != arguments.server_core) if cores > 1 else ""
    wrk_cores_two = arguments.wrk_cores
    if wrk_cores_two is None:
        wrk_cores_two = ",".join(str(c) for c in range(cores) if str(c) not in two.split(","))
    two_skipped = None
    if cores < 4:
        two_skipped = "%d cores: the servers' two and wrk's own need at least four" % cores
    root = tempfile.mkdtemp(prefix="kestrane-http-cost-")
    servers = []
    try:
        env = http_bench.private_env(root, "kestrane")
        kestrane = http_bench.Server("kestrane", [arguments.server], env,
                                     token=http_bench.kestrane_token(arguments.kestrane, env),
                                     core=arguments.server_core)
        servers.append(kestrane)
        kestrane.open_session()
        if not arguments.only_large_bodies:
            if not arguments.floor or not shutil.which("wrk"):
                print("bench: the floor server or wrk is missing; no CPU table", file=sys.stderr)
            else:
                floor = http_bench.Server("floor", [arguments.floor], http_bench.private_env(root, "floor"),
                                          core=arguments.server_core)
                floor.session = "-"
                servers.append(floor)
                print("== server CPU per request against a minimal HTTP server (one request per connection, "
                      "both on core %s, %d rounds of %d s in turns)" % (arguments.server_core, arguments.rounds,
                                                                       arguments.seconds))
                one_core = print_cpu_table(cpu_table([floor, kestrane], arguments, wrk_cores), arguments.rounds)
                print()
                two_cores = {}
                traced = [(floor, "floor"), (kestrane, "kestrane")]
                if two_skipped:
                    print("== the same on two cores: skipped (%s)" % two_skipped)
                else:
                    env_two = http_bench.private_env(root, "kestrane-two")
                    kestrane_two = http_bench.Server("kestrane", [arguments.server], env_two,
                                                     token=http_bench.kestrane_token(arguments.kestrane, env_two),
                                                     core=two)
                    servers.append(kestrane_two)
                    kestrane_two.open_session()
                    floor_two = http_bench.Server("floor", [arguments.floor],
                                                  http_bench.private_env(root, "floor-two"), core=two)
                    floor_two.session = "-"
                    servers.append(floor_two)
                    print("== the same with both servers allowed two cores (%s; wrk on %s), %d rounds of %d s"
                          % (two, wrk_cores_two, arguments.rounds, arguments.seconds))
                    two_cores = print_cpu_table(cpu_table([floor_two, kestrane_two], arguments, wrk_cores_two),
                                                arguments.rounds)
                    traced.append((kestrane_two, "kestrane on two cores"))
                    print()
                print("goal: ping at most %.1fx the floor's CPU: %s; %s" % (
                    GOAL_PING_VS_FLOOR, goal_line("one core", one_core),
                    "two cores skipped (%s)" % two_skipped if two_skipped else goal_line("two cores", two_cores)))
                print()
                print("== system calls per ping (strace -c over %d sequential pings, every thread)" % SYSCALL_PINGS)
                for server, label in traced:
                    counted = syscalls_per_ping(server)
                    if counted is None:
                        print("%-22s strace could not count" % label)
                        continue
                    print("%-22s %5.1f per ping: %s" % (label, counted[0], ", ".join(
                        "%s %.1f" % (name, calls) for name, calls in counted[1])))
                print()
        print("== a token holder's 1 MiB bodies (server CPU per request, sequential)")
        for name, cpu_ms, times, statuses in large_bodies(kestrane, arguments.large_count):
            print("%-34s %8.2f ms per request (%d requests, statuses %s)"
                  % (name, cpu_ms, times, ",".join(str(s) for s in sorted(statuses))))
        before, peak, after = burst(kestrane, 16, 4)
        print("memory: %.1f MiB before a burst of 64 such bodies from 16 holders at once, peak %.1f MiB, "
              "%.1f MiB kept 2 s after" % (before / 1024, peak / 1024, after / 1024))
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
