#!/usr/bin/env bash
# Builds what the task-queue benchmark needs and runs it in the sandbox
# beside its Redis. BENCH_BURST and BENCH_TRIPS set the sizes.
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VESK_BUILD_DIR:-$project/build}
cmake -S "$project" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target vesk-taskhub bench.taskq.noop_jobs taskq_bench_sender
"$project/tools/sandbox" bash -c '
  "$0/tools/test-servers" start >/dev/null || exit 1
  /usr/bin/python3 "$0/bench/taskq/compare.py" "$1"
  status=$?
  "$0/tools/test-servers" stop >/dev/null
  exit $status
' "$project" "$build"
