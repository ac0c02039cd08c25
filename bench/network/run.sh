#!/usr/bin/env bash
# Builds the bridge benchmark and runs it in the sandbox against the test
# servers' MariaDB: upsert_bridge with 32 member taps on a new bridge, then
# delete_bridge, with wall time, host commands, regenerations and the
# agent's own time.
#
#   bench/network/run.sh [rounds]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target network_bench

# shellcheck disable=SC2016
"$project/tools/sandbox" bash -c '
  set -u
  "$0/tools/test-servers" start >/dev/null || exit 1
  "$VESK_BUILD_DIR/bench/network_bench" "${@}"
  status=$?
  "$0/tools/test-servers" stop
  exit $status
' "$project" "$@"
