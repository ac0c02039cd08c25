#!/usr/bin/env bash
# Builds the route selection benchmark and runs it in the sandbox against the
# test servers: 5,000 route rules (parents with fallbacks and children, every
# kind of source) selected on a node with 10,000 devices. Target: under 100 ms.
#
#   bench/route/run.sh [rules] [devices]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" route_bench "$@"
