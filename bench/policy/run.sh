#!/usr/bin/env bash
# Builds the devices-refresh benchmark and runs it in the sandbox against the
# test servers' Redis and a stand-in cloud: one request_active_users on a
# dataset of 10,000 online devices and 1,000 tags, with the time of each phase
# and the Redis round trips. Target: under 1 s in all.
#
#   bench/policy/run.sh [devices] [tags]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target policy_bench

# shellcheck disable=SC2016
"$project/tools/sandbox" bash -c '
  set -u
  "$0/tools/test-servers" start >/dev/null || exit 1
  "$VESK_BUILD_DIR/bench/policy_bench" "${@}"
  status=$?
  "$0/tools/test-servers" stop
  exit $status
' "$project" "$@"
