#!/usr/bin/env bash
# Builds a node and runs it in the sandbox, then sends it cloud requests:
# first one at a time, then a burst, and prints events per second and the
# round trip (request produced -> task's answer consumed) at p50 and p99.
# BENCH_WORKERS (worker processes, default 4), BENCH_TRIPS (default 200)
# and BENCH_BURST (default 1000) set the sizes.
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export VESK_BUILD_DIR=${VESK_BUILD_DIR:-$project/build}
cmake -S "$project" -B "$VESK_BUILD_DIR" -G Ninja >/dev/null
cmake --build "$VESK_BUILD_DIR" --target vesk-receiver vesk-transmitter vesk-taskhub vesk-demo \
  bench.link.echo_jobs link_bench >/dev/null
NODE_LOG_LEVEL=error "$project/tools/sandbox" bash -c '
  set -euo pipefail
  project=$0
  source "$project/tools/demo-node.sh"
  start_node bench.link.echo_jobs "$1" >/dev/null
  "$VESK_BUILD_DIR/bench/link_bench" "$bootstrap" "$topic" "$schema" "$node" "$1" "$2" "$3"
' "$project" "${BENCH_WORKERS:-4}" "${BENCH_TRIPS:-200}" "${BENCH_BURST:-1000}"
