#!/usr/bin/env bash
# Builds and installs the project, then runs the firewall rebuild benchmark in
# the sandbox beside the test servers: 1,000 rules and 5,000 devices, the real
# ipset, iptables-restore, squid check, tc and ip, and a real worker for the
# QoS and routing tasks. Prints each phase's time and the agent's CPU time
# beside the host programs'.
# Targets: the whole rebuild under 5 s; the agent's own time below the host
# programs'.
#
#   bench/firewall/rebuild.sh [rules (1000)] [devices (5000)] [measured runs (5)]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir" VESK_SOURCE_DIR="$project"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir"

# shellcheck disable=SC2016
"$project/tools/sandbox" bash -c '
  set -u
  cmake --install "$VESK_BUILD_DIR" >/dev/null || exit 1
  "$0/tools/test-servers" start >/dev/null || exit 1
  "$VESK_BUILD_DIR/bench/rebuild_bench" "${@:1}"
  status=$?
  "$0/tools/test-servers" stop
  exit $status
' "$project" "$@"
