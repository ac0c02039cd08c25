#!/usr/bin/env bash
# Builds and installs the project, then runs the iptables manager benchmark in
# the sandbox, in a network namespace of its own with the address sets of the
# ipset template and the sets its rules name: render and load of 1,000 and
# 10,000 rules beside a plain iptables-restore -n of the same file.
# Target: render of 10,000 rules under 300 ms.
#
#   bench/iptables/manager.sh
set -euo pipefail

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${VESK_BUILD_DIR:-$project/build}
export VESK_BUILD_DIR="$build_dir"
"$project/tools/install-deps"
cmake -S "$project" -B "$build_dir" -G Ninja -DVESK_BENCH=ON >/dev/null
cmake --build "$build_dir" --target iptables_manager_bench library.firewall.iptables

# shellcheck disable=SC2016
"$project/tools/sandbox" bash -c '
  set -eu
  cmake --install "$VESK_BUILD_DIR" >/dev/null
  exec unshare --net -- bash -c "
    set -eu
    ip link set lo up
    grep -E \"^create [a-z_]+ hash:[a-z]+\" /opt/control.setvesk/templates/firewall/ipset.template |
      sed -E \"s/^(create [a-z_]+ hash:[a-z]+).*/\\1/\" | sort -u | ipset restore
    for i in 0 1 2 3 4 5 6 7 8 9; do
      ipset create u_\$i hash:net; ipset create g_\$i hash:net; ipset create t_lab\$i hash:net
    done
    \"\$VESK_BUILD_DIR/bench/iptables_manager_bench\"
  "
'
