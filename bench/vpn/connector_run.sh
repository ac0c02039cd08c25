#!/usr/bin/env bash
# Builds the connector rules benchmark and runs it in the sandbox against the
# test servers: the rules of 20 connectors with 5 selector pairs each, with
# real iptables and conntrack. Target: under 5 s.
#
#   bench/vpn/connector_run.sh [connectors] [pairs]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" connector_rules_bench "$@"
