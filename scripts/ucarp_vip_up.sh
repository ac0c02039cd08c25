#!/bin/sh
# Run by ucarp when this node becomes master of an HA link: $1 is the link,
# $2 the shared gateway address, which the LAN bridge br0 now holds.
exec ip address replace "$2/32" dev br0
