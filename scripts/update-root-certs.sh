#!/usr/bin/env bash
# Regenerates config/root-certs.der, the built-in root certificates from which
# vorn writes the tools' cacert.pem: every certificate of Debian's
# ca-certificates package (the Mozilla store, /usr/share/ca-certificates/mozilla),
# converted to DER and concatenated in file-name order (C locale), so that the
# same store always gives the same bytes. Certificates the machine's admin
# added elsewhere are not taken.
#   scripts/update-root-certs.sh [STORE_DIR] [OUTPUT]
set -euo pipefail
cd "$(dirname "$0")/.."
store=${1:-/usr/share/ca-certificates/mozilla}
out=${2:-config/root-certs.der}

shopt -s nullglob
files=("$store"/*.crt)
if ((${#files[@]} == 0)); then
  echo "no certificates (*.crt) in $store: install the ca-certificates package" >&2
  exit 1
fi
mapfile -t files < <(printf '%s\n' "${files[@]}" | LC_ALL=C sort)

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for f in "${files[@]}"; do
  if [ "$(grep -c -- '-----BEGIN CERTIFICATE-----' "$f")" != 1 ]; then
    echo "$f: expected exactly one certificate" >&2
    exit 1
  fi
  openssl x509 -in "$f" -outform DER >> "$tmp"
done
mkdir -p "$(dirname "$out")"
chmod 644 "$tmp"
mv "$tmp" "$out"
trap - EXIT
echo "$out: ${#files[@]} certificates, $(stat -c %s "$out") bytes"
