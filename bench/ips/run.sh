#!/usr/bin/env bash
# Builds the intrusion-prevention benchmark and runs it in the sandbox beside
# the test servers: the signatures per second of a 5,000-signature rebuild
# over 25 pages of the stand-in cloud (target 1,000), and the time of
# filter_rules on a 50,000-line community file with 10,000 enabled ids
# (target under 1 s).
#
#   bench/ips/run.sh [signatures (5000)] [community lines (50000)] [enabled ids (10000)]
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exec "$project/tools/bench-with-servers" ips_bench "$@"
