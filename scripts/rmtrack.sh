#!/bin/bash
# Removes the tracked connections of one device address: those it opened
# (source) and those opened towards it (destination).
#
# Usage: rmtrack.sh ADDRESS
# ADDRESS must be a plain IPv4 or IPv6 address; anything else (a blank, a
# leading "-", a second word, a newline) ends the script with status 2
# before any command runs. Status 0 when both removals succeeded, also when
# there was nothing to remove; 1 otherwise.

is_ipv4() {
    local part='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
    [[ $1 =~ ^($part\.){3}$part$ ]]
}

# Hexadecimal groups of 1 to 4 digits joined by single ":" (none for "").
groups_of() {
    local text=$1 group
    GROUPS_COUNT=0
    [ -z "$text" ] && return 0
    [[ $text == :* || $text == *: ]] && return 1
    local IFS=:
    for group in $text; do
        [[ $group =~ ^[0-9a-fA-F]{1,4}$ ]] || return 1
        GROUPS_COUNT=$((GROUPS_COUNT + 1))
    done
}

is_ipv6() {
    local text=$1 head tail count
    [[ $text == *:* ]] || return 1
    # An embedded IPv4 address at the end stands for two groups.
    if [[ $text == *.* ]]; then
        local v4=${text##*:}
        is_ipv4 "$v4" || return 1
        text="${text%"$v4"}0:0"
    fi
    [[ $text == *:::* ]] && return 1
    if [[ $text == *::* ]]; then
        head=${text%%::*}
        tail=${text#*::}
        [[ $tail == *::* ]] && return 1
        groups_of "$head" || return 1
        count=$GROUPS_COUNT
        groups_of "$tail" || return 1
        [ $((count + GROUPS_COUNT)) -le 7 ]
    else
        groups_of "$text" || return 1
        [ "$GROUPS_COUNT" -eq 8 ]
    fi
}

if [ $# -ne 1 ]; then
    echo "usage: $0 ADDRESS" >&2
    exit 2
fi
address=$1
# Only digits, letters a-f, "." and ":" may appear (no blank, no newline).
if [[ -z $address || $address == *[!0-9a-fA-F:.]* ]] || ! { is_ipv4 "$address" || is_ipv6 "$address"; }; then
    echo "not an IP address: $(printf '%q' "$address")" >&2
    exit 2
fi

# conntrack answers 1 when no entry matched; that is nothing to remove.
remove() {
    local report status
    report=$(conntrack -D "$1" "$address" 2>&1 >/dev/null)
    status=$?
    [ $status -eq 0 ] && return 0
    [ $status -eq 1 ] && [[ $report == *"0 flow entries have been deleted."* ]] && return 0
    printf '%s\n' "$report" >&2
    return 1
}

failed=0
remove -s || failed=1
remove -d || failed=1
exit $failed
