#!/usr/bin/env bash
# Builds the IDS alert relay benchmark and runs it in the sandbox: alerts
# relayed per second to a stand-in log service that answers at once (target
# at least 500/s), and the datagrams a full socket queue refuses.
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target alert_bench >/dev/null
"$project/tools/sandbox" "$build_dir/bench/alert_bench"
