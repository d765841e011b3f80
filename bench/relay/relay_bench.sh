#!/usr/bin/env bash
# Relay throughput, end to end, on 127.0.0.1:
#   smtp-source (10 sessions) -> RelaySrv -> dnsmasq (MX of example.test)
#   -> postfix smtp-sink, beside smtp-source straight into smtp-sink.
# Prints messages per second accepted by the relay and delivered end to end,
# with the queue holding 0 and then 10,000 entries that are not due.
#
# usage: bench/relay/relay_bench.sh [BUILD_DIR] [MESSAGES] [DEPTHS...]
#   BUILD_DIR defaults to build (RelaySrv in BUILD_DIR/bin), MESSAGES to 2000,
#   DEPTHS to "0 10000". KV_BENCH_LOG_MB=0000000a turns the relay log on
#   (10 MB); KV_BENCH_KEEP=1 keeps the work folder for a look at it;
#   KV_BENCH_MAXOUT=00000000 holds every delivery (inbound alone).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
count=${2:-2000}
shift $(( $# > 2 ? 2 : $# )) || true
depths=("${@:-0 10000}")
[ ${#depths[@]} -eq 1 ] && read -r -a depths <<<"${depths[0]}"
relay_bin="$build/bin/RelaySrv"
[ -x "$relay_bin" ] || { echo "no $relay_bin: build the relay first" >&2; exit 1; }

source "$repo/tests/peers/peers.sh"
source "$repo/bench/bench_helpers.sh"
peers_check dnsmasq postfix_sink >/dev/null || { peers_check dnsmasq postfix_sink; exit 1; }

work=$(mktemp -d /tmp/kvrb.XXXXXX)
relay_pid=
cleanup() {
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null || true
    peers_stop_all "$work/dns" >/dev/null 2>&1 || true
    peers_stop_all "$work/sink" >/dev/null 2>&1 || true
    [ -n "${KV_BENCH_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

dns_port=$(peers_free_port)
start_dnsmasq "$dns_port" "$work/dns" >/dev/null
sink_port=$(peers_free_port)
start_postfix_sink "$sink_port" "$work/sink" -c >/dev/null

# Messages the sink has taken so far (its -c counter, last value printed).
sink_count() {
    tr '\r' '\n' <"$work/sink/postfix-sink.log" | sed -n 's/.*mesg=\([0-9]*\).*/\1/p' | tail -1 | grep . || echo 0
}
now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN{ printf "%.0f", n/(b-a) }'; }

printf '%-34s %8s %10s %8s\n' "run" "messages" "seconds" "msg/s"
read -r m secs r < <(postfix_source_rate "$sink_port" 10 "$count" -f me@here.test -t bob@example.test)
printf '%-34s %8s %10s %8s\n' "smtp-source -> smtp-sink" "$m" "$secs" "$r"

for depth in "${depths[@]}"; do
    root="$work/root$depth/"
    mkdir -p "$root/Que" "$work/results" "$work/settings$depth" "$work/run$depth"
    chmod 700 "$work/run$depth"
    # Entries that wait for their next attempt in an hour: the scan meets
    # them on every pick but never delivers them.
    /usr/bin/python3 - "$root/Que" "$depth" <<'PY'
import os, struct, sys, time
folder, depth = sys.argv[1], int(sys.argv[2])
msg = b"Subject: waiting\r\n\r\nbody\r\n.\r\n"
def text(s):
    b = s.encode() + b"\0"
    return struct.pack("<I", len(b)) + b
head = struct.pack("<III", int(time.time()), 1, 4) + text("wait@example.test") + text("me@here.test") + text("")
for i in range(1, depth + 1):
    with open(os.path.join(folder, "waiting.%d" % i), "wb") as f:
        f.write(head + msg)
PY
    relay_port=$(peers_free_port)
    bench_settings "$work/settings$depth/machine.reg" HKEY_LOCAL_MACHINE SMTPServer <<REG
"RootPath"="${root}"
"NumberDNSNames"=dword:00000001
"DNSName0"="127.0.0.1"
"DnsPort"=dword:$(printf %08x "$dns_port")
"DeliveryPort"=dword:$(printf %08x "$sink_port")
"ListenPort"=dword:$(printf %08x "$relay_port")
"RetryInterval"=dword:00000e10
${KV_BENCH_MAXOUT:+\"MaxOut\"=dword:$KV_BENCH_MAXOUT}
"LogSizeInMB"=dword:${KV_BENCH_LOG_MB:-00000000}
"ResultsFolder"="$work/results"
REG
    KORVO_SETTINGS_DIR="$work/settings$depth" KORVO_RUNTIME_DIR="$work/run$depth" \
        "$relay_bin" >"$work/relay$depth.out" 2>&1 &
    relay_pid=$!
    for _ in $(seq 100); do peers_port_open "$relay_port" && break; sleep 0.1; done
    peers_port_open "$relay_port" || { cat "$work/relay$depth.out" >&2; exit 1; }

    before=$(sink_count)
    t0=$(now)
    /usr/sbin/smtp-source -s 10 -m "$count" -f me@here.test -t bob@example.test "127.0.0.1:$relay_port"
    t1=$(now)
    printf '%-34s %8s %10.3f %8s\n' "accepted by relay (queue $depth)" "$count" \
        "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" "$(rate "$count" "$t0" "$t1")"
    deadline=$(( $(date +%s) + ${KV_BENCH_WAIT:-600} ))
    while [ $(( $(sink_count) - before )) -lt "$count" ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.05; done
    t2=$(now)
    done_n=$(( $(sink_count) - before ))
    printf '%-34s %8s %10.3f %8s\n' "delivered end to end (queue $depth)" "$done_n" \
        "$(awk -v a="$t0" -v b="$t2" 'BEGIN{print b-a}')" "$(rate "$done_n" "$t0" "$t2")"
    kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
    relay_pid=
done
