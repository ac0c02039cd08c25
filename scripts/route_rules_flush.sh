#!/bin/sh
# Removes the policy routes the routing script made: the jumps from
# PREROUTING to its mangle chain, and the chain. Nothing to remove is success.
CHAIN=VESK_ROUTES
while iptables -t mangle -D PREROUTING -j "$CHAIN" 2>/dev/null; do :; done
if iptables -t mangle -S "$CHAIN" >/dev/null 2>&1; then
    iptables -t mangle -F "$CHAIN" || exit 1
    iptables -t mangle -X "$CHAIN" || exit 1
fi
exit 0
