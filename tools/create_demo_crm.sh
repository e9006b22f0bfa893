#!/usr/bin/env bash
# Creates a demo CRM database with the relay's tables and the webhook settings
# in row 3 of CLOUDSTORE. Does nothing when the file exists already.
#
# usage: create_demo_crm.sh <database file> [port] [verify token] [hmac key]
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 4 ]; then
    echo "usage: $(basename "$0") <database file> [port] [verify token] [hmac key]" >&2
    exit 2
fi
database=$1
port=${2:-8443}
token=${3:-demo-verify-token}
key=${4:-demo-hmac-key}

if [ -e "$database" ]; then
    exit 0
fi
case "$port" in
    '' | *[!0-9]*) echo "$(basename "$0"): the port must be a number: $port" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
isql=$(command -v isql-fb || command -v isql || true)
if [ -z "$isql" ]; then
    echo "$(basename "$0"): isql-fb not found (Debian package firebird3.0-utils)" >&2
    exit 1
fi

# The embedded engine needs a lock folder it may write.
if [ -z "${FIREBIRD_LOCK:-}" ] && [ -e /tmp/firebird ] && ! [ -w /tmp/firebird ]; then
    export FIREBIRD_LOCK="${TMPDIR:-/tmp}/firebird-$(id -u)"
    mkdir -p "$FIREBIRD_LOCK"
fi

sql_text() { printf "'%s'" "${1//\'/\'\'}"; }

mkdir -p "$(dirname "$database")"
database=$(cd "$(dirname "$database")" && pwd)/$(basename "$database")
partial="$database.partial.$$"
trap 'rm -f "$partial"' EXIT

{
    echo "SET SQL DIALECT 3;"
    echo "CREATE DATABASE $(sql_text "$partial") USER 'SYSDBA' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;"
    cat "$here/crm_schema.sql"
    echo "INSERT INTO CLOUDSTORE (ID, PORTNO, SERVERHOOK, HOOKKEY, REFRESHKEY, PASSWORD, SERVERURL)"
    echo "  VALUES (3, $port, 'webhook', $(sql_text "$token"), $(sql_text "$key"), '', '');"
    echo "COMMIT;"
} | "$isql" -q -b -ch UTF8 >/dev/null

mv "$partial" "$database"
trap - EXIT
echo "created $database"
