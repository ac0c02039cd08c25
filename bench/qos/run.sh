#!/usr/bin/env bash
# Builds the QoS benchmark and runs it in the sandbox, in a network namespace
# of its own: the selection of 5,000 rules with 10,000 active devices, then
# the marking and shaping scripts of 1,000 classes on one uplink and its IFB
# (run twice: once from nothing, once over the classes in place), and the
# flush. Targets: selection under 100 ms, scripts under 3 s.
#
#   bench/qos/run.sh [rules (5000)] [devices (10000)] [classes (1000)]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir" VESK_SOURCE_DIR="$project"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target qos_bench
exec "$project/tools/sandbox" "$project/tools/netns-exec" "$build_dir/bench/qos_bench" "$@"
