#!/usr/bin/env bash
# Load test of the SPL service, run by hand or by scripts/bench (not by ctest): 64 connections for
# 10 s with wrk, once against an SPL meter document (each request crosses the link to the stand-in
# for KORU) and once against a static page, each alone and then beside 150 slow clients (from five
# other loopback addresses, each sending a request head one line every 2 s and coming back when
# cut off). Where nginx is installed, the same static page served by nginx on another loopback port
# takes the same load, as the yardstick for the static page. Prints requests/s and the
# 99th-percentile latency of each.
#   bench/levelwatch_load.sh [build folder]     (needs wrk, and nginx-light for the yardstick:
#                                                scripts/setup-deps installs both)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${KORU_BUILD_DIR:-$root/build}}"
host="$build/bench/levelwatch_load_host"
service="$build/src/app/levelwatch"
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup-deps)"; exit 1; }
[ -x "$host" ] && [ -x "$service" ] || { echo "build levelwatch_load_host and levelwatch first"; exit 1; }

export KORU_DNSSD=off
fifo="$(mktemp -u)"
mkfifo "$fifo"
portfile="$(mktemp)"
# The host reads the fifo and this script holds its only writer: closing it ends the host. (A
# read-write descriptor as the host's input would be inherited by the service and keep it open.)
"$host" "$service" <"$fifo" >"$portfile" &
hostpid=$!
exec 3>"$fifo"
rm -f "$fifo"
slowpid=""
nginxpid=""
nginxdir=""
trap '[ -z "$slowpid" ] || kill "$slowpid"
slowpid="" 2>/dev/null
[ -z "$nginxpid" ] || { kill "$nginxpid"; wait "$nginxpid"; } 2>/dev/null || true
[ -z "$nginxdir" ] || rm -rf "$nginxdir"
exec 3>&-; wait $hostpid 2>/dev/null || true; rm -f "$portfile"' EXIT
for _ in $(seq 100); do
    [ -s "$portfile" ] && break
    sleep 0.1
done
port="$(head -n1 "$portfile")"
[ -n "$port" ] || { echo "the service did not start"; exit 1; }

run() {
    local name="$1" path="$2"
    local out
    out="$(wrk -t4 -c64 -d10s --latency "http://127.0.0.1:$port$path")"
    local rps p99 errors
    rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
    p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
    errors="$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")"
    printf '%-14s %10s req/s   p99 %8s   %s\n' "$name" "$rps" "$p99" "$errors"
}
# 150 clients that never finish their request: one header line every 2 s, a new connection
# whenever the service cuts one off. Runs until killed.
slow_clients() {
    exec python3 - "$port" <<'PY'
import socket, sys, time
port, count = int(sys.argv[1]), 150
peers = [None] * count
def open_one(i):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i % 5), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /index.html HTTP/1.1\r\nHost: slow\r\n")
    s.setblocking(False)
    return s
while True:
    for i in range(count):
        try:
            if peers[i] is None:
                peers[i] = open_one(i)
                continue
            try:
                if peers[i].recv(4096) is not None:  # an answer or the end: cut off
                    raise OSError
            except BlockingIOError:
                pass
            peers[i].send(b"X-Slow: 1\r\n")
        except OSError:
            if peers[i] is not None:
                peers[i].close()
            peers[i] = None
    time.sleep(2)
PY
}

run "SPL document" "/spl/Meter%201"
run "static page" "/index.html"
# Children never hold the fifo's writer: the host must see it close.
slow_clients 3>&- &
slowpid=$!
sleep 2 # all 150 connected
run "SPL + 150 slow" "/spl/Meter%201"
run "static + 150 slow" "/index.html"
kill "$slowpid"
slowpid=""

# The yardstick: nginx serving the page the service has just served, byte for byte, under the
# same wrk load, in the foreground from its own temporary prefix and on loopback only.
nginx="$(command -v nginx || true)"
[ -n "$nginx" ] || { [ -x /usr/sbin/nginx ] && nginx=/usr/sbin/nginx; } || true
if [ -z "$nginx" ]; then
    echo "nginx is not installed (scripts/setup-deps): no yardstick for the static page"
    exit 0
fi
nginxdir="$(mktemp -d)"
mkdir -p "$nginxdir/www" "$nginxdir/logs"
nginxport="$(python3 - "$port" "$nginxdir/www/index.html" <<'PY'
import socket, sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:%s/index.html" % sys.argv[1]) as answer:
    open(sys.argv[2], "wb").write(answer.read())
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
)"
# Started as root, nginx's workers drop to an unprivileged user: they must be able to read.
chmod -R a+rX "$nginxdir"
cat >"$nginxdir/nginx.conf" <<CONF
worker_processes auto;
pid $nginxdir/nginx.pid;
error_log $nginxdir/logs/error.log;
daemon off;
events { worker_connections 1024; }
http {
    types { text/html html; }
    access_log off;
    sendfile on;
    client_body_temp_path $nginxdir/body;
    proxy_temp_path $nginxdir/proxy;
    fastcgi_temp_path $nginxdir/fastcgi;
    uwsgi_temp_path $nginxdir/uwsgi;
    scgi_temp_path $nginxdir/scgi;
    server {
        listen 127.0.0.1:$nginxport;
        root $nginxdir/www;
    }
}
CONF
"$nginx" -p "$nginxdir" -c "$nginxdir/nginx.conf" 2>"$nginxdir/logs/start.log" 3>&- &
nginxpid=$!
for _ in $(seq 100); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
        "$nginxport" 2>/dev/null && break
    if ! kill -0 "$nginxpid" 2>/dev/null; then
        echo "nginx did not start: $(cat "$nginxdir/logs/start.log")"
        exit 1
    fi
    sleep 0.1
done
port="$nginxport"
run "nginx static" "/index.html"
