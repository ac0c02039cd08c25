#!/usr/bin/env bash
# Builds the DHCP server benchmark and runs it in the sandbox beside a real
# kea-dhcp4 and kea-ctrl-agent (private configurations, control socket in a
# temporary folder, the agent on 127.0.0.1:8000, a bridge to serve), with
# the sandbox's `service` stub reporting the server as running.
#
#   bench/leasesrv/run.sh [benchmark arguments...]
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" --target leasesrv_bench

# shellcheck disable=SC2016
"$project/tools/sandbox" bash -c '
  set -eu
  run=$(mktemp -d /tmp/kea-bench.XXXXXX)
  export KEA_PIDFILE_DIR=$run KEA_LOCKFILE_DIR=$run
  ip link add br-bench type bridge
  ip addr add 10.20.0.1/16 dev br-bench
  ip link set br-bench up
  cat > "$run/dhcp4.conf" <<CONF
{"Dhcp4": {"interfaces-config": {"interfaces": []},
  "control-socket": {"socket-type": "unix", "socket-name": "$run/kea4-ctrl-socket"},
  "lease-database": {"type": "memfile", "persist": false},
  "loggers": [{"name": "kea-dhcp4", "output_options": [{"output": "$run/dhcp4.log"}], "severity": "WARN"}]}}
CONF
  cat > "$run/agent.conf" <<CONF
{"Control-agent": {"http-host": "127.0.0.1", "http-port": 8000,
  "control-sockets": {"dhcp4": {"socket-type": "unix", "socket-name": "$run/kea4-ctrl-socket"}},
  "loggers": [{"name": "kea-ctrl-agent", "output_options": [{"output": "$run/agent.log"}], "severity": "WARN"}]}}
CONF
  kea-dhcp4 -c "$run/dhcp4.conf" & server=$!
  kea-ctrl-agent -c "$run/agent.conf" & agent=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -H "Content-type: application/json" \
      -d "{\"command\": \"status-get\", \"service\": [\"dhcp4\"]}" http://127.0.0.1:8000/ && break
    sleep 0.1
  done
  echo "{\"log_level\": \"info\"}" > /etc/vesk/log_settings.json
  rules="$VESK_SANDBOX/stubs/service.d"
  mkdir -p "$rules"
  printf "active (running)\n" > "$rules/0000.out"
  printf "* status" > "$rules/0000.pattern"
  set +e
  "$VESK_BUILD_DIR/bench/leasesrv_bench" "$@"
  status=$?
  kill "$agent" "$server"
  wait
  exit $status
' "$@"
