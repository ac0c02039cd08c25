#!/usr/bin/env bash
# Redirects per second of the block-page redirector on 127.0.0.1:9999, with
# p50 and p99, driven by wrk for a bounded time (seconds, default 10) with a
# devices file of 10,000 users and a stand-in cloud that answers at once;
# then how long a browser waits when the cloud is down. Runs in the sandbox,
# whose /etc/vesk and /tmp/VESK_CONFIG are its own.
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export VESK_BUILD_DIR=${VESK_BUILD_DIR:-$project/build}
"$project/tools/install-deps"
cmake -S "$project" -B "$VESK_BUILD_DIR" -G Ninja >/dev/null
cmake --build "$VESK_BUILD_DIR" --target vesk-scanredirect scanredirect_bench >/dev/null
"$project/tools/sandbox" "$VESK_BUILD_DIR/bench/scanredirect_bench" "$VESK_BUILD_DIR/bin/vesk-scanredirect" "$@"
