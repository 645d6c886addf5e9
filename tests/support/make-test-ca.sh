#!/usr/bin/env bash
# Makes a throwaway certificate authority and one server certificate for the
# loopback test servers: make-test-ca.sh OUTDIR NAME...
# OUTDIR gets ca.pem, server.pem and server.key.
set -euo pipefail
out=$1; shift
mkdir -p "$out"
cd "$out"
[ -s server.pem ] && [ -s ca.pem ] && exit 0
san="DNS:localhost,IP:127.0.0.1"
for name in "$@"; do san="$san,DNS:$name"; done
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=vorn test CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
