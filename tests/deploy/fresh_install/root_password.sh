#!/usr/bin/env bash
# The installation on a new node whose MariaDB root needs a password (as
# after mysql_secure_installation), with or without an /etc/vesk/mysql.ini
# that already holds a working login of the agent:
#
#   tools/sandbox tests/deploy/fresh_install/root_password.sh OUT BUILD with-ini|without-ini
#
# The installation's output goes to OUT/install.log. One line "name: value"
# each on standard output:
#
#   before: what the new node had of the installation ("nothing")
#   mariadb: "started" once MariaDB answers
#   install: the installation's exit status
#   missing: the parts of the installation that are not in place ("none")
#   mysql_ini: "made" / "kept" / "none"
#   tables: the tables of the database vesk, by the agent's login, sorted
#     and blank-separated ("none" without a login)
#   later: without-ini only, the exit status of the command the installation
#     named, run once root's login is in ~/.my.cnf
#   tables_later: the tables after that command
set -u

out=$1
build=$2
case=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# shellcheck source=tests/deploy/fresh_install/fresh_node.sh
source "$here/fresh_node.sh"
mkdir -p "$out"
private_build "$build" "$out"
systemctl start mariadb >/dev/null || exit 1
echo "mariadb: started"

# A password the option file's reader would cut or unquote unless it is
# quoted and escaped.
agent_password='pw#1 "q" \x'\''s'
if [ "$case" = with-ini ]; then
  sql_password=${agent_password//\\/\\\\}
  sql_password=${sql_password//\'/\\\'}
  mariadb <<SQL
CREATE DATABASE vesk CHARACTER SET utf8mb4;
CREATE USER 'vesk'@'127.0.0.1' IDENTIFIED BY '$sql_password';
GRANT ALL ON vesk.* TO 'vesk'@'127.0.0.1';
SQL
  mkdir -p /etc/vesk
  printf '[mysql]\nhost = 127.0.0.1\nport = 3306\nuser = vesk\npassword = %s\ndatabase = vesk\n' \
    "$agent_password" >/etc/vesk/mysql.ini
  chmod 600 /etc/vesk/mysql.ini
fi
ini_before=$(cat /etc/vesk/mysql.ini 2>/dev/null)
root_password=root-needs-this
mariadb -e "ALTER USER 'root'@'localhost' IDENTIFIED BY '$root_password'" || exit 1

cmake --install "$build" >"$out/install.log" 2>&1
echo "install: $?"

missing=""
for path in /opt/control.setvesk/bin/vesk-setup-password /opt/control.setvesk/setupweb \
  /opt/control.setvesk/bin/zelto-squid-external-ssl-users-acl /opt/control.setvesk/templates \
  /opt/control.setvesk/scripts /opt/control.setvesk/schema /opt/control.setvesk/deploy/bin/vesk \
  /etc/vesk/setup_password.default /etc/vesk/setup/fullchain.pem /etc/vesk-redis/users.acl \
  /etc/vesk-redis/agent.password; do
  [ -e "$path" ] || missing+=" $path"
done
echo "missing: ${missing:-none}"

if [ ! -e /etc/vesk/mysql.ini ]; then
  echo "mysql_ini: none"
elif [ "$(cat /etc/vesk/mysql.ini)" = "$ini_before" ]; then
  echo "mysql_ini: kept"
else
  echo "mysql_ini: made"
fi

# The tables, signed in as the agent with the password of mysql.ini.
tables() {
  local password
  password=$(sed -n 's/^password = //p' /etc/vesk/mysql.ini 2>/dev/null)
  if [ -z "$password" ]; then
    echo none
    return
  fi
  MYSQL_PWD=$password mariadb --no-defaults -h 127.0.0.1 -P 3306 -u vesk -N -B \
    -e 'SHOW TABLES' vesk 2>&1 | sort | tr '\n' ' ' | sed 's/ $//'
  echo
}
echo "tables: $(tables)"

if [ "$case" = without-ini ]; then
  # What the installation told to do: root's login in the [client] section
  # of root's ~/.my.cnf (a home of the sandbox's own), then the command.
  export HOME=/tmp/root-home
  mkdir -p "$HOME"
  printf '[client]\nuser = root\npassword = %s\n' "$root_password" >"$HOME/.my.cnf"
  /opt/control.setvesk/deploy/bin/vesk-make-database >"$out/later.log" 2>&1
  echo "later: $?"
  echo "tables_later: $(tables)"
fi
exit 0
