#!/usr/bin/env bash
# The main job on the mock desktop: an MCP client drives `kestrane --mock mcp`
# through one approval loop while a "person" approves the ticket with
# `kestrane approve`, then the audit log is verified.
set -euo pipefail
build_dir=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build_dir/src/app/kestrane"
if [[ ! -x "$bin" ]]; then
  echo "demo: $bin is missing; run 'make demo' to build it first." >&2
  exit 1
fi
echo "== kestrane version"
"$bin" version
exec python3 "$here/mcp_demo_client.py" "$bin"
