#!/bin/sh
# Empties, never destroys, the address sets the ipset template makes, so the
# iptables rules that name them stay loaded while the new members go in.
# The site_<id> sets are left alone: only the site scripts refill them.
# One "ipset restore" empties them all; should it stop at a set that went
# away meanwhile, each set is emptied on its own.
names=$(ipset list -n 2>/dev/null | while read -r name; do
    case "$name" in
        u_* | g_* | t_* | active | local | guest | bypass | bypassall | noinspection | \
            internal_gateways | connect_gateways | wan_networks | captive_check | vesk_services | \
            logo_ips | cloud_communication_ips | internalnet | vpn_networks | lo_networks | \
            edge_networks | connector_remote_networks)
            printf '%s\n' "$name"
            ;;
    esac
done)
[ -n "$names" ] || exit 0
if ! printf '%s\n' "$names" | sed 's/^/flush /' | ipset restore 2>/dev/null; then
    printf '%s\n' "$names" | while read -r name; do
        ipset flush "$name" 2>/dev/null
    done
fi
exit 0
