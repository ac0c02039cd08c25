#!/usr/bin/env bash
# Builds the device registry benchmark and runs it in the sandbox against the
# test servers: upsert (updates and new devices, without rebuild or device
# event) and the branch-network check on a node with 50,000 device rows and
# 500 interface rows. Target: p99 under 5 ms each.
#
#   bench/device/run.sh [devices] [interfaces] [operations]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" device_bench "$@"
