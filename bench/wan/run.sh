#!/usr/bin/env bash
# Builds the uplink routing benchmark and runs it in the sandbox against the
# test servers' MariaDB: update_wan_routes with 4 uplinks and 500 VPN rows,
# with the render and run time per uplink.
#
#   bench/wan/run.sh [rounds]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target wan_bench

# shellcheck disable=SC2016
"$project/tools/sandbox" bash -c '
  set -u
  "$0/tools/test-servers" start >/dev/null || exit 1
  "$VESK_BUILD_DIR/bench/wan_bench" "${@}"
  status=$?
  "$0/tools/test-servers" stop
  exit $status
' "$project" "$@"
