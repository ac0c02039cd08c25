#!/bin/bash
# The recording shim for host programs (tests/support/shim.hpp sets it up).
#
#   shim.sh <shim folder> <program name> <real program> [arguments...]
#
# 1. Appends the call to <shim folder>/calls.log as one record:
#        <program name>( <byte length>:<argument>)*<line end>
#    so arguments holding blanks or line ends are recorded exactly.
# 2. Applies the first rule of <shim folder>/rules/<program name>/ (folders
#    taken in name order) whose file `pattern`, a shell glob, matches the
#    arguments joined by single blanks:
#      run            this shell text runs instead, with the arguments as "$@"
#                     and the real program in $SHIM_REAL;
#      rc, out, err   otherwise: prints `out` and `err` (when present) and
#                     exits with the number in `rc`.
# 3. Without a matching rule, runs the real program with the arguments, under
#    its own name as argv[0].
export LC_ALL=C
dir=$1
name=$2
real=$3
shift 3

record=$name
for arg in "$@"; do record+=" ${#arg}:$arg"; done
printf '%s\n' "$record" >>"$dir/calls.log"

joined="$*"
if [ -d "$dir/rules/$name" ]; then
  for rule in "$dir/rules/$name"/*; do
    [ -f "$rule/pattern" ] || continue
    pattern=$(<"$rule/pattern")
    # shellcheck disable=SC2254
    case $joined in
      $pattern)
        if [ -f "$rule/run" ]; then
          SHIM_REAL=$real exec /bin/bash "$rule/run" "$@"
        fi
        [ -f "$rule/out" ] && cat "$rule/out"
        [ -f "$rule/err" ] && cat "$rule/err" >&2
        exit "$(<"$rule/rc")"
        ;;
    esac
  done
fi
exec -a "$name" "$real" "$@"
