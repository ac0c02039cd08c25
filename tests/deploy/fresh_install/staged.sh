#!/usr/bin/env bash
# A staged installation (`DESTDIR=STAGE cmake --install BUILD`, as a package
# is built) on a build machine that looks like a new node with MariaDB
# running, so that every step of the installation that writes to the
# machine's own files would find something to do:
#
#   tools/sandbox tests/deploy/fresh_install/staged.sh OUT BUILD
#
# The installation's output goes to OUT/install.log and its exit status to
# standard output ("install: N"), followed by "written outside:" and one line
# for each file or folder of /etc, /opt, /usr or /var that the installation
# made, changed or removed (none: it writes below DESTDIR only), and
# "staged:" with the list of files below the stage's /etc.
set -u

out=$1
build=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# shellcheck source=tests/deploy/fresh_install/fresh_node.sh
source "$here/fresh_node.sh"
mkdir -p "$out"
private_build "$build" "$out"
systemctl start mariadb >/dev/null || exit 1

# Whatever the sandbox's overlays hold: a write to /etc, /opt, /usr or /var
# anywhere (a new file, a changed one, a removal, new modes) shows there.
written() {
  local folder
  for folder in _etc _opt _usr _var; do
    (cd "$VESK_SANDBOX/overlay/$folder/upper" &&
      find . -printf "/${folder#_}/%P %y %m %U:%G %s %T@\n") | sort
  done
}

stage=/tmp/stage
written >/tmp/before
DESTDIR=$stage cmake --install "$build" >"$out/install.log" 2>&1
echo "install: $?"
written >/tmp/after
echo "written outside:"
comm -13 /tmp/before /tmp/after
comm -23 /tmp/before /tmp/after | sed 's/^/gone: /'
echo "staged:"
(cd "$stage/etc" && find . -type f | sed 's|^\./|/etc/|' | sort)
