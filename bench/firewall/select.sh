#!/usr/bin/env bash
# Builds the rule-selection benchmark and runs it in the sandbox beside the
# test servers' Redis, with a stand-in cloud answering the private interfaces:
# 10,000 rules, 1,000 of them scheduled and 100 with a private network end.
# Target: the selection itself (without the cloud look-ups and the site
# script) under 100 ms.
#
#   bench/firewall/select.sh [rules] [scheduled] [network ends]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" select_bench "$@"
