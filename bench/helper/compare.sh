#!/usr/bin/env bash
# Runs the helper benchmarks and, beside them, the floor for one shell
# command: a plain loop of `/bin/sh -c true` started from bash.
set -euo pipefail
build_dir=${VESK_BUILD_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/build}
"$build_dir/bench/helper_bench" --benchmark_min_time=1
n=1000
start=$(date +%s%N)
for _ in $(seq $n); do /bin/sh -c true; done
end=$(date +%s%N)
echo "bash loop of /bin/sh -c true: $(( (end - start) / n / 1000 )) us per command"
