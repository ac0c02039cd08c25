#!/usr/bin/env bash
# Builds the ACL-cache benchmark and runs it in the sandbox against the test
# servers: one domain (1,000 sub-domain keys) cleared among 1,000,000 keys of
# the second key-value server. Prints the time and the longest block the
# server saw. Target: no block over 10 ms.
#
#   bench/services/acl_cache.sh [key count] [sub-domain count]
set -euo pipefail

exec "$(dirname "${BASH_SOURCE[0]}")/../../tools/bench-with-servers" acl_cache_bench "$@"
