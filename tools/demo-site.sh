# shellcheck shell=bash
# The second half of tools/demo (sourced, not run): the node's own job on a
# small site. Needs what start_node set ($work, $tool, $bootstrap, $topic,
# $schema, $node) and the send function of tools/demo.

fixtures=$project/tests/fixtures/demo
uplink=wan0
ifb=ifb105  # 100 + the uplink's routing mark 5

echo "== the site: the installation, two LAN bridges on taps, an uplink on a macvlan"
cmake --install "$build" >"$work/install.out" 2>&1
mkdir -p /etc/iproute2/rt_tables.d /etc/squid/ssl_cert /var/log/squid
cp "$project/deploy/iproute2/rt_tables.d/vesk.conf" /etc/iproute2/rt_tables.d/vesk.conf
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=demo-proxy-ca -days 30 \
  -keyout "$work/ca.key" -out "$work/ca.crt" >/dev/null 2>&1
cat "$work/ca.crt" "$work/ca.key" >/etc/squid/ssl_cert/vesk_proxy_ca.pem

# The taps, held open so that their links have a carrier.
start taps "$tool" taps tap0 tap1 utap
wait_for "[ -s '$work/taps.out' ]" 10
# LAN bridges, each with a tap as its member.
for lan in "br0 tap0 10.60.0.1" "br1 tap1 10.61.0.1"; do
  read -r bridge tap address <<<"$lan"
  ip link add "$bridge" type bridge forward_delay 0
  ip link set "$tap" master "$bridge"
  ip addr add "$address/24" dev "$bridge"
  ip link set "$tap" up
  ip link set "$bridge" up
done
# The uplink: a macvlan on a tap, set up by its init script (the routing
# table, the root and ingress qdiscs, the IFB).
ip link set utap up
ip link add "$uplink" link utap type macvlan mode bridge
ip addr add 10.9.0.2/24 dev "$uplink"
ip link set "$uplink" up
"$tool" render "$project/templates/network/route_script.template" \
  "{\"name\": \"$uplink\", \"mark\": 5, \"ip\": \"10.9.0.2\", \"network\": \"10.9.0.0/24\", \"gateway\": \"10.9.0.1\"}" \
  >"$work/uplink.sh"
bash "$work/uplink.sh"

mariadb --socket=/run/mysqld/mysqld.sock vesk <<'SQL'
DELETE FROM network_interfaces;
INSERT INTO network_interfaces (id, name, type, ip, network, gateway) VALUES
  (31, 'br0', 'bridge', '10.60.0.1', '10.60.0.0/24', NULL),
  (32, 'br1', 'bridge', '10.61.0.1', '10.61.0.0/24', NULL),
  (33, 'wan0', 'wan', '10.9.0.2', '10.9.0.0/24', '10.9.0.1');
SQL
# The uplink's interface file, as network setup writes it.
echo '{"id": 33, "name": "wan0", "type": "wan", "ip": "10.9.0.2", "network": "10.9.0.0/24", "data": null}' \
  >/etc/vesk/33.config
"$tool" store wan 1 "{\"name\": \"$uplink\", \"mark\": 5}"
for bridge in br0 br1; do
  wait_for "ip -brief link show $bridge | grep -q ' UP '" 5
done
ip -brief address show | sed 's/^/  /'

echo "== the stand-in cloud serves $fixtures/cloud"
cp -r "$fixtures/cloud" "$work/cloud"
start cloud "$tool" cloud "$work/cloud"
cloud_pid=${started[-1]}
wait_for "[ -s '$work/cloud.out' ]" 10
cloud_url=$(head -n 1 "$work/cloud.out")
echo "{\"config\": \"$cloud_url/\"}" >/etc/vesk/service_urls.json
"$tool" store config Cloud '{"token": "demo-token"}'
echo "cloud at $cloud_url"

# The rules in force without counters, and the node's own chains' lines.
rules_in_force() { iptables-save | grep -v '^#' | sed 's/\[[0-9]*:[0-9]*\]//'; }
builtin_chain='-A (INPUT|OUTPUT|FORWARD|PREROUTING|POSTROUTING) '

# rebuild ID: sends firewall.rebuild {"proxy": true}, prints the answers to
# it and to the tasks it started and the cloud requests it made; succeeds
# when the rebuild did.
rebuild() {
  local seen
  seen=$(wc -l <"$work/cloud.out")
  send "$1" firewall.rebuild '{"proxy": true}'
  echo "== the cloud receives (the rebuild's answers, those of its tasks indented)"
  "$tool" follow "$bootstrap" "$topic" "$schema" 120 "$1" | tee "$work/$1.answers"
  echo "== what the node fetched from the cloud"
  tail -n +"$((seen + 1))" "$work/cloud.out" | grep '^cloud: ' | sort | uniq -c | sed 's/^ */  /'
  # Both the answer that it was queued and the task's own say success.
  [ "$(grep -c "^$1  firewall.rebuild  completed  success=true" "$work/$1.answers")" = 2 ]
}

echo "== the cloud sends"
if ! rebuild rebuild-1; then
  echo "demo: the rebuild did not succeed" >&2
  exit 1
fi

echo "== in force: address sets (members)"
for set in $(ipset list -n | sort); do
  printf '  %-28s %s\n' "$set" "$(ipset list -t "$set" | sed -n 's/^Number of entries: //p')"
done
echo "== in force: the node's own filter and nat chains (iptables-save)"
for table in filter nat; do
  echo "  *$table"
  iptables-save -t "$table" | grep '^-A ' | grep -Ev -- "$builtin_chain" | sed 's/^/  /'
done
echo "== in force: QoS classes (tc class show)"
for dev in "$uplink" "$ifb"; do
  tc class show dev "$dev" | sed "s/^/  $dev: /"
done
echo "== in force: the route mark"
iptables -t mangle -S VESK_ROUTES | grep MARK | sed 's/^/  /'
ip rule show | grep fwmark | sed 's/^/  /'
echo "== in force: the proxy configuration"
if squid -k parse -f /etc/squid/squid.conf >"$work/squid-parse.out" 2>&1; then
  echo "  squid -k parse accepts /etc/squid/squid.conf ($(grep -c . /etc/squid/squid.conf) lines)"
else
  echo "  squid -k parse refuses /etc/squid/squid.conf:"
  tail -n 5 "$work/squid-parse.out" | sed 's/^/    /'
  exit 1
fi

echo "== the cloud adds a rule: user 13 (bob) may not reach 192.0.2.99"
rules_in_force >"$work/before.rules"
jq '.firewall_rules += [{"id": 13, "source_type": "user", "source_id": 13, "destination_type": "ip",
      "destination_id": "192.0.2.99", "action": "deny", "destination_factor_type": "",
      "destination_factor_id": "", "module": null, "status": true}]' \
  "$fixtures/cloud/firewall/dataset.json" >"$work/cloud/firewall/dataset.json"
reloads=$(grep -c '^cloud: reloaded' "$work/cloud.out" || true)
kill -HUP "$cloud_pid"
wait_for "[ \$(grep -c '^cloud: reloaded' '$work/cloud.out') -gt $reloads ]" 10
if ! rebuild rebuild-2; then
  echo "demo: the second rebuild did not succeed" >&2
  exit 1
fi
rules_in_force >"$work/after.rules"
echo "== the difference in iptables-save"
diff "$work/before.rules" "$work/after.rules" | grep '^[<>]' | sed 's/^</  -/; s/^>/  +/' || true
if ! grep -q -- '^-A CUSTOMFRWD -d 192.0.2.99/32 -m set --match-set u_13 src .*-j LOG_DROP$' "$work/after.rules"; then
  echo "demo: the new deny is not in force" >&2
  exit 1
fi
echo "the new rule is in force"
