#!/usr/bin/env bash
# Builds the network-inventory benchmark and runs it in the sandbox against the
# test servers' MariaDB: the firewall's inventory of a node with 500 interfaces
# (each with its configuration file) and 500 VPN servers. Target: under 50 ms.
#
#   bench/firewall/run.sh [interfaces] [vpn rows]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target inventory_bench

# shellcheck disable=SC2016
"$project/tools/sandbox" bash -c '
  set -u
  "$0/tools/test-servers" start >/dev/null || exit 1
  "$VESK_BUILD_DIR/bench/inventory_bench" "${@}"
  status=$?
  "$0/tools/test-servers" stop
  exit $status
' "$project" "$@"
