#!/usr/bin/env bash
# Builds the devices-refresh benchmark and runs it in the sandbox against the
# test servers' Redis and a stand-in cloud: one request_active_users on a
# dataset of 10,000 online devices and 1,000 tags, with the time of each phase
# and the Redis round trips. Target: under 1 s in all.
#
#   bench/policy/run.sh [devices] [tags]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" policy_bench "$@"
