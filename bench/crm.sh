# A CRM for the benchmarks: the schema, the relay's settings row and
# $SENT_ROWS sent messages in CLOUDLOG, as relay_load::sent_message_result
# has them. Sourced; needs ROOT, ISQL, TOKEN, HMAC_KEY and SENT_ROWS.
create_crm() { # database port [server user password]
  local db=$1 port=$2; shift 2
  local create="CREATE DATABASE '$db' DEFAULT CHARACTER SET UTF8;"
  if [ $# -gt 0 ]; then
    create="CREATE DATABASE '$1:$db' USER '$2' PASSWORD '$3' DEFAULT CHARACTER SET UTF8;"
  fi
  {
    echo "$create"
    cat "$ROOT/tools/crm_schema.sql"
    echo "INSERT INTO CLOUDSTORE (ID, PORTNO, SERVERHOOK, HOOKKEY, REFRESHKEY) VALUES (3, $port, 'webhook', '$TOKEN', '$HMAC_KEY');"
    # The platform's answer to each send, as relay_load::sent_message_result has it.
    echo "SET TERM ^ ;"
    echo "EXECUTE BLOCK AS DECLARE r INTEGER = 1; BEGIN WHILE (r <= $SENT_ROWS) DO BEGIN"
    echo "  INSERT INTO CLOUDLOG (ID, MSGRESULT, CLOUDMSG) VALUES (:r,"
    echo "    '{\"messaging_product\":\"whatsapp\",\"contacts\":[{\"input\":\"4915112345678\",\"wa_id\":\"4915112345678\"}],\"messages\":[{\"id\":\"wamid.HBgNNDkxNTExMjM0NTY3OBUCABEYEj' || LPAD(:r, 7, '0') || 'AA==\"}]}',"
    echo "    '{\"text\":{\"body\":\"Ihr Termin ' || :r || '\"}}');"
    echo "  r = r + 1; END END^"
    echo "SET TERM ; ^"
    echo "COMMIT;"
  } | "$ISQL" -q -ch UTF8 ${1:+-user "$2" -password "$3"} >/dev/null
}
