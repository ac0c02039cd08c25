#!/bin/sh
# Runs arpwatch on the interfaces the node's agent lists in
# /etc/vesk/arpwatch.conf (INTERFACES, one shell word of names separated by
# blanks): starts arpwatch@NAME for each listed interface and stops the
# arpwatch@ units of interfaces no longer listed. The start command of
# arpwatch.service (deploy/systemd/arpwatch.service.d/), so that
# `service arpwatch restart` follows the list.
#
# Usage: arpwatch_units.sh [LIST FILE]
set -eu
list=${1:-/etc/vesk/arpwatch.conf}
INTERFACES=""
if [ -r "$list" ]; then
  # shellcheck disable=SC1090
  . "$list"
fi

wanted=""
for name in $INTERFACES; do
  wanted="$wanted $(systemd-escape --template=arpwatch@.service "$name")"
done

for unit in $(systemctl list-units --plain --no-legend --all 'arpwatch@*.service' | awk '{print $1}'); do
  case " $wanted " in
    *" $unit "*) ;;
    *) systemctl stop "$unit" || true ;;
  esac
done

status=0
for unit in $wanted; do
  # Not waited for: the instances are part of arpwatch.service, whose own
  # start this is.
  systemctl start --no-block "$unit" || status=1
done
exit $status
