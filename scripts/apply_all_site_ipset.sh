#!/bin/sh
# Runs every site address-set script in /etc/vesk/sites; fails when one of
# them failed (the others still run).
status=0
for script in /etc/vesk/sites/*; do
    [ -f "$script" ] || continue
    sh "$script" || {
        echo "site script $script failed" >&2
        status=1
    }
done
exit $status
