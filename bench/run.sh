#!/usr/bin/env bash
# Runs the benchmarks of a release build: every microbenchmark, then the stdio
# comparison of kestrane, the floor server and the TypeScript-SDK peer, which
# prints the side-by-side table with ratios, then what a proc_start of `true`
# costs with and without the sandbox (bench/proc_start_bench.py;
# BENCH_PROC_STARTS, default 200, BENCH_PROC_ROUNDS, default 5), then the HTTP table of
# bench/http_bench.py (wrk against the serve stack and the SDK's HTTP server;
# BENCH_HTTP_SECONDS, default 10, BENCH_HTTP_WARMUP, default 2, and
# BENCH_HTTP_AUDITED_ROUNDS, default 3, runs of the audited calls;
# BENCH_HTTP_SERVER_CORE, default 0, and BENCH_HTTP_WRK_CORES pin them), then the
# cost table of bench/http_cost.py (server CPU per request beside a minimal
# HTTP server, system calls per ping, a holder's 1 MiB bodies, memory after a
# burst), then the check that 5,000 token-less connection attempts from
# another process, a one-byte churn from four addresses, and half TLS
# ClientHellos from 20,000 addresses leave a token holder's calls answered
# (bench/flood_check.py), then the reader table
# of bench/reader_bench.py (BENCH_READER_ROUNDS, default 7).
#   bench/run.sh <release build dir>
# Environment: BENCH_REQUESTS (default 2000), BENCH_WARMUP (200), BENCH_BLOCK
# (100, requests per turn of a server), BENCH_COLD_STARTS (10), BENCH_FSYNC_SAMPLES (200), BENCH_MIN_TIME (0.2, seconds
# per microbenchmark), BENCH_FILTER (a microbenchmark filter, default all),
# BENCH_CRASH_KILLS (500, kills of the ticket crash check).
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: bench/run.sh <release build dir>" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)

echo "== machine: $(nproc) cores, $(uname -sr)"
if [[ -r /proc/cpuinfo ]]; then
  grep -m1 'model name' /proc/cpuinfo | sed 's/^model name[[:space:]]*: /== cpu: /'
fi

echo
echo "== microbenchmarks"
# Goal lines the microbenchmarks print ("... (goal ...) met|MISSED") are
# repeated at the end, beside the stdio table's.
micro_output=$(mktemp)
trap 'rm -f "$micro_output"' EXIT
while read -r name; do
  [[ -n "$name" ]] || continue
  echo "-- $name"
  "$build/bench/$name" --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" \
    --benchmark_filter="${BENCH_FILTER:-.}" 2>&1 | grep -v '^\*\*\*WARNING\*\*\*' | tee -a "$micro_output" || true
done <"$build/bench/microbenches.txt"

echo
echo "== tickets under kill -9 (approve and consume)"
"$build/bench/ticket_crash_check" --kills "${BENCH_CRASH_KILLS:-500}"

servers=()
kestrane="$build/src/app/kestrane"
if [[ -x "$kestrane" ]]; then
  servers+=(--server "kestrane=$kestrane --mock mcp")
else
  echo "bench: $kestrane is not built; the stdio table has no kestrane column" >&2
fi
servers+=(--server "floor=$build/bench/floor_server")
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  peers="$root/bench/peers"
  if [[ ! -f "$peers/node_modules/.package-lock.json" || "$peers/package-lock.json" -nt "$peers/node_modules/.package-lock.json" ]]; then
    (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
  servers+=(--server "peer=node $peers/server.mjs")
else
  echo "bench: node or npm is missing; the stdio table has no peer column" >&2
fi

echo
echo "== stdio round trips"
"$build/bench/stdio_bench" \
  --requests "${BENCH_REQUESTS:-2000}" --warmup "${BENCH_WARMUP:-200}" --block "${BENCH_BLOCK:-100}" \
  --cold-starts "${BENCH_COLD_STARTS:-10}" --fsync-samples "${BENCH_FSYNC_SAMPLES:-200}" \
  "${servers[@]}"

# What one proc_start of `true` costs the server (its CPU and its collected
# children's) and how long it takes until the end is recorded, with the sandbox
# and without (bench/proc_start_bench.py; BENCH_PROC_STARTS, default 200, and
# BENCH_PROC_ROUNDS, default 5; --baseline <binary> compares two builds).
echo
if [[ -x "$kestrane" ]]; then
  python3 "$root/bench/proc_start_bench.py" --kestrane "$kestrane" --starts "${BENCH_PROC_STARTS:-200}" \
    --rounds "${BENCH_PROC_ROUNDS:-5}" || echo "bench: the proc_start table failed" >&2
fi

# The HTTP table: wrk against the serve stack (bench/http_bench.py). wrk is a
# Debian package that only the benchmark needs, so it is installed here.
if ! command -v wrk >/dev/null 2>&1; then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get install -y -qq --no-install-recommends wrk >/dev/null || true
  elif command -v sudo >/dev/null 2>&1; then
    sudo apt-get install -y -qq --no-install-recommends wrk >/dev/null || true
  fi
fi
http_peer=()
if [[ -f "$root/bench/peers/node_modules/.package-lock.json" ]] && command -v node >/dev/null 2>&1; then
  http_peer=(--peer "$root/bench/peers/http-server.mjs")
fi
echo
if [[ -x "$kestrane" && -x "$build/bench/http_bench_server" ]]; then
  python3 "$root/bench/http_bench.py" --kestrane "$kestrane" --server "$build/bench/http_bench_server" "${http_peer[@]}"
else
  echo "bench: $build/bench/http_bench_server is not built; no HTTP table" >&2
fi

# What a request costs against a minimal HTTP server, system calls per ping,
# a token holder's 1 MiB bodies and the memory kept after a burst of them
# (bench/http_cost.py; BENCH_COST_SECONDS, default 5, BENCH_COST_ROUNDS, 5; the servers on one core, then on two).
echo
if [[ -x "$kestrane" && -x "$build/bench/http_bench_server" && -x "$build/bench/http_floor_server" ]]; then
  python3 "$root/bench/http_cost.py" --kestrane "$kestrane" --server "$build/bench/http_bench_server" \
    --floor "$build/bench/http_floor_server" || echo "bench: the cost table failed" >&2
fi

# Strangers' connection attempts while a token holder calls: pass or FAIL,
# and the holder's latency (never stops the benchmark).
echo
if [[ -x "$kestrane" ]]; then
  python3 "$root/bench/flood_check.py" --kestrane "$kestrane" || true
fi

# A connect-and-close churn with one silent connection a second: serve's
# resident size back within 8 MiB by the read deadline (pass or FAIL).
echo
if [[ -x "$kestrane" ]]; then
  python3 "$root/bench/churn_memory_check.py" --kestrane "$kestrane" || true
fi

# The reader table: snapshots of a 15,000-cell GTK tree view beside a Python
# AT-SPI walk with the same limits, on a display and bus of their own.
echo
echo "== reader (desktop_snapshot vs a Python AT-SPI walk)"
if [[ -x "$kestrane" && -x "$build/bench/tree_bench_app" ]] && command -v xvfb-run >/dev/null 2>&1 &&
  command -v dbus-run-session >/dev/null 2>&1 && /usr/bin/python3 -c 'import gi' 2>/dev/null; then
  env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS \
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" dbus-run-session -- \
    /usr/bin/python3 "$root/bench/reader_bench.py" --kestrane "$kestrane" --app "$build/bench/tree_bench_app" \
    2>/dev/null || echo "bench: the reader benchmark failed" >&2
else
  echo "bench: the reader table needs kestrane, bench/tree_bench_app, xvfb-run, dbus-run-session and Debian's python3-gi" >&2
fi

if grep -q '(goal ' "$micro_output"; then
  echo
  echo "== goals of the microbenchmarks"
  grep '(goal ' "$micro_output"
fi
