#!/usr/bin/env bash
# Answers per second of the SSL-exemption helper over a pipe with 10, 1,000
# and 10,000 networks in the set noinspection, beside `ipset test` run per
# request, then the prefix table alone. The set is made inside the sandbox's
# own network namespace, so the host is not touched. Sizes can be given as
# arguments (default 10 1000 10000).
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export VESK_BUILD_DIR=${VESK_BUILD_DIR:-$project/build}
cmake -S "$project" -B "$VESK_BUILD_DIR" -G Ninja >/dev/null
cmake --build "$VESK_BUILD_DIR" --target zelto-squid-external-ssl-users-acl ssl_acl_bench lpm_bench >/dev/null
"$project/tools/sandbox" "$VESK_BUILD_DIR/bench/ssl_acl_bench" \
  "$VESK_BUILD_DIR/bin/zelto-squid-external-ssl-users-acl" "$@"
"$VESK_BUILD_DIR/bench/lpm_bench"
