#!/usr/bin/env bash
# Makes the TLS fixtures of the tests and the benchmark in tests/data/tls/:
# a root and an intermediate CA, a server certificate for localhost/127.0.0.1/::1,
# the PEM files laid out as the enrolment tool writes them (key, a blank line,
# then the chain), an encrypted key, a key of another certificate, and a
# 4096-bit RSA pair for the benchmark. Run again only to renew them.
set -euo pipefail
out=${1:-"$(cd "$(dirname "$0")/.." && pwd)/tests/data/tls"}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

days=7300
password=tls-test-password

openssl genrsa -traditional -out root_ca.key 2048 2>/dev/null
openssl req -x509 -new -key root_ca.key -sha256 -days $days -subj "/CN=Chatrelay Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out root_ca.pem

openssl genrsa -traditional -out inter.key 2048 2>/dev/null
openssl req -new -key inter.key -subj "/CN=Chatrelay Test Intermediate" -out inter.csr
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' > inter.ext
openssl x509 -req -in inter.csr -CA root_ca.pem -CAkey root_ca.key -CAcreateserial -sha256 -days $days \
  -extfile inter.ext -out inter.pem 2>/dev/null

server_cert() { # key name
  openssl req -new -key "$1" -subj "/CN=localhost" -out "$2.csr"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n' > "$2.ext"
  openssl x509 -req -in "$2.csr" -CA inter.pem -CAkey inter.key -CAcreateserial -sha256 -days $days \
    -extfile "$2.ext" -out "$2.pem" 2>/dev/null
}

openssl genrsa -traditional -out key.pem 2048 2>/dev/null
server_cert key.pem leaf
openssl rsa -in key.pem -traditional -aes256 -passout pass:$password -out key_encrypted.pem 2>/dev/null
openssl genrsa -traditional -out other_key.pem 2048 2>/dev/null

# As the enrolment tool saves them: the key's lines, a line holding one blank, then the chain.
{ cat key.pem; echo " "; cat leaf.pem inter.pem; } > cert.pem
cp cert.pem root.pem

openssl genrsa -traditional -out bench_key.pem 4096 2>/dev/null
server_cert bench_key.pem bench_leaf
{ cat bench_key.pem; echo " "; cat bench_leaf.pem inter.pem; } > bench_cert.pem

cp root_ca.pem key.pem key_encrypted.pem other_key.pem cert.pem root.pem bench_key.pem bench_cert.pem "$out/"
echo "written to $out"
