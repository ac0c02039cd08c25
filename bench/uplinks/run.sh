#!/usr/bin/env bash
# Builds the uplink reachability benchmark and runs it in the sandbox against
# the test servers: one pass of the check over 1, 4 and 8 uplinks (macvlans on
# one tap, the two probe targets in a namespace of their own), half of them
# down (their echo requests dropped at the targets), then all of them down.
# Target: 8 uplinks, all down, within the check's 2-s period.
#
#   bench/uplinks/run.sh [uplink counts...]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" uplink_status_bench "$@"
