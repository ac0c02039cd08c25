#!/usr/bin/env bash
# Builds the antivirus benchmark and runs it in the sandbox beside the test
# servers: the time of one add_signature on a 10,000-line rule file (target
# under 5 ms), and the signatures per second of a 2,000-signature rebuild
# through a real worker with the antivirus tasks (target 200).
#
#   bench/antivirus/run.sh [lines (10000)] [signatures (2000)]
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
exec "$project/tools/bench-with-servers" antivirus_bench "$@"
