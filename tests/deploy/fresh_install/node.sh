#!/usr/bin/env bash
# A new node set up by the steps of README.md's "Setting up a node" (the
# fresh installation test writes them to STEPS), then its setup site asked
# through nginx, as a browser on the LAN would:
#
#   tools/sandbox tests/deploy/fresh_install/node.sh OUT STEPS DOMAIN
#
# The node is made new first (fresh_node.sh; MariaDB, started by the steps,
# begins with a data folder of its own, so without the database `vesk`).
# The steps run as root from the project folder with `set -e`, traced into
# OUT/steps.log, and then once more (every step can be run again), traced
# into OUT/again.log. One line "name: value" each on standard output:
#
#   before: what the new node had of the installation ("nothing")
#   steps: the steps' exit status
#   page: the status of https://setup.DOMAIN/ through nginx
#   certificate: "installed pair" when nginx serves the installation's pair
#   sign_in: the status of the sign-in with the initial password
#   asks_new_password: the site's is_default_password after that sign-in
#   worker, beat: "runs" when the unit's pid file names a live process
#   redis_PORT: the agent's PING on each Redis server, signed in with its
#     password file; redis_PORT_anonymous: a PING without signing in
#   again: the second run's exit status
#   password_kept: "yes" when the initial password is still the same
#   page_again, sign_in_again: as above, after the second run
#
# The stand-in's record and each unit's output are copied to OUT/logs/.
set -u

out=$1
steps=$2
domain=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../../.." && pwd)
host=setup.$domain

# shellcheck source=tests/deploy/fresh_install/fresh_node.sh
source "$here/fresh_node.sh"
mkdir -p "$out/logs"
private_build "$VESK_BUILD_DIR" "$out"

cd "$project" || exit 1
bash -e -x "$steps" >"$out/steps.log" 2>&1
echo "steps: $?"

# The installation's placeholder certificate names no host: the pair nginx
# serves is checked by its key instead.
pin=sha256//$(openssl pkey -in /etc/vesk/setup/privkey.pem -pubout -outform DER 2>/dev/null |
  openssl dgst -sha256 -binary | base64)
ask() {
  curl -s -k --pinnedpubkey "$pin" --resolve "$host:443:127.0.0.1" --max-time 30 "$@"
}
# The site's status once it answers 200 (tried for up to 30 s).
page() {
  local status=000
  for _ in $(seq 300); do
    status=$(ask -o /dev/null -w '%{http_code}' "https://$host/")
    [ "$status" = 200 ] && break
    sleep 0.1
  done
  echo "$status"
}
# README: "sign in with the password of `cat /etc/vesk/setup_password.initial`".
# Sets $signed_in (the status) and $token.
sign_in() {
  local answer
  answer=$(ask -H 'Content-Type: application/json' -w '\n%{http_code}' \
    -d "$(jq -cn --arg p "$(cat /etc/vesk/setup_password.initial)" '{password: $p}')" \
    "https://$host/api/auth")
  signed_in=${answer##*$'\n'}
  token=$(printf '%s' "${answer%$'\n'*}" | jq -r '.results.token // empty' 2>/dev/null)
}

echo "page: $(page)"
served=$(openssl s_client -connect 127.0.0.1:443 -servername "$host" </dev/null 2>/dev/null |
  openssl x509 -noout -fingerprint -sha256 2>/dev/null)
installed=$(openssl x509 -in /etc/vesk/setup/fullchain.pem -noout -fingerprint -sha256 2>/dev/null)
if [ -n "$served" ] && [ "$served" = "$installed" ]; then
  echo "certificate: installed pair"
else
  echo "certificate: ${served:-none}"
fi
sign_in
echo "sign_in: $signed_in"
asked=$(ask -H "Authorization: Bearer $token" "https://$host/api/password" |
  jq -c '.results.is_default_password' 2>/dev/null)
echo "asks_new_password: ${asked:-no answer}"
for unit in worker beat; do
  pid=$(cat "/run/vesk-taskhub/$unit.pid" 2>/dev/null)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    echo "$unit: runs"
  else
    echo "$unit: not running"
  fi
done

for port in 6379 6378; do
  echo "redis_$port: $(REDISCLI_AUTH=$(head -n 1 /etc/vesk-redis/agent.password) \
    redis-cli --no-auth-warning --user vesk -p "$port" ping 2>&1)"
  echo "redis_${port}_anonymous: $(redis-cli -p "$port" ping 2>&1)"
done

first=$(cat /etc/vesk/setup_password.initial 2>/dev/null)
bash -e -x "$steps" >"$out/again.log" 2>&1
echo "again: $?"
if [ -n "$first" ] && [ "$(cat /etc/vesk/setup_password.initial 2>/dev/null)" = "$first" ]; then
  echo "password_kept: yes"
else
  echo "password_kept: no"
fi
echo "page_again: $(page)"
sign_in
echo "sign_in_again: $signed_in"

cp -r /run/systemctl-standin/log/. "$out/logs/" 2>/dev/null
cp /var/log/nginx/error.log "$out/logs/nginx-error.log" 2>/dev/null
exit 0
