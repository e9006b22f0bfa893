#!/usr/bin/env bash
# Makes the certificate fixtures of the certificate check and the PEM/XML
# library tests in tests/data/certs/. Dates are fixed (openssl ca with
# -startdate/-enddate) so the tests can expect them exactly. Each folder holds
# a "cert.pem" laid out as the enrolment tool writes it (the domain key, a
# line with one blank, then the chain) or a variation of it:
#   tool_chain/      issuer CN+O, subject CN only, 2025-01-01 12:00:00 .. 2049-12-31 23:59:59
#   subject_org/     subject names an organisation too
#   expired/         2024-01-01 00:00:00 .. 2024-03-31 12:00:00
#   generalized/     notAfter in 2060, so encoded as GeneralizedTime
#   utf8_names/      subject common name as UTF8String (non-ASCII)
#   no_key/          the chain alone
#   encrypted_key/   the key encrypted (PKCS#1 with DEK-Info), password below
#   pkcs8_key/       the key as unencrypted PKCS#8 ("PRIVATE KEY")
#   pkcs8_encrypted/ the key as encrypted PKCS#8 ("ENCRYPTED PRIVATE KEY")
#   bad_time/        tool_chain with a letter in the notBefore UTCTime (signature left broken)
# Run again only to renew them; the tests depend on the names and dates above.
set -euo pipefail
out=${1:-"$(cd "$(dirname "$0")/.." && pwd)/tests/data/certs"}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

password=cert-fixture-password

cat > ca.cnf <<'EOF'
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
preserve = yes
email_in_dn = no
[ any ]
countryName = optional
organizationName = optional
commonName = optional
[ req ]
distinguished_name = dn
prompt = no
# PrintableString for every name that fits it, as public CAs encode them.
string_mask = default
[ dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ leaf_ext ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:relay.example.com
authorityKeyIdentifier = keyid
EOF
touch index.txt
echo 1000 > serial

openssl genrsa -traditional -out ca.key 2048 2>/dev/null
openssl req -new -config ca.cnf -key ca.key -subj "/C=US/O=Yrn Test CA/CN=Yrn Test Issuing CA R1" -out ca.csr
openssl ca -batch -config ca.cnf -selfsign -keyfile ca.key -in ca.csr -extensions ca_ext \
  -startdate 250101000000Z -enddate 491231235959Z -notext -out ca.pem 2>/dev/null

# A request configuration that encodes every name as UTF8String.
sed 's/^string_mask = default$/string_mask = utf8only/' ca.cnf > utf8.cnf

# leaf <name> <subject> <startdate> <enddate> [request configuration]
leaf() {
  local name=$1 subject=$2 start=$3 end=$4 req_config=${5:-ca.cnf}
  openssl genrsa -traditional -out "$name.key" 2048 2>/dev/null
  openssl req -new -config "$req_config" -utf8 -key "$name.key" -subj "$subject" -out "$name.csr"
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in "$name.csr" -extensions leaf_ext \
    -startdate "$start" -enddate "$end" -notext -out "$name.pem" 2>/dev/null
}

# <key file> <leaf> <folder>: key, a line with one blank, then the chain.
tool_file() {
  mkdir -p "$out/$3"
  { cat "$1"; printf ' \n'; cat "$2.pem" ca.pem; } > "$out/$3/cert.pem"
}

leaf tool "/CN=relay.example.com" 250101120000Z 491231235959Z
tool_file tool.key tool tool_chain

leaf org "/C=NL/O=Yrn Customer Ltd/CN=crm.example.com" 250601080000Z 260601080000Z
tool_file org.key org subject_org

leaf expired "/CN=expired.example.com" 240101000000Z 240331120000Z
tool_file expired.key expired expired

leaf generalized "/CN=long.example.com" 250101120000Z 20600101120000Z
tool_file generalized.key generalized generalized

leaf utf8 "/CN=Zürich Relay" 250101120000Z 491231235959Z utf8.cnf
tool_file utf8.key utf8 utf8_names

mkdir -p "$out/no_key"
cat tool.pem ca.pem > "$out/no_key/cert.pem"

openssl rsa -traditional -aes256 -passout "pass:$password" -in tool.key -out tool_enc.key 2>/dev/null
tool_file tool_enc.key tool encrypted_key

openssl pkcs8 -topk8 -nocrypt -in tool.key -out tool_p8.key
tool_file tool_p8.key tool pkcs8_key

openssl pkcs8 -topk8 -v2 aes-256-cbc -passout "pass:$password" -in tool.key -out tool_p8enc.key
tool_file tool_p8enc.key tool pkcs8_encrypted

openssl x509 -in tool.pem -outform DER | perl -0777 -pe 's/250101120000Z/25a101120000Z/' > bad.der
openssl x509 -inform DER -in bad.der -outform PEM -out bad.pem
tool_file tool.key bad bad_time

printf '%s\n' "$password" > "$out/password.txt"
echo "certificate fixtures written to $out"
