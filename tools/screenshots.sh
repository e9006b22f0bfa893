#!/usr/bin/env bash
# Pictures of the two dialogs in real windows on a virtual X display, into docs/.
# usage: tools/screenshots.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
xvfb=
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export FIREBIRD_LOCK=$work/lock
mkdir -p "$FIREBIRD_LOCK"
"$here/create_demo_crm.sh" "$work/crm.fdb" 8443 token key >/dev/null
printf '[Yrn Database]\r\nFirebird User=SYSDBA\r\nYrn CRM Database=%s\r\n[ACME Email]\r\nEmail Address=admin@example.com\r\n' \
    "$work/crm.fdb" > "$work/chatrelay.ini"
# Real keys: a file that holds none would be offered for creation at start.
openssl genrsa -traditional -out "$work/account.key" 2048 2>/dev/null
openssl genrsa -traditional -out "$work/key.pem" 2048 2>/dev/null
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
xvfb=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
DISPLAY=$display QT_QPA_PLATFORM=xcb "$build/tests/enrol/dialog_screenshots" "$work" "$here/../docs"
