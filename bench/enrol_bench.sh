#!/usr/bin/env bash
# One whole enrolment (account, order, HTTP-01 validation, finalisation, chain
# downloaded) against one pebble on loopback, by our ACME client and by the
# Debian packages lego, certbot and uacme doing the same, with RSA-4096
# account and domain keys made before the clock starts. Prints the wall time
# of each run and writes the median of each client and its ratio to the
# fastest peer to bench/results/<date>-enrol.md.
#
# usage: bench/enrol_bench.sh [--runs N] [--no-results] [--peers-only]
# BUILD_BENCH, BENCH_NO_BUILD, BENCH_JOBS: the build of bench_enrol (bench/lib.sh).
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
RUNS=5
WRITE_RESULTS=1
OURS=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) RUNS=$2; shift 2 ;;
    --no-results) WRITE_RESULTS=0; shift ;;
    --peers-only) OURS=0; shift ;;
    *) echo "usage: bench/enrol_bench.sh [--runs N] [--no-results] [--peers-only]" >&2; exit 2 ;;
  esac
done

# The peers are benchmark tools only: installed here, never by ./run.
ensure_packages() {
  local missing=() p
  for p in pebble lego certbot uacme python3 openssl curl; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "enrol_bench: installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
ensure_packages

if ((OURS)); then
  bench_build bench_enrol
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/enrol-bench.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    { kill -TERM "$pid" && wait "$pid"; } 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_port_free() { # port: the previous client's listener is gone
  local i
  for ((i = 0; i < 200; i++)); do
    port_open "$1" || return 0
    sleep 0.05
  done
  echo "port $1 is still taken" >&2
  return 1
}
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# --- pebble on loopback, its names resolved by pebble-challtestsrv to 127.0.0.1 ---
cd "$WORK"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=enrol bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout localhost.key -out localhost.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >localhost.ext
openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile localhost.ext -out localhost.pem 2>/dev/null
ACME_PORT=$(free_port); MGMT_PORT=$(free_port); HTTP_PORT=$(free_port); TLS_PORT=$(free_port)
DNS_PORT=$(free_port); DNS_MGMT_PORT=$(free_port)
cat >pebble.json <<CONF
{"pebble": {"listenAddress": "127.0.0.1:$ACME_PORT", "managementListenAddress": "127.0.0.1:$MGMT_PORT",
 "certificate": "$WORK/localhost.pem", "privateKey": "$WORK/localhost.key",
 "httpPort": $HTTP_PORT, "tlsPort": $TLS_PORT, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
CONF
pebble-challtestsrv -dns01 "127.0.0.1:$DNS_PORT" -http01 "" -https01 "" -tlsalpn01 "" \
  -management "127.0.0.1:$DNS_MGMT_PORT" -defaultIPv6 "" >dns.log 2>&1 &
PIDS+=($!)
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 pebble -config pebble.json -dnsserver "127.0.0.1:$DNS_PORT" \
  >pebble.log 2>&1 &
PIDS+=($!)
DIRECTORY=https://localhost:$ACME_PORT/dir
wait_port "$ACME_PORT" 30 || { echo "pebble did not start"; cat pebble.log; exit 1; }
curl -sf --cacert ca.pem "$DIRECTORY" >/dev/null
curl -sf --cacert ca.pem "https://localhost:$MGMT_PORT/roots/0" >pebble-root.pem
curl -sf --cacert ca.pem "https://localhost:$MGMT_PORT/intermediates/0" >pebble-intermediate.pem

CLIENTS=(lego certbot uacme)
((OURS)) && CLIENTS=(certfetch "${CLIENTS[@]}")

# --- keys and signing requests, made before any clock starts ---
echo "enrol_bench: making $((${#CLIENTS[@]} * RUNS * 2)) RSA-4096 keys"
for c in "${CLIENTS[@]}"; do
  for ((i = 1; i <= RUNS; i++)); do
    d=$WORK/$c-$i
    mkdir -p "$d"
    echo "$d/account.key"; echo "$d/domain.key"
  done
done | xargs -P "$(nproc)" -I{} sh -c 'openssl genrsa -traditional -out {} 4096 2>/dev/null'
for c in "${CLIENTS[@]}"; do
  for ((i = 1; i <= RUNS; i++)); do
    d=$WORK/$c-$i name=$c-$i.relay.test
    openssl req -new -key "$d/domain.key" -subj "/CN=$name" -addext "subjectAltName=DNS:$name" -out "$d/domain.csr"
  done
done

EMAIL=bench@relay.test
# Each client's run: $1 folder, $2 domain name; leaves the chain in $1/chain.pem.
run_certfetch() {
  CURL_CA_BUNDLE=$WORK/ca.pem "$BUILD/bench/bench_enrol" --directory "$DIRECTORY" --http-port "$HTTP_PORT" \
    --account-key "$1/account.key" --domain-key "$1/domain.key" --domain "$2" --email "$EMAIL" \
    --out "$1/chain.pem" >"$1/log" 2>&1
}
run_lego() {
  # lego takes a premade account key from its own folder layout.
  local keys="$1/lego/accounts/localhost_$ACME_PORT/$EMAIL/keys"
  mkdir -p "$keys"
  cp "$1/account.key" "$keys/$EMAIL.key"
  LEGO_CA_CERTIFICATES=$WORK/ca.pem lego --server "$DIRECTORY" --email "$EMAIL" --accept-tos \
    --key-type rsa4096 --http --http.port "127.0.0.1:$HTTP_PORT" --path "$1/lego" --csr "$1/domain.csr" \
    run >"$1/log" 2>&1
  cat "$1/lego/certificates/$2.crt" >"$1/chain.pem"
}
run_certbot() {
  # certbot makes its own account key: it has no switch to take one.
  REQUESTS_CA_BUNDLE=$WORK/ca.pem certbot certonly --non-interactive --agree-tos -m "$EMAIL" \
    --server "$DIRECTORY" --standalone --http-01-port "$HTTP_PORT" --http-01-address 127.0.0.1 \
    --csr "$1/domain.csr" --cert-path "$1/cert.pem" --fullchain-path "$1/chain.pem" --chain-path "$1/ca.pem" \
    --config-dir "$1/certbot" --work-dir "$1/certbot" --logs-dir "$1/certbot" >"$1/log" 2>&1
}
run_uacme() {
  # uacme's libcurl (GnuTLS) trusts the system bundle only: a private mount
  # shows it the bench CA in its place, for this process alone.
  mkdir -p "$1/uacme/private"
  cp "$1/account.key" "$1/uacme/private/key.pem"
  cp "$1/domain.csr" "$1/uacme/domain.csr"
  unshare -m sh -c 'mount --bind "$0/ca.pem" /etc/ssl/certs/ca-certificates.crt &&
    uacme -c "$1/uacme" -a "$2" -y new "$3" &&
    uacme -c "$1/uacme" -a "$2" -y -h "$0/uacme-hook.sh" issue "$1/uacme/domain.csr"' \
    "$WORK" "$1" "$DIRECTORY" "$EMAIL" >"$1/log" 2>&1
  cp "$1/uacme/domain-cert.pem" "$1/chain.pem"
}
# uacme answers no challenge itself: its hook puts the key authorization
# where a plain web server on the validation port serves it.
mkdir -p "$WORK/webroot/.well-known/acme-challenge"
cat >"$WORK/uacme-hook.sh" <<HOOK
#!/bin/sh
[ "\$2" = http-01 ] || exit 1
case "\$1" in
  begin) printf '%s' "\$5" >"$WORK/webroot/.well-known/acme-challenge/\$4" ;;
  *) rm -f "$WORK/webroot/.well-known/acme-challenge/\$4" ;;
esac
HOOK
chmod +x "$WORK/uacme-hook.sh"
WEB_PID=""
start_webroot() {
  python3 -m http.server --bind 127.0.0.1 --directory "$WORK/webroot" "$HTTP_PORT" >"$WORK/web.log" 2>&1 &
  WEB_PID=$!
  PIDS+=("$WEB_PID")
  wait_port "$HTTP_PORT" 20
}
stop_webroot() { kill -TERM "$WEB_PID" 2>/dev/null || true; wait "$WEB_PID" 2>/dev/null || true; }

# The chain must be pebble's, for the run's name, on the run's domain key.
check_chain() { # folder name
  openssl verify -CAfile "$WORK/pebble-root.pem" -untrusted "$WORK/pebble-intermediate.pem" "$1/chain.pem" >/dev/null &&
    openssl x509 -in "$1/chain.pem" -noout -ext subjectAltName | grep -q "DNS:$2" &&
    [ "$(openssl x509 -in "$1/chain.pem" -noout -pubkey)" = "$(openssl pkey -in "$1/domain.key" -pubout)" ]
}

declare -A TIMES
STEPS=()
for ((i = 1; i <= RUNS; i++)); do
  for c in "${CLIENTS[@]}"; do
    d=$WORK/$c-$i name=$c-$i.relay.test
    wait_port_free "$HTTP_PORT"
    [ "$c" = uacme ] && start_webroot
    t0=$(now)
    if ! "run_$c" "$d" "$name"; then
      echo "$c run $i failed; its log:"; tail -20 "$d/log"; exit 1
    fi
    t1=$(now)
    [ "$c" = uacme ] && stop_webroot
    check_chain "$d" "$name" || { echo "$c run $i: the chain does not check"; exit 1; }
    TIMES[$c]="${TIMES[$c]:-} $(elapsed "$t0" "$t1")"
    [ "$c" = certfetch ] && STEPS+=("run $i: $(tail -1 "$d/log")")
    printf '%-9s run %d: %s s\n' "$c" "$i" "$(elapsed "$t0" "$t1")"
  done
done

declare -A MEDIAN
fastest_peer=""
for c in "${CLIENTS[@]}"; do
  MEDIAN[$c]=$(median "${TIMES[$c]}")
  if [ "$c" != certfetch ] && { [ -z "$fastest_peer" ] || awk -v a="${MEDIAN[$c]}" -v b="${MEDIAN[$fastest_peer]}" 'BEGIN { exit !(a < b) }'; }; then
    fastest_peer=$c
  fi
done

cores=$(nproc)
load=$(cut -d' ' -f1-3 /proc/loadavg)
commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)
report() {
  echo "# Enrolment run $(date -u +%Y-%m-%dT%H:%MZ)"
  echo
  echo "Machine: $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average at start: $load."
  echo "One pebble $(dpkg-query -W -f '${Version}' pebble) on loopback (PEBBLE_VA_NOSLEEP=1, PEBBLE_WFE_NONCEREJECT=0), names"
  echo "resolved by pebble-challtestsrv to 127.0.0.1; HTTP-01 answered on pebble's validation port."
  echo "Each run: a new account (RSA-4096 key made beforehand), an order for one name, HTTP-01 validation,"
  echo "finalisation with the RSA-4096 domain key, the chain downloaded and checked against pebble's root."
  echo "$RUNS runs per client, interleaved. Commit $commit."
  echo
  echo "    bench/enrol_bench.sh --runs $RUNS"
  echo
  echo "| client | version | runs (s) | median (s) | median / fastest peer |"
  echo "| --- | --- | --- | --- | --- |"
  for c in "${CLIENTS[@]}"; do
    local version
    case $c in
      certfetch) version=$commit ;;
      *) version=$(dpkg-query -W -f '${Version}' "$c") ;;
    esac
    printf '| %s | %s | %s | %s | %s |\n' "$c" "$version" "$(echo ${TIMES[$c]} | tr ' ' ',' | sed 's/,/, /g')" \
      "${MEDIAN[$c]}" "$(awk -v a="${MEDIAN[$c]}" -v b="${MEDIAN[$fastest_peer]}" 'BEGIN { printf "%.2f", a / b }')"
  done
  echo
  echo "certfetch: the ACME client's registration then finalisation, called at once when the"
  echo "authority has validated (no person in the loop); its HTTP-01 answers come from the tests' responder."
  echo "lego and certbot answer HTTP-01 with their own servers; uacme through its hook and a plain web server."
  echo "The peers take a signing request made beforehand from the same domain key; certfetch makes its own."
  echo "certbot has no way to take a premade account key, so its run includes making its own."
  if ((${#STEPS[@]})); then
    echo
    echo "certfetch's own clock (registered, every answer fetched by pebble, chain downloaded; Finalize presses):"
    echo
    printf '    %s\n' "${STEPS[@]}"
  fi
}
report | tee "$WORK/report.md"
if ((WRITE_RESULTS)); then
  mkdir -p "$ROOT/bench/results"
  cp "$WORK/report.md" "$ROOT/bench/results/$(date -u +%Y-%m-%d)-enrol.md"
fi
