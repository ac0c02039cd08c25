#!/usr/bin/env bash
# Builds the retry-queue replay benchmark and runs it in the sandbox: a
# 1,000-line heartbeat queue replayed against a stand-in log service that
# refuses every tenth record (posts, write calls, wall time per post).
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target monitor_bench >/dev/null
"$project/tools/sandbox" "$build_dir/bench/monitor_bench"
