#!/usr/bin/env bash
# The bare storage rate (a transaction per status, as the relay runs them)
# alone and while other cores are busy, in alternating runs on fresh CRMs so
# that the disk's drift falls on both alike. The busy cores run what the
# relay's handshakes run (OpenSSL's RSA-4096 signing, `openssl speed`), the
# same with OpenSSL's AVX-512 code switched off, or a plain loop.
#
# usage: bench/storage_under_load.sh [--cores N] [--rounds R] [--count M]
# BUILD_BENCH, BENCH_NO_BUILD, BENCH_JOBS: see bench/lib.sh.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
CORES=3
ROUNDS=3
COUNT=3000
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) CORES=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --count) COUNT=$2; shift 2 ;;
    *) echo "usage: bench/storage_under_load.sh [--cores N] [--rounds R] [--count M]" >&2; exit 2 ;;
  esac
done
bench_build bench_relay
BENCH=$BUILD/bench/bench_relay
ISQL=$(command -v isql-fb)
TOKEN=bench
HMAC_KEY=bench
SENT_ROWS=100
# shellcheck source=bench/crm.sh
source "$ROOT/bench/crm.sh"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/storage-load.XXXXXX")
HOGS=()
stop_hogs() {
  local pid
  for pid in "${HOGS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${HOGS[@]}"; do wait "$pid" 2>/dev/null || true; done
  HOGS=()
}
cleanup() { stop_hogs; rm -rf "$WORK"; }
trap cleanup EXIT
export FIREBIRD_LOCK=$WORK/lock
mkdir -p "$FIREBIRD_LOCK"

spin() { local end=$((SECONDS + 600)); while [ $SECONDS -lt $end ]; do :; done; }
start_hogs() { # kind
  local i
  for ((i = 0; i < CORES; i++)); do
    case "$1" in
      rsa) openssl speed -seconds 600 rsa4096 >/dev/null 2>&1 & ;;
      # Leaf 7 EBX bit 21: AVX-512 IFMA, which OpenSSL's RSA uses where it can.
      rsa-no-avx512) OPENSSL_ia32cap=":~0x200000" openssl speed -seconds 600 rsa4096 >/dev/null 2>&1 & ;;
      loop) spin & ;;
    esac
    HOGS+=($!)
  done
  sleep 1
}

KINDS=(alone rsa rsa-no-avx512 loop)
declare -A SUM
for k in "${KINDS[@]}"; do SUM[$k]=""; done
echo "bench: $ROUNDS rounds of ${KINDS[*]}, $COUNT deliveries each, $CORES busy cores" >&2
for ((r = 1; r <= ROUNDS; r++)); do
  for k in "${KINDS[@]}"; do
    rm -f "$WORK/s.fdb"
    create_crm "$WORK/s.fdb" 0
    [ "$k" = alone ] || start_hogs "$k"
    rate=$("$BENCH" storage --database "$WORK/s.fdb" --count "$COUNT" --sent-rows "$SENT_ROWS" --mix messages \
      --status-transactions each | awk -F= '$1 == "storage_payloads_per_second" { print $2 }')
    stop_hogs
    SUM[$k]="${SUM[$k]} $rate"
    echo "bench: round $r, $k: $rate payloads/s" >&2
  done
done

echo "# Bare storage while other cores are busy, $(date -u +%Y-%m-%dT%H:%MZ)"
echo
echo "Machine: $(nproc) cores, load average at start: $(cut -d' ' -f1-3 /proc/loadavg). Commit $(git -C "$ROOT" rev-parse --short HEAD)."
echo "Storage of $COUNT deliveries, a transaction per status; $CORES other cores busy; $ROUNDS rounds, the kinds alternating."
echo
echo "| other cores | payloads/s, each round | median | / alone |"
echo "| --- | --- | --- | --- |"
alone=$(median "${SUM[alone]}")
for k in "${KINDS[@]}"; do
  m=$(median "${SUM[$k]}")
  echo "| $k |${SUM[$k]} | $m | $(awk -v a="$m" -v b="$alone" 'BEGIN { printf "%.2f", a / b }') |"
done
