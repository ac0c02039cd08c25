#!/usr/bin/env bash
# Builds the WireGuard benchmark and runs it in the sandbox: the main
# configuration rendered and written for 1,000 and 5,000 peers, and one idle
# check over 5,000 peers of which none is idle. Target: under 100 ms each at
# 5,000. Then the OpenVPN renewals: the time from a server's stop to its
# start, target under 20 ms.
#
#   bench/vpn/run.sh [rounds]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target wireguard_bench openvpn_bench
"$project/tools/sandbox" "$build_dir/bench/wireguard_bench" "$@"
"$project/tools/sandbox" "$build_dir/bench/openvpn_bench" "$@"
