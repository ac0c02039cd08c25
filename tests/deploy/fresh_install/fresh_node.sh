# shellcheck shell=bash
# Sourced by the installation tests' scripts, inside a tools/sandbox of their
# own: makes the sandbox's node as new as a machine the packages were just
# installed on. What the enclosing sandbox's installation and the sandbox
# itself left is removed (/opt/control.setvesk, /etc/vesk and the setup
# defaults, the Redis logins and their include lines, the node's units, the
# `vesk` link, the agent's log and configuration folders), and the sandbox's
# systemctl stub becomes the stand-in beside this file, which really starts
# the units an operator starts (see its head).
#
# Prints "before: ..." with whatever of the installation is still there
# ("before: nothing" on a new node).

fresh_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

rm -rf /opt/control.setvesk /etc/vesk /etc/vesk-redis /etc/default/vesk-setupweb \
  /etc/nginx/sites-enabled/vesk-setup-site.conf /usr/local/bin/vesk /var/log/VESK /tmp/VESK_CONFIG
rm -f /etc/systemd/system/vesk-*.service /etc/redis/redis-[0-9]*.conf
for conf in /etc/redis/redis*.conf; do
  sed -i '/^include .*\/deploy\/redis\/vesk-redis.conf$/d' "$conf"
done
fresh_left=$(
  ls -d /etc/vesk /etc/vesk-redis /opt/control.setvesk /etc/default/vesk-setupweb 2>/dev/null
  grep -l vesk-redis.conf /etc/redis/*.conf 2>/dev/null
  true
)
echo "before: ${fresh_left:-nothing}"

cat "$fresh_here/systemctl" >"$VESK_SANDBOX/stubs/systemctl"

# private_build BUILD OUT: the build folder is the enclosing sandbox's; what
# an installation writes there (its manifest, which a staged one fills with
# the stage's paths) stays in this sandbox. OUT, the test's folder below it
# for what the test reads back, stays the real one.
private_build() {
  local build=$1 out=$2
  mkdir -p /run/fresh-node/out /tmp/build-upper /tmp/build-work
  mount --bind "$out" /run/fresh-node/out
  mount -t overlay overlay \
    -o "lowerdir=$build,upperdir=/tmp/build-upper,workdir=/tmp/build-work" "$build"
  mount --bind /run/fresh-node/out "$out"
}
