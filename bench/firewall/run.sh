#!/usr/bin/env bash
# Builds the network-inventory benchmark and runs it in the sandbox against the
# test servers' MariaDB: the firewall's inventory of a node with 500 interfaces
# (each with its configuration file) and 500 VPN servers. Target: under 50 ms.
#
#   bench/firewall/run.sh [interfaces] [vpn rows]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" inventory_bench "$@"
