#!/usr/bin/env bash
# Builds the interfaces-file benchmark and runs it in the sandbox against the
# test servers' MariaDB: configure_interfaces with 10, 100 and 1,000
# interfaces, with wall time, SQL statements and processes started.
#
#   bench/network/netconf_run.sh
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" netconf_bench "$@"
