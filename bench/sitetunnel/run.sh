#!/usr/bin/env bash
# Builds the site tunnel benchmark and runs it in the sandbox against the
# test servers: Tunnel.save of a WireGuard tunnel (wireguard-go) with restart
# true against 1, 4 and 8 marked uplinks, with the agent's own time.
#
#   bench/sitetunnel/run.sh [rounds]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target site_tunnel_bench

# shellcheck disable=SC2016
"$project/tools/sandbox" bash -c '
  set -u
  cmake --install "$VESK_BUILD_DIR" >/dev/null || exit 1
  "$0/tools/test-servers" start >/dev/null || exit 1
  "$VESK_BUILD_DIR/bench/site_tunnel_bench" "${@}"
  status=$?
  "$0/tools/test-servers" stop
  exit $status
' "$project" "$@"
