#!/bin/bash
# Removes the QoS rules in force and nothing else: the mangle chain
# QOS_CLASSIFY with its jumps from FORWARD and OUTPUT, the htb classes on the
# uplinks and their IFB devices, and the filters on the IFBs' htb root. The
# uplinks' qdiscs, their ingress redirect and every other rule stay. Nothing
# to remove is no failure; a failure is something that remained.
set -u
CHAIN=QOS_CLASSIFY
status=0

if iptables -w -t mangle -S "$CHAIN" >/dev/null 2>&1; then
    for hook in FORWARD OUTPUT; do
        while iptables -w -t mangle -D "$hook" -j "$CHAIN" >/dev/null 2>&1; do :; done
    done
    iptables -w -t mangle -F "$CHAIN" && iptables -w -t mangle -X "$CHAIN" || status=1
fi

# The classes go in one tc -batch: one tc run per class would not stay within
# the runner's time-out for a thousand of them.
batch=$(mktemp) || exit 1
trap 'rm -f "$batch"' EXIT
for dev in $(tc qdisc show | awk '$2 == "ingress" && $3 == "ffff:" { print $5 }'); do
    ifb=$(tc filter show dev "$dev" parent ffff: | sed -n 's/.*[Rr]edirect to device \([^)]*\)).*/\1/p' | head -n 1)
    [ -n "$ifb" ] || continue
    tc qdisc show dev "$dev" | grep -q '^qdisc htb 1: root' || continue
    tc qdisc show dev "$ifb" | grep -q '^qdisc htb 1: root' || continue
    [ -z "$(tc filter show dev "$ifb" parent 1:)" ] || echo "filter del dev $ifb parent 1:" >>"$batch"
    for target in "$ifb" "$dev"; do
        tc class show dev "$target" |
            awk -v dev="$target" '$1 == "class" && $2 == "htb" { print "class del dev " dev " classid " $3 }' >>"$batch"
    done
done
if [ -s "$batch" ]; then
    tc -batch "$batch" || status=1
fi

exit $status
