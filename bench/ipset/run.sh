#!/usr/bin/env bash
# Builds the address-set benchmark and runs it in the sandbox (its own network
# namespace, so the kernel sets are the sandbox's): 100,000 members in 1,000
# sets rendered, loaded as the agent loads them (temporary sets swapped into
# place), and the longest time a probed set was seen without its members
# while it reloaded. Targets: render under 200 ms; sets empty 0.
#
#   bench/ipset/run.sh [sets] [members per set] [rounds]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir"

# shellcheck disable=SC2016
"$project/tools/sandbox" bash -c '
  set -u
  cmake --install "$VESK_BUILD_DIR" >/dev/null || exit 1
  echo "{\"log_level\": \"info\"}" > /etc/vesk/log_settings.json
  "$VESK_BUILD_DIR/bench/ipset_bench" "$@"
' ipset_bench "$@"
