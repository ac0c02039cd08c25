#!/usr/bin/env bash
# Builds the spool uploader benchmark and runs it in the sandbox: one
# clean-up over 2,000 files of 30 kB (target under 2 s) and one upload pass
# of 200 files to a stand-in log service (target under 10 s).
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target spool_bench >/dev/null
"$project/tools/sandbox" "$build_dir/bench/spool_bench"
