#!/usr/bin/env bash
# Builds the stale-client benchmark and runs it in the sandbox against the
# test servers: one pass of the client check over 100 and 1,000 devices on a
# bridge, half of them present in the neighbour table and half absent (their
# pings go unanswered). Target: 1,000 devices within the task's 60 s.
#
#   bench/services/run.sh [device counts...]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" stale_clients_bench "$@"
