#!/usr/bin/env bash
# Builds the login worker's benchmark and runs it in the sandbox beside the
# test servers: one "add" of an address while the cloud's log and device
# services answer later than the read time-out. Target: the hook run ends
# within its deadline (5 s here; 20 s on a node).
#
#   bench/vpn/vpnauth.sh [deadline seconds] [read time-out seconds]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" vpnauth_bench "$@"
