#!/usr/bin/env bash
# Builds the DHCP and DNS assembly benchmark and runs it in the sandbox
# against the test servers' MariaDB: 100 bridges, 100 VLANs and 100 tunnels,
# with wall time and SQL statements.
#
#   bench/network/dhcpdns_run.sh
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" dhcpdns_bench "$@"
