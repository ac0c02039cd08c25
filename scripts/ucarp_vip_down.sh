#!/bin/sh
# Run by ucarp when this node is (or becomes) backup of an HA link: $1 is the
# link, $2 the shared gateway address, which br0 gives up. Not holding it is
# the state wanted, so a missing address is no failure.
ip address del "$2/32" dev br0 2>/dev/null || true
