#!/usr/bin/env bash
# Prints our pool's operations per second beside redis-benchmark's on the
# same server: plain GET and SET, JSON document write and member read (for
# redis-benchmark, the function library's calls sent directly), with one and
# with eight clients. Runs itself inside tools/sandbox and starts the servers.
#
#   bench/redis/compare.sh            (after ./run test or a build in ./build)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
build=${VESK_BUILD_DIR:-$project/build}

if [ -z "${VESK_SANDBOX:-}" ]; then
  export VESK_BUILD_DIR="$build"
  exec "$project/tools/sandbox" "$0" "$@"
fi

requests=${REQUESTS:-50000}
"$project/tools/test-servers" start >/dev/null
trap '"$project/tools/test-servers" stop' EXIT
work=$(mktemp -d)

"$build/bench/redis_bench" --benchmark_format=json --benchmark_min_time=1 >"$work/ours.json" 2>/dev/null

document='{"node_id":1042,"site_id":"77","sdn_id":5,"name":"wan1","mark":101,"status":1,"ip":"203.0.113.9"}'
peer() {  # name clients command...
  local name=$1 clients=$2; shift 2
  local rps
  # the test name may hold commas: rps is the seventh field from the end
  rps=$(redis-benchmark -p 6379 -c "$clients" -n "$requests" --csv "$@" | tail -n 1 | tr -d '"' | awk -F, '{print $(NF-6)}')
  echo "$name/threads:$clients $rps" >>"$work/peer.txt"
}
: >"$work/peer.txt"
for clients in 1 8; do
  peer Set "$clients" SET bench:plain xxx
  peer Get "$clients" GET bench:plain
  peer JsonSetDocument "$clients" FCALL vesk_json_set 1 bench:doc "" . "$document"
  peer JsonGetMember "$clients" FCALL vesk_json_get 1 bench:doc '"mark"' mark
done

/usr/bin/python3 - "$work/ours.json" "$work/peer.txt" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    name = b["name"].replace("/real_time", "")
    ours[name] = b.get("items_per_second", 0)
peer = dict(line.split() for line in open(sys.argv[2]) if line.strip())
print(f"{'operation':34} {'ours ops/s':>14} {'redis-benchmark':>16}")
for name in sorted(set(ours) | set(peer)):
    mine = f"{ours[name]:,.0f}" if name in ours else "-"
    theirs = f"{float(peer[name]):,.0f}" if name in peer else "-"
    print(f"{name:34} {mine:>14} {theirs:>16}")
PY
rm -rf "$work"
