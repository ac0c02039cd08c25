#!/usr/bin/env bash
# Builds the edge distribution benchmark and runs it in the sandbox beside the
# test servers' Redis (the distribution counter): one distribution of a
# controller with 100 edges, 10,000 devices and 1,000 rules, CPU time per
# run. Target: under 1 s.
#
#   bench/edge/run.sh [edges (100)] [devices (10000)] [rules (1000)]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" edge_bench "$@"
