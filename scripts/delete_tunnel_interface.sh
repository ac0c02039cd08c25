#!/bin/sh
# Deletes the link of a site tunnel whose OpenVPN server was taken down.
#
#   delete_tunnel_interface.sh NAME
#
# NAME must be an interface name: 1 to 15 of letters, digits and ".-_:",
# not starting with "-", neither "." nor "..". A missing link is no error.
if [ "$#" -ne 1 ]; then
    echo "usage: $0 NAME" >&2
    exit 2
fi
name=$1
case "$name" in
    "" | -* | . | .. | *[!A-Za-z0-9._:-]*)
        echo "$0: not an interface name" >&2
        exit 2
        ;;
esac
if [ "${#name}" -gt 15 ]; then
    echo "$0: not an interface name" >&2
    exit 2
fi
if ip link show dev "$name" >/dev/null 2>&1; then
    ip link delete dev "$name"
fi
exit 0
