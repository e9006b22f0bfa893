# A CRM for the benchmarks: the schema, the relay's settings row,
# $SENT_ROWS sent messages in CLOUDLOG, as relay_load::sent_message_result
# has them, and $HISTORY_ROWS (default none) incoming messages in
# WHATSAPPMSG, keyed as the relay keys them, with the ids of
# relay_load::history_message_id. Sourced; needs ROOT, ISQL, TOKEN, HMAC_KEY
# and SENT_ROWS.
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
    if [ "${HISTORY_ROWS:-0}" -gt 0 ]; then
      echo "EXECUTE BLOCK AS DECLARE r INTEGER = 1; BEGIN WHILE (r <= ${HISTORY_ROWS}) DO BEGIN"
      echo "  INSERT INTO WHATSAPPMSG (ID, MSGREAD, WHATSAPPID, DISPLAYPHONE, SENDERNAME, PHONENO, MSGTIMESTAMP,"
      echo "    MSGTYPE, MIMETYPE, SHA256, IMAGEID, MSGJSON, MSGTXT) VALUES ("
      echo "    UPPER(REPLACE(UUID_TO_CHAR(GEN_UUID()), '-', '')), TRUE,"
      echo "    'wamid.HBgNNDkxNTExMjM0NTY3OBUCABIYFjNFQjA' || LPAD(:r, 9, '0') || 'AA==', '15550783881',"
      echo "    'Kerry Fisher', '4915112345', DATEADD(:r SECOND TO TIMESTAMP '2025-01-01 00:00:00'), 'text', '', '', '',"
      echo "    '{\"object\":\"whatsapp_business_account\",\"entry\":[{\"id\":\"102290129340398\",\"changes\":[{\"value\":{\"messaging_product\":\"whatsapp\",\"metadata\":{\"display_phone_number\":\"15550783881\",\"phone_number_id\":\"106540352242922\"},\"contacts\":[{\"profile\":{\"name\":\"Kerry Fisher\"},\"wa_id\":\"4915112345\"}],\"messages\":[{\"from\":\"4915112345\",\"id\":\"wamid.HBgNNDkxNTExMjM0NTY3OBUCABIYFjNFQjA' || LPAD(:r, 9, '0') || 'AA==\",\"timestamp\":\"1735689600\",\"type\":\"text\",\"text\":{\"body\":\"Hallo, ich haette eine Frage ' || :r || '\"}}]},\"field\":\"messages\"}]}]}',"
      echo "    'Hallo, ich haette eine Frage ' || :r);"
      echo "  r = r + 1; END END^"
    fi
    echo "SET TERM ; ^"
    echo "COMMIT;"
  } | "$ISQL" -q -ch UTF8 ${1:+-user "$2" -password "$3"} >/dev/null
}
