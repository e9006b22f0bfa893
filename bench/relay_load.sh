#!/usr/bin/env bash
# The whole relay under load: the chatrelay service process with its CRM and
# a PEM set with a 4096-bit key, against a sender that behaves like the
# platform. Prints requests/s and latencies, then checks that every delivery
# answered 200 is stored exactly once; measures the ceiling (nginx answering
# 200 with the same certificate, and the bare storage rate of the database
# layer) and writes the figures to bench/results/<date>-relay.md.
#
# usage: bench/relay_load.sh [--senders N] [--count M] [--mode embedded|server|both] [--cloudlog N[,N...]]
#                            [--whatsappmsg N[,N...]] [--kills N] [--lose-answer-every N]
#                            [--big N] [--unknown-every N] [--no-nginx] [--no-results]
# --cloudlog: fill CLOUDLOG with N sent messages first (default 100); with
#   it, a third of the deliveries carry statuses and a sixth replies or
#   reactions to those messages, spread over the whole table. Several sizes
#   run one after the other in the same run, each on a fresh CRM.
# --whatsappmsg: instead, fill WHATSAPPMSG with N incoming messages first
#   (default none), with the messages mix; several sizes as for --cloudlog.
#   The sender first waits until the relay's index of the ids is built.
# --kills N: kill the relay (SIGKILL) N times during the run, each time once
#   it has stored its share of the messages, and start it again; the check
#   then proves that no message was stored twice.
# --lose-answer-every N: every N-th attempt of each sender counts as
#   unanswered, as behind a proxy that timed out.
# --unknown-every N: one status in N is for an id that no CLOUDLOG row holds
#   (the known ones stay as they are; the relay must find that it has none).
# --big N: instead, one payload of N messages in about 3 MB (the platform's
#   largest), stored by the relay and by the bare database layer.
# BUILD_BENCH: build folder (default build-bench, Release).
# BENCH_RSS_DIR: keep the relay's resident size over time there
#   (<mode>-<size>.rss: seconds since start and KB, every 2 s).
# BENCH_STRACE_DIR: count the system calls of the database work there, with
#   strace -c: of the relay (attached once it listens, all its threads) and of
#   the bare storage with a transaction per status (<mode>-<size>.relay,
#   .storage); the table gains their round trips (recvfrom calls), page writes
#   (pwrite64) and futex calls per delivery and per stored message row.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
SENDERS=8
COUNT=2000
MODE=both
WRITE_RESULTS=1
SIZES=""
BIG=()
NGINX=1
HISTORY_SIZES=""
KILLS=0
LOSE=0
UNKNOWN=0
while [ $# -gt 0 ]; do
  case "$1" in
    --senders) SENDERS=$2; shift 2 ;;
    --count) COUNT=$2; shift 2 ;;
    --mode) MODE=$2; shift 2 ;;
    --cloudlog) SIZES=$2; shift 2 ;;
    --whatsappmsg) HISTORY_SIZES=$2; shift 2 ;;
    --kills) KILLS=$2; shift 2 ;;
    --lose-answer-every) LOSE=$2; shift 2 ;;
    --big) BIG=(--big "$2"); shift 2 ;;
    --unknown-every) UNKNOWN=$2; shift 2 ;;
    --no-nginx) NGINX=0; shift ;;
    --no-results) WRITE_RESULTS=0; shift ;;
    *) echo "usage: bench/relay_load.sh [--senders N] [--count M] [--mode embedded|server|both] [--cloudlog N[,N...]] [--whatsappmsg N[,N...]] [--kills N] [--lose-answer-every N] [--big N] [--unknown-every N] [--no-nginx] [--no-results]" >&2; exit 2 ;;
  esac
done
MIX=messages
# The size that each run of the list sets: CLOUDLOG's, or WHATSAPPMSG's.
SIZED=cloudlog
if [ -n "$SIZES" ] && [ -n "$HISTORY_SIZES" ]; then
  echo "bench: --cloudlog or --whatsappmsg, not both" >&2; exit 2
elif [ -n "$SIZES" ]; then
  MIX=history
elif [ -n "$HISTORY_SIZES" ]; then
  SIZED=whatsappmsg; SIZES=$HISTORY_SIZES
else
  SIZES=100
fi
IFS=, read -r -a SIZE_LIST <<<"$SIZES"

bench_build chatrelay bench_relay
BENCH=$BUILD/bench/bench_relay
ISQL=$(command -v isql-fb)
FB_HOME=/usr/lib/x86_64-linux-gnu/firebird/3.0

WORK=$(mktemp -d "${TMPDIR:-/tmp}/relay-bench.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    { kill -KILL "$pid" && wait "$pid"; } 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
export FIREBIRD_LOCK=$WORK/lock
mkdir -p "$FIREBIRD_LOCK"

# Empty when the file has no such key.
value() { grep -m1 "^$1=" "$2" | cut -d= -f2 || true; }
sql() { # database [server user password] < script
  local db=$1 auth=()
  [ $# -gt 1 ] && db="$2:$1" && auth=(-user "$3" -password "$4")
  "$ISQL" -q -ch UTF8 "${auth[@]}" "$db"
}
# One number from a single-row, single-column query.
sql_number() { sql "$@" | awk 'NF == 1 && $1 ~ /^[0-9]+$/ { print $1; exit }'; }

HMAC_KEY=$(openssl rand -hex 24)
TOKEN=$(openssl rand -hex 12)
SENT_ROWS=100
[ "$SIZED" = cloudlog ] && SENT_ROWS=${SIZE_LIST[0]}
HISTORY_ROWS=0

# A folder as the service has it: settings, PEM files, the CRM and its unit.
prepare_relay() { # folder port
  local dir=$1
  mkdir -p "$dir/units" "$dir/registry"
  cp "$ROOT/tests/data/tls/bench_cert.pem" "$dir/cert.pem"
  cp "$ROOT/tests/data/tls/bench_key.pem" "$dir/key.pem"
  cp "$ROOT/tests/data/tls/root.pem" "$dir/root.pem"
  ln -sfn "$BUILD/relay/chatrelay" "$dir/chatrelay"
  printf '[Unit]\nDescription=relay bench\n\n[Service]\nType=notify\nExecStart=%s\n' "$dir/chatrelay" \
    > "$dir/units/relayhub.service"
}

# shellcheck source=bench/crm.sh
source "$ROOT/bench/crm.sh"

start_relay() { # folder port log
  RELAYHUB_UNIT_DIR=$1/units RELAYHUB_REGISTRY_DIR=$1/registry RELAYHUB_LOG_STDERR=1 NOTIFY_SOCKET= \
    setsid "$1/chatrelay" >"$3" 2>&1 </dev/null &
  RELAY_PID=$!
  PIDS+=("$RELAY_PID")
  wait_port "$2" 60 || { echo "relay did not start; its log:"; tail -20 "$3"; exit 1; }
}

stop_relay() {
  kill -TERM "$RELAY_PID" 2>/dev/null || true
  for _ in $(seq 40); do kill -0 "$RELAY_PID" 2>/dev/null || break; sleep 0.05; done
  # The worker ends after its watchdog pause; every answered row is committed already.
  kill -KILL "$RELAY_PID" 2>/dev/null || true
  wait "$RELAY_PID" 2>/dev/null || true
}

# Checks the CRM against what the sender had answered 200; prints the verdict.
check_crm() { # out run database [server user password]
  local out=$1 run=$2; shift 2
  local rows distinct total sent delivered read kind=LOAD
  # The largest payload's messages have ids of their own.
  [ ${#BIG[@]} -gt 0 ] && kind=BIG
  rows=$(printf "SET HEADING OFF;\nSELECT COUNT(*) FROM WHATSAPPMSG WHERE WHATSAPPID LIKE 'wamid.%s.%s.%%';\n" "$kind" "$run" | sql_number "$@")
  distinct=$(printf "SET HEADING OFF;\nSELECT COUNT(DISTINCT WHATSAPPID) FROM WHATSAPPMSG WHERE WHATSAPPID LIKE 'wamid.%s.%s.%%';\n" "$kind" "$run" | sql_number "$@")
  total=$(printf "SET HEADING OFF;\nSELECT COUNT(*) FROM WHATSAPPMSG;\n" | sql_number "$@")
  sent=$(printf "SET HEADING OFF;\nSELECT COUNT(*) FROM CLOUDLOG WHERE MSGSENT;\n" | sql_number "$@")
  delivered=$(printf "SET HEADING OFF;\nSELECT COUNT(*) FROM CLOUDLOG WHERE MSGDELIVERED;\n" | sql_number "$@")
  read=$(printf "SET HEADING OFF;\nSELECT COUNT(*) FROM CLOUDLOG WHERE MSGREAD;\n" | sql_number "$@")
  local want_rows want_sent want_delivered want_read answered deliveries
  want_rows=$(value messages "$out"); want_sent=$(value status_sent "$out")
  want_delivered=$(value status_delivered "$out"); want_read=$(value status_read "$out")
  answered=$(value answered_200 "$out"); deliveries=$(value deliveries "$out")
  {
    echo "stored_rows=$rows"; echo "stored_distinct=$distinct"; echo "stored_total=$total"
    echo "flags_sent=$sent"; echo "flags_delivered=$delivered"; echo "flags_read=$read"
  } >>"$out"
  if [ "$answered" = "$deliveries" ] && [ "$rows" = "$want_rows" ] && [ "$distinct" = "$want_rows" ] &&
     [ "$total" = $((want_rows + HISTORY_ROWS)) ] && [ "$sent" = "$want_sent" ] && [ "$delivered" = "$want_delivered" ] &&
     [ "$read" = "$want_read" ]; then
    echo "verdict=every delivery answered 200 stored exactly once" >>"$out"
  else
    echo "verdict=MISMATCH (answered $answered of $deliveries; rows $rows/$distinct/$total of $want_rows (+$HISTORY_ROWS before); flags $sent/$delivered/$read of $want_sent/$want_delivered/$want_read)" >>"$out"
    MISMATCH=1
  fi
}

nginx_ceiling() { # out
  local dir=$WORK/nginx port
  port=$(free_port)
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $ROOT/tests/data/tls/bench_cert.pem;
    ssl_certificate_key $ROOT/tests/data/tls/bench_key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_timeout 0;
    location / { client_max_body_size 8m; return 200; }
  }
}
CONF
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/logs/stdout" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  wait_port "$port" 20 || { echo "nginx did not start"; cat "$dir/logs/"*; exit 1; }
  "$BENCH" load --port "$port" --key "$HMAC_KEY" --senders "$SENDERS" --count "$COUNT" --run nginx \
    --sent-rows "$SENT_ROWS" --mix "$MIX" --unknown-every "$UNKNOWN" >"$1"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# A Firebird server of its own on a loopback port, as the tests run it.
FB_PID=""
start_firebird() {
  local root=$WORK/fbserver
  mkdir -p "$root/lock" "$root/data"
  for l in plugins intl firebird.msg plugins.conf UDF; do ln -sfn "$FB_HOME/$l" "$root/$l"; done
  FB_PORT=$(free_port)
  FB_PASSWORD=b$(openssl rand -hex 8)
  cat >"$root/firebird.conf" <<CONF
RemoteServicePort = $FB_PORT
RemoteBindAddress = 127.0.0.1
ServerMode = Super
SecurityDatabase = $root/security3.fdb
AuthServer = Srp
UserManager = Srp
DatabaseAccess = Full
IpcName = FIREBIRD_BENCH_$FB_PORT
CONF
  printf 'security.db = %s\n{\n    RemoteAccess = false\n}\n' "$root/security3.fdb" >"$root/databases.conf"
  printf "CREATE DATABASE '%s' USER 'SYSDBA';\nCREATE USER SYSDBA PASSWORD '%s' USING PLUGIN Srp;\nCOMMIT;\n" \
    "$root/security3.fdb" "$FB_PASSWORD" | FIREBIRD=$root FIREBIRD_LOCK=$root/lock "$ISQL" -q -b >/dev/null
  FIREBIRD=$root FIREBIRD_LOCK=$root/lock /usr/sbin/firebird </dev/null >"$root/server.log" 2>&1 &
  FB_PID=$!
  PIDS+=("$FB_PID")
  wait_port "$FB_PORT" 20 || { echo "Firebird server did not start"; exit 1; }
  FB_DATA=$root/data
}

MISMATCH=0
# The relay's resident size every 2 s while it runs.
sample_rss() { # pid file
  local start=$SECONDS
  while kill -0 "$1" 2>/dev/null; do
    awk -v t=$((SECONDS - start)) '/^VmRSS:/ { print t, $2 }' "/proc/$1/status" 2>/dev/null >>"$2" || true
    sleep 2
  done
}
# Waits until the relay's logs in the folder name `count` saved messages, or the sender ends.
wait_saved() { # folder count sender-pid
  while kill -0 "$3" 2>/dev/null; do
    [ "$(cat "$1"/relay*.log | grep -c 'Message saved to CRM.WHATSAPPMSG ')" -ge "$2" ] && return 0
    sleep 0.2
  done
}
run_mode() { # mode size -> $WORK/<mode>-<size>.out
  local mode=$1 dir=$WORK/$1-$2 port db server="" user=SYSDBA password="" out=$WORK/$1-$2.out
  local store auth=() bench_auth=() k load_pid
  if [ "$SIZED" = cloudlog ]; then SENT_ROWS=$2; else HISTORY_ROWS=$2; fi
  port=$(free_port)
  mkdir -p "$dir"
  # The relay's CRM and the bare storage's two; for a server, its user.
  if [ "$mode" = server ]; then
    [ -n "$FB_PID" ] || start_firebird
    db=$FB_DATA/crm-$2.fdb
    store=$FB_DATA
    server=127.0.0.1/$FB_PORT
    password=$FB_PASSWORD
    auth=("$server" "$user" "$password")
    bench_auth=(--server "$server" --user "$user" --password "$password")
  else
    db=$dir/crm.fdb
    store=$dir
  fi
  rm -f "$store/storage.fdb" "$store/storage-each.fdb"
  create_crm "$db" "$port" "${auth[@]}"
  # The bare storage's CRMs are copies, with the same history.
  cp "$db" "$store/storage.fdb"
  [ ${#BIG[@]} -gt 0 ] || cp "$db" "$store/storage-each.fdb"
  prepare_relay "$dir" "$port"
  "$BENCH" settings --file "$dir/chatrelay.ini" --server "$server" --user "$user" --password "$password" --database "$db"
  start_relay "$dir" "$port" "$dir/relay.log"
  sample_rss "$RELAY_PID" "$dir/rss.kb" &
  local trace_pid="" storage_trace=()
  if [ -n "${BENCH_STRACE_DIR:-}" ]; then
    mkdir -p "$BENCH_STRACE_DIR"
    strace -f -c -e trace=recvfrom,pwrite64,futex -o "$BENCH_STRACE_DIR/$1-$2.relay" -p "$RELAY_PID" 2>/dev/null &
    trace_pid=$!
    sleep 1
    storage_trace=(strace -f -c -e trace=recvfrom,pwrite64,futex -o "$BENCH_STRACE_DIR/$1-$2.storage")
  fi
  echo "bench: $mode, CLOUDLOG $SENT_ROWS rows, WHATSAPPMSG $HISTORY_ROWS rows: $COUNT deliveries from $SENDERS senders to the relay on port $port" >&2
  "$BENCH" load --port "$port" --key "$HMAC_KEY" --senders "$SENDERS" --count "$COUNT" --run "$mode" \
    --sent-rows "$SENT_ROWS" --mix "$MIX" --history-rows "$HISTORY_ROWS" --lose-answer-every "$LOSE" \
    --unknown-every "$UNKNOWN" "${BIG[@]}" >"$out" &
  load_pid=$!
  for ((k = 1; k <= KILLS; k++)); do
    # Three of four deliveries carry one to three messages: about 1.5 each.
    wait_saved "$dir" $((k * COUNT * 3 / 2 / (KILLS + 1))) "$load_pid"
    kill -KILL "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
    start_relay "$dir" "$port" "$dir/relay-$k.log"
  done
  wait "$load_pid" || true
  stop_relay
  [ -z "$trace_pid" ] || wait "$trace_pid" 2>/dev/null || true
  { echo "sent_rows=$SENT_ROWS"; echo "history_rows=$HISTORY_ROWS"; echo "kills=$KILLS"; } >>"$out"
  # The run's own messages: the sender's wait for the index repeats another.
  echo "repeats=$(cat "$dir"/relay*.log | grep -c 'Message already in CRM.WHATSAPPMSG wamid.LOAD.' || true)" >>"$out"
  # Resident size at a quarter, half and the end of the run, MB.
  awk '{ v[NR] = $2 } END { if (NR) printf "rss_mb=%.0f / %.0f / %.0f\n", v[int(NR/4)+1]/1024, v[int(NR/2)+1]/1024, v[NR]/1024 }' \
    "$dir/rss.kb" >>"$out"
  if [ -n "${BENCH_RSS_DIR:-}" ]; then mkdir -p "$BENCH_RSS_DIR" && cp "$dir/rss.kb" "$BENCH_RSS_DIR/$1-$2.rss"; fi
  check_crm "$out" "$mode" "$db" "${auth[@]}"
  "$BENCH" storage --database "$store/storage.fdb" "${bench_auth[@]}" --count "$COUNT" --sent-rows "$SENT_ROWS" \
    --mix "$MIX" "${BIG[@]}" >>"$out" 2>&1 || true
  [ ${#BIG[@]} -gt 0 ] || "${storage_trace[@]}" "$BENCH" storage --database "$store/storage-each.fdb" "${bench_auth[@]}" --count "$COUNT" \
    --sent-rows "$SENT_ROWS" --mix "$MIX" --status-transactions each 2>&1 | sed 's/^storage_/storage_each_/' >>"$out" || true
  "$BENCH" index --database "$db" "${bench_auth[@]}" >>"$out" 2>&1 || true
  if [ -n "$trace_pid" ]; then
    local what call
    for what in relay storage; do
      for call in recvfrom pwrite64 futex; do
        echo "${what}_$call=$(awk -v c="$call" '$NF == c { print $4; f = 1 } END { if (!f) print 0 }' "$BENCH_STRACE_DIR/$1-$2.$what")"
      done
    done >>"$out"
  fi
}

case "$MODE" in
  embedded) MODES=(embedded) ;;
  server) MODES=(server) ;;
  both) MODES=(embedded server) ;;
  *) echo "bench: --mode embedded, server or both" >&2; exit 2 ;;
esac
for m in "${MODES[@]}"; do
  for n in "${SIZE_LIST[@]}"; do run_mode "$m" "$n"; done
done
if [ ${#BIG[@]} -eq 0 ] && [ "$NGINX" = 1 ]; then
  echo "bench: nginx ceiling" >&2
  nginx_ceiling "$WORK/nginx.out"
else
  : >"$WORK/nginx.out"
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
CORES=$(nproc)
CPU=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
NGINX_RPS=$(value requests_per_second "$WORK/nginx.out")
REPORT=$WORK/report.md
{
  echo "# Relay load run $(date -u +%Y-%m-%dT%H:%MZ)"
  echo
  echo "Machine: $CORES cores ($CPU), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)."
  if [ "$MIX" = history ]; then
    echo "Run: $COUNT deliveries (a third with 3 statuses, a sixth with a reply or reaction, the rest 1-3 messages of"
    echo "the other types; statuses and quotes refer to sent messages spread over the whole CLOUDLOG),"
  else
    echo "Run: $COUNT deliveries (3 of 4 with 1-3 messages of every stored type, 1 of 4 with 3 statuses),"
  fi
  if [ "$UNKNOWN" -gt 1 ]; then
    echo "One status in $UNKNOWN is for an id that no CLOUDLOG row holds."
  fi
  echo "$SENDERS concurrent senders, TLS with a 4096-bit RSA key, one request per connection,"
  echo "each delivery sent again until answered 200. Commit $(git -C "$ROOT" rev-parse --short HEAD)."
  echo
  echo "| target | CLOUDLOG rows | WHATSAPPMSG rows | requests/s | p50 ms | p95 ms | p99 ms | attempts not 200 | kills, answers lost, repeats found | stored check | storage payloads/s | relay / nginx | relay / storage | storage, a transaction per status | relay / that | rate / first size | CLOUDLOG index bytes/row | WHATSAPPMSG index bytes/row (build s, s until repeats are fast, ns per look-up of a new id) | relay RSS MB (1/4, 1/2, end) |"
  echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
  for m in "${MODES[@]}"; do
    first_rps=""
    for n in "${SIZE_LIST[@]}"; do
      o=$WORK/$m-$n.out
      rps=$(value requests_per_second "$o"); st=$(value storage_payloads_per_second "$o")
      each=$(value storage_each_payloads_per_second "$o")
      [ -n "$first_rps" ] || first_rps=$rps
      echo "| relay, $m CRM | $(value sent_rows "$o") | $(value history_rows "$o") | $rps | $(value p50_ms "$o") | $(value p95_ms "$o") | $(value p99_ms "$o") | $(value failed_attempts "$o") | $(value kills "$o"), $(value lost_answers "$o"), $(value repeats "$o") | $(value verdict "$o") | $st | $(ratio "$rps" "$NGINX_RPS") | $(ratio "$rps" "$st") | $each | $(ratio "$rps" "$each") | $(ratio "$rps" "$first_rps") | $(value index_bytes_per_row "$o") | $(value whatsapp_index_bytes_per_row "$o") ($(value whatsapp_index_build_seconds "$o"), $(value whatsapp_index_wait_seconds "$o"), $(value whatsapp_lookup_ns "$o")) | $(value rss_mb "$o") |"
    done
  done
  o=$WORK/nginx.out
  echo "| nginx returning 200 | - | - | $NGINX_RPS | $(value p50_ms "$o") | $(value p95_ms "$o") | $(value p99_ms "$o") | $(value failed_attempts "$o") | - | - | - | 1.00 | - | - | - | - | - | - | - |"
  if [ -n "${BENCH_STRACE_DIR:-}" ]; then
    echo
    echo "System calls of the database work (strace -c; the relay's count includes its warm-up delivery and"
    echo "its index builds), per delivery and per stored message row:"
    echo
    echo "| target | CLOUDLOG rows | deliveries | message rows | relay round trips (recvfrom) | storage's | relay page writes (pwrite64) | storage's | relay futex calls | storage's |"
    echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
    per() { awk -v a="$1" -v d="$2" -v r="$3" 'BEGIN { if (d > 0 && r > 0) printf "%.1f / %.1f", a / d, a / r; else print "n/a" }'; }
    for m in "${MODES[@]}"; do
      for n in "${SIZE_LIST[@]}"; do
        o=$WORK/$m-$n.out
        d=$(value deliveries "$o"); r=$(value messages "$o")
        echo "| relay, $m CRM | $(value sent_rows "$o") | $d | $r | $(per "$(value relay_recvfrom "$o")" "$d" "$r") | $(per "$(value storage_recvfrom "$o")" "$d" "$r") | $(per "$(value relay_pwrite64 "$o")" "$d" "$r") | $(per "$(value storage_pwrite64 "$o")" "$d" "$r") | $(per "$(value relay_futex "$o")" "$d" "$r") | $(per "$(value storage_futex "$o")" "$d" "$r") |"
      done
    done
  fi
  echo
  echo "relay / storage compares deliveries per second with the bare storage's: the same deliveries' rows"
  echo "and status flags, one transaction per delivery, no HTTP, no TLS. \"A transaction per status\": the"
  echo "same, with each status in a transaction of its own, as the relay must run them."
  if [ ${#BIG[@]} -gt 0 ]; then
    echo
    echo "One payload of ${BIG[1]} messages, every row's MSGJSON holding the whole body:"
    echo
    echo "| target | body bytes | relay seconds | bare storage seconds (same rows, one transaction) | relay minus storage | stored check |"
    echo "| --- | --- | --- | --- | --- | --- |"
    for m in "${MODES[@]}"; do
      o=$WORK/$m-${SIZE_LIST[0]}.out
      echo "| relay, $m CRM | $(value big_bytes "$o") | $(value big_seconds "$o") | $(value storage_seconds "$o") | $(awk -v a="$(value big_seconds "$o")" -v b="$(value storage_seconds "$o")" 'BEGIN { printf "%.2f", a - b }') | $(value verdict "$o") |"
    done
  fi
} >"$REPORT"
cat "$REPORT"
if [ "$WRITE_RESULTS" = 1 ]; then
  out=$ROOT/bench/results/$(date -u +%Y-%m-%d)-relay.md
  mkdir -p "$ROOT/bench/results"
  { [ -f "$out" ] && { cat "$out"; echo; }; cat "$REPORT"; } >"$out.new" && mv "$out.new" "$out"
  echo "bench: figures appended to $out" >&2
fi
exit $MISMATCH
