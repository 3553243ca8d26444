#!/usr/bin/env bash
# The main job on the mock desktop. Grows with the product.
set -euo pipefail
build_dir=${1:-build/release}
bin="$build_dir/src/app/kestrane"
if [[ ! -x "$bin" ]]; then
  echo "demo: the kestrane executable is not built yet; only the libraries exist so far." >&2
  exit 0
fi
"$bin" version
