#!/usr/bin/env bash
# Builds the connector status benchmark and runs it in the sandbox against the
# test servers: one status run over 50 connectors of 10 tunnels, the strongSwan
# listing captured, the reports PUT to the stand-in cloud. Prints the run time
# and the processes the run started. Target: under 10 s.
#
#   bench/services/connector_status_run.sh [connectors] [tunnels]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" connector_status_bench "$@"
