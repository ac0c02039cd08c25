#!/usr/bin/env bash
# Builds the bridge benchmark and runs it in the sandbox against the test
# servers' MariaDB: upsert_bridge with 32 member taps on a new bridge, then
# delete_bridge, with wall time, host commands, regenerations and the
# agent's own time.
#
#   bench/network/run.sh [rounds]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" network_bench "$@"
