#!/usr/bin/env bash
# Part of check-package.sh, run inside tests/support/sandbox.sh under Xvfb:
# the installed vorn on a loopback stand-in for the service whose page calls
# a command. Checks that the web process loaded the installed bridge, runs in
# the engine's sandbox (a mount namespace of its own, in which the person's
# home isn't there, and none of vorn's directories is writable) and that the
# page's command is still answered.
#   check-package-sandbox.sh SERVICE_HOST EXTENSION WORKDIR
set -euo pipefail
service=$1 extension=$2 work=$3
report="$work/report.json"
marker="$HOME/only-the-person-sees-this"
touch "$marker"

python3 - "$VORN_TEST_CERT_DIR" "$report" <<'PY' &
import http.server, ssl, sys
certs, report = sys.argv[1], sys.argv[2]
page = b"""<!DOCTYPE html><html><head><title>clip</title></head><body><script>
vorn.invoke("yt_page", {}).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }))
  .then((r) => fetch("/report", { method: "POST", body: JSON.stringify(r) }));
</script></body></html>"""
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Type", "text/html"); self.end_headers()
        self.wfile.write(page)
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(report, "wb") as out: out.write(body)
        self.send_response(204); self.end_headers()
server = http.server.HTTPServer(("127.0.0.1", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certs + "/server.pem", certs + "/server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
server_pid=$!
vorn 2>"$work/vorn-stderr.txt" & vorn_pid=$!
trap 'kill $vorn_pid $server_pid 2>/dev/null || true' EXIT

# The web processes: started by vorn, directly or through the sandbox.
web_processes() {
  local pid
  for pid in $(pgrep -x WebKitWebProces); do
    local up=$pid
    for _ in 1 2 3 4; do
      # The parent's id: the field after the command name, which may hold spaces.
      up=$(sed -n 's/^.*) [A-Za-z] \([0-9]*\) .*$/\1/p' "/proc/$up/stat" 2>/dev/null)
      [ -n "$up" ] && [ "$up" != 0 ] || break
      if [ "$up" = "$vorn_pid" ]; then echo "$pid"; break; fi
    done
  done
}

for _ in $(seq 1 150); do [ -s "$report" ] && break; sleep 0.2; done
[ -s "$report" ] || { echo "the page's command was never answered"; cat "$work/vorn-stderr.txt"; exit 1; }
expected='invalid args `videoId` for command `yt_page`: command yt_page missing required key videoId'
grep -qF "$expected" "$report" || { echo "unexpected answer: $(cat "$report")"; exit 1; }
echo "the page's command was answered through the bridge"

web=$(web_processes | head -1)
[ -n "$web" ] || { echo "no web process found"; exit 1; }
grep -qF "$extension" "/proc/$web/maps" || { echo "the web process didn't load $extension"; exit 1; }
echo "the web process loaded $extension"
[ "$(readlink "/proc/$web/ns/mnt")" != "$(readlink "/proc/$vorn_pid/ns/mnt")" ] ||
  { echo "the web process shares vorn's mount namespace: no sandbox"; exit 1; }
[ ! -e "/proc/$web/root$marker" ] || { echo "the web process sees the person's home"; exit 1; }
echo "the web process runs in the sandbox: its own mount namespace, without the person's home"
# Of the person's directories it may write only its media registry and its
# media keys: no read-write bind of the person's file systems holds the home
# or lies in it but those two (the clip directory, the tools and their home
# among the rest).
own_devices=$(awk '{print $3}' /proc/self/mountinfo | sort -u)
writable=$(awk -v home="$HOME" -v devices="$own_devices" '
  BEGIN { n = split(devices, list, "\n"); for (i = 1; i <= n; i++) host[list[i]] = 1 }
  host[$3] && $6 ~ /^rw/ && (index($5 "/", home "/") == 1 || index(home "/", $5 "/") == 1) &&
    $5 !~ /\/gstreamer-1\.0$/ && $5 !~ /\/mediakeys\/v1$/ { print $5 }' "/proc/$web/mountinfo")
[ -z "$writable" ] || { echo "the web process can write to the person's $writable"; exit 1; }
echo "the web process can write none of vorn's directories"
if grep -qiE "sandbox|bridge" "$work/vorn-stderr.txt"; then
  echo "vorn reported a start problem:"; cat "$work/vorn-stderr.txt"; exit 1
fi
