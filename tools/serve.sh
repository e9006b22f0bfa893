#!/usr/bin/env bash
# Runs the relay in the foreground on a demo CRM. The first run creates the
# demo folder: the settings file, an embedded demo database with its webhook
# settings in row 3, the PEM files as the enrolment tool writes them (with a
# self-signed certificate) and a service unit whose
# command names that folder, so the relay finds its folder as it does when
# the service manager starts it. Ctrl-C stops it.
#
# usage: tools/serve.sh <build dir> [demo folder]
#   demo folder: default $CHATRELAY_DEMO_DIR, else <build dir>/demo
#   CHATRELAY_DEMO_PORT: the webhook port of a new demo database (default 8443)
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $(basename "$0") <build dir> [demo folder]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
demo=${2:-${CHATRELAY_DEMO_DIR:-$build/demo}}
port=${CHATRELAY_DEMO_PORT:-8443}
binary=$build/relay/chatrelay
if [ ! -x "$binary" ]; then
    echo "$(basename "$0"): $binary is missing; build first (./run serve does)" >&2
    exit 1
fi

mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
umask 077

# The embedded engine needs a lock folder it may write.
if [ -z "${FIREBIRD_LOCK:-}" ] && ! [ -w /tmp/firebird ]; then
    export FIREBIRD_LOCK="${TMPDIR:-/tmp}/firebird-$(id -u)"
    mkdir -p "$FIREBIRD_LOCK"
fi

# The relay and certfetch share the demo CRM at the same time, as they share a
# CRM server: the embedded engine runs in Classic mode from a root of its own,
# where processes share a database file (Super mode opens it exclusively).
engine=/usr/lib/x86_64-linux-gnu/firebird/3.0
if [ -d "$engine" ] && [ ! -f "$demo/firebird/firebird.conf" ]; then
    mkdir -p "$demo/firebird"
    for f in "$engine"/*; do
        [ "$(basename "$f")" = firebird.conf ] || ln -sfn "$f" "$demo/firebird/"
    done
    printf 'ServerMode = Classic\n' > "$demo/firebird/firebird.conf"
fi
[ -f "$demo/firebird/firebird.conf" ] && export FIREBIRD=$demo/firebird

# Webhook secrets: made once per demo folder, never built in.
secrets=$demo/demo-secrets.env
if [ ! -f "$secrets" ]; then
    {
        echo "verify_token=$(openssl rand -hex 12)"
        echo "hmac_key=$(openssl rand -hex 24)"
    } > "$secrets.partial"
    mv "$secrets.partial" "$secrets"
fi
# shellcheck disable=SC1090
. "$secrets"

"$here/create_demo_crm.sh" "$demo/crm.fdb" "$port" "$verify_token" "$hmac_key"
# The port as the database holds it (an older demo may use another one).
port=$(isql-fb -q -ch UTF8 -user SYSDBA "$demo/crm.fdb" <<'SQL' 2>/dev/null | awk 'NF == 1 && $1 ~ /^[0-9]+$/ { print $1; exit }'
SET HEADING OFF;
SELECT PORTNO FROM CLOUDSTORE WHERE ID = 3;
SQL
) || true
port=${port:-${CHATRELAY_DEMO_PORT:-8443}}

if [ ! -f "$demo/chatrelay.ini" ]; then
    # Embedded engine: no server, and SYSDBA needs no password there. Closed
    # to others, as the programs write it.
    (umask 077 && printf '[Yrn Database]\r\nFirebird server=\r\nFirebird User=SYSDBA\r\nFirebird PWD=\r\nYrn CRM Database=%s\r\n' \
        "$demo/crm.fdb" > "$demo/chatrelay.ini")
fi

if [ ! -f "$demo/key.pem" ] || [ ! -f "$demo/cert.pem" ] || [ ! -f "$demo/root.pem" ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    openssl genrsa -traditional -out "$work/key.pem" 4096 2>/dev/null
    # PrintableString names, as public authorities encode them.
    printf '[req]\ndistinguished_name = dn\nstring_mask = default\n[dn]\n' > "$work/req.cnf"
    openssl req -x509 -new -config "$work/req.cnf" -key "$work/key.pem" -sha256 -days 365 \
        -subj "/O=YrnCRM Demo/CN=localhost" \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
        -addext "basicConstraints=critical,CA:TRUE" -out "$work/cert.crt"
    # The enrolment tool's layout: the key, a line holding one blank, the chain.
    { cat "$work/key.pem"; printf ' \n'; cat "$work/cert.crt"; } > "$work/cert.pem"
    cp "$work/cert.pem" "$work/root.pem"
    cp "$work/cert.crt" "$demo/demo-ca.crt"
    mv "$work/key.pem" "$work/cert.pem" "$work/root.pem" "$demo/"
    rm -rf "$work"
    trap - EXIT
fi

# The service's command as the service manager would hold it.
mkdir -p "$demo/units" "$demo/registry"
ln -sfn "$binary" "$demo/chatrelay"
# The enrolment tool beside it: a link in the folder counts as the program there.
if [ -x "$build/enrol/certfetch" ]; then
    ln -sfn "$build/enrol/certfetch" "$demo/certfetch"
fi
exec_start=$demo/chatrelay
case "$exec_start" in *" "*) exec_start="\"$exec_start\"" ;; esac
printf '[Unit]\nDescription=YrnCRM WhatsApp server (demo)\n\n[Service]\nType=notify\nExecStart=%s\n' \
    "$exec_start" > "$demo/units/relayhub.service"

# A sample notification of the platform: one text message.
if [ ! -f "$demo/sample.json" ]; then
    printf '%s' '{"object":"whatsapp_business_account","entry":[{"id":"102290129340398","changes":[{"value":{"messaging_product":"whatsapp","metadata":{"display_phone_number":"15550783881","phone_number_id":"106540352242922"},"contacts":[{"profile":{"name":"Kerry Fisher"},"wa_id":"16315551181"}],"messages":[{"from":"16315551181","id":"wamid.DEMO'"$(date +%s)"'","timestamp":"'"$(date +%s)"'","text":{"body":"Hello from the demo"},"type":"text"}]},"field":"messages"}]}]}' \
        > "$demo/sample.json"
fi

cat <<INFO
chatrelay demo in $demo
  webhook URL:   https://localhost:$port/webhook
  verify token:  $verify_token
  handshake:     curl --cacert '$demo/demo-ca.crt' 'https://localhost:$port/webhook?hub.verify_token=$verify_token&hub.challenge=42'
  signed sample message:
    curl --cacert '$demo/demo-ca.crt' -H 'Content-Type: application/json' -H "X-Hub-Signature-256: sha256=\$(openssl dgst -sha256 -hmac '$hmac_key' -r '$demo/sample.json' | cut -d' ' -f1)" --data-binary @'$demo/sample.json' https://localhost:$port/webhook
  stored rows (the engine shares the database with the running relay):
    ${FIREBIRD_LOCK:+FIREBIRD_LOCK='$FIREBIRD_LOCK' }FIREBIRD='${FIREBIRD:-}' isql-fb -user SYSDBA '$demo/crm.fdb' <<< 'SELECT WHATSAPPID, SENDERNAME, MSGTXT FROM WHATSAPPMSG;'
  enrolment tool, from another terminal while the relay runs:
    ${FIREBIRD_LOCK:+FIREBIRD_LOCK='$FIREBIRD_LOCK' }FIREBIRD='${FIREBIRD:-}' '$demo/certfetch'
Ctrl-C stops it.

INFO

export RELAYHUB_UNIT_DIR=$demo/units
export RELAYHUB_REGISTRY_DIR=$demo/registry
export RELAYHUB_LOG_STDERR=1
# A session of its own: Ctrl-C reaches the script alone, which asks once to stop.
setsid "$demo/chatrelay" &
child=$!
stops=0
on_stop() {
    stops=$((stops + 1))
    if [ "$stops" -eq 1 ]; then
        # The worker ends after its current watchdog pause (up to a minute).
        echo "stopping; Ctrl-C again to end it at once" >&2
        kill -TERM "$child" 2>/dev/null || true
    else
        kill -KILL "$child" 2>/dev/null || true
    fi
}
trap on_stop INT TERM HUP
status=0
while kill -0 "$child" 2>/dev/null; do
    wait "$child" && status=0 || status=$?
done
exit "$status"
