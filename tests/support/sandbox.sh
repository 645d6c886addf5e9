#!/usr/bin/env bash
# Runs a test in its own network and mount namespace, so that it can serve
# real host names on their real ports (443, 80) from loopback without
# touching the machine: sandbox.sh CERTDIR "NAME NAME …" COMMAND ARGS…
# Inside, /etc/hosts maps the names to 127.0.0.1 and the system trust store
# also holds the test CA, for libcurl and WebKit alike. Needs root.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  exec unshare --mount --net --propagation private -- "$0" --inside "$@"
fi
shift
certs=$1 names=$2; shift 2
ip link set lo up
# getaddrinfo with AI_ADDRCONFIG (as the web engine's resolver asks) finds no
# IPv4 name at all while 127.0.0.1 is the only address; one more address on
# lo makes /etc/hosts answers count. It is a documentation address (RFC 5737)
# inside this private namespace; nothing is ever sent to it.
ip addr add 192.0.2.1/32 dev lo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat /etc/ssl/certs/ca-certificates.crt "$certs/ca.pem" > "$work/ca-certificates.crt"
mount --bind "$work/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
{ cat /etc/hosts; echo "127.0.0.1 $names"; } > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
export VORN_TEST_CERT_DIR=$certs
"$@"
