#!/bin/sh
# Puts a fetched proxy CA in force: checks that the new PEM file holds a
# certificate and its private key, starts squid's store of generated
# certificates afresh (they were signed by the old CA: a new store is built
# beside it and swapped in), installs the new file as the CA in force (root
# and the proxy group only), reloads squid and removes the new file, so that
# the next renewal check fetches again when it is due. A file that is no
# usable CA is removed and the script fails; a store that cannot be built
# fails the script with the CA and the store in force kept.
set -u

folder=/etc/squid/ssl_cert
new=$folder/vesk_proxy_ca.pem.new
current=$folder/vesk_proxy_ca.pem
ssl_db=/var/lib/squid/ssl_db
certgen=/usr/lib/squid/security_file_certgen

refuse() {
    rm -f "$new"
    echo "$1" >&2
    exit 1
}

[ -f "$new" ] && [ ! -L "$new" ] || refuse "no new proxy CA at $new"
cert_key=$(openssl x509 -in "$new" -noout -pubkey 2>/dev/null) ||
    refuse "the new proxy CA holds no readable certificate"
own_key=$(openssl pkey -in "$new" -pubout 2>/dev/null) ||
    refuse "the new proxy CA holds no readable private key"
[ "$cert_key" = "$own_key" ] || refuse "the new proxy CA's key does not belong to its certificate"

# The new store is built beside the one in force and swapped in only once it
# is whole: a store that cannot be built leaves squid's helpers the old one,
# and the CA in force stays with it.
if [ -x "$certgen" ]; then
    mkdir -p "$(dirname "$ssl_db")"
    rm -rf "$ssl_db.new" "$ssl_db.old"
    if ! "$certgen" -c -s "$ssl_db.new" -M 4MB >/dev/null; then
        rm -rf "$ssl_db.new"
        echo "the new certificate store could not be built" >&2
        exit 1
    fi
    chown -R proxy:proxy "$ssl_db.new" 2>/dev/null
    if [ -e "$ssl_db" ]; then
        mv -f "$ssl_db" "$ssl_db.old" || exit 1
    fi
    mv -f "$ssl_db.new" "$ssl_db" || { mv -f "$ssl_db.old" "$ssl_db"; exit 1; }
    rm -rf "$ssl_db.old"
else
    rm -rf "$ssl_db"
fi

mkdir -p "$folder" && chmod 0750 "$folder" && chgrp proxy "$folder" 2>/dev/null
install -m 0640 -o root -g proxy "$new" "$current.tmp" 2>/dev/null ||
    install -m 0600 "$new" "$current.tmp" || exit 1
mv -f "$current.tmp" "$current" || exit 1

service squid reload || exit 1
rm -f "$new"
exit 0
