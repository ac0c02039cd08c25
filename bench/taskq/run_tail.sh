#!/usr/bin/env bash
# Where the slow round trips of the Python sender spend their time (see
# tail.py), for our worker and Celery's. Builds what it needs like run.sh.
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VESK_BUILD_DIR:-$project/build}
cmake -S "$project" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target vesk-taskhub bench.taskq.noop_jobs taskq_bench_sender
"$project/tools/sandbox" bash -c '
  "$0/tools/test-servers" start >/dev/null || exit 1
  /usr/bin/python3 "$0/bench/taskq/tail.py" "$1"
  status=$?
  "$0/tools/test-servers" stop >/dev/null
  exit $status
' "$project" "$build"
