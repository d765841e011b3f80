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
#   KV_BENCH_SIZE=77000 sends messages of that many bytes (smtp-source -l;
#   its own tiny message when unset), KV_BENCH_SRC_OPTS=-d reuses each
#   connection for the next message.
#   KV_BENCH_POSTFIX=1 runs relay_postfix.sh (a disk-queueing Postfix relay
#   into smtp-sink) with the same messages after each round and prints the
#   relay's rates against it; KV_BENCH_ROUNDS=N repeats the round N times.
#   KV_BENCH_BEFORE=OTHER_BUILD_DIR runs that build's RelaySrv first in each
#   round ("before"), then this one's ("after"), alternating.
#   Order of the sides within a round (first option, before BUILD_DIR):
#   --anchor-first runs Postfix before the relay in every round, --alternate
#   swaps the order from round to round (relay first in odd rounds); the
#   default is the relay first. Each round prints the load average beside it,
#   and with KV_BENCH_POSTFIX=1 the end gives the median ratios per order.
set -euo pipefail
order=relay-first
while [ $# -gt 0 ]; do
    case $1 in
        --anchor-first) order=anchor-first; shift ;;
        --alternate) order=alternate; shift ;;
        --relay-first) order=relay-first; shift ;;
        *) break ;;
    esac
done
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
count=${2:-2000}
shift $(( $# > 2 ? 2 : $# )) || true
depths=("${@:-0 10000}")
[ ${#depths[@]} -eq 1 ] && read -r -a depths <<<"${depths[0]}"
relay_bin="$build/bin/RelaySrv"
[ -x "$relay_bin" ] || { echo "no $relay_bin: build the relay first" >&2; exit 1; }
labels=(after) bins=("$relay_bin")
if [ -n "${KV_BENCH_BEFORE:-}" ]; then
    before_bin="$(cd "$KV_BENCH_BEFORE" && pwd)/bin/RelaySrv"
    [ -x "$before_bin" ] || { echo "no $before_bin" >&2; exit 1; }
    labels=(before after) bins=("$before_bin" "$relay_bin")
fi
size=${KV_BENCH_SIZE:-}
src_opts=${KV_BENCH_SRC_OPTS:-}
rounds=${KV_BENCH_ROUNDS:-1}
msg_args=(-f me@here.test -t bob@example.test)
[ -n "$size" ] && msg_args+=(-l "$size")
# shellcheck disable=SC2206  # options split as words on purpose
[ -n "$src_opts" ] && msg_args+=($src_opts)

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

# A free port below the ephemeral range: client ports in TIME_WAIT from
# earlier runs can hold a high one.
low_port() {
    local p
    for _ in $(seq 200); do
        p=$(( 20000 + RANDOM % 12000 ))
        [ -z "$(ss -Htan "( sport = :$p or dport = :$p )")" ] && { echo "$p"; return 0; }
    done
    return 1
}

dns_port=$(peers_free_port)
start_dnsmasq "$dns_port" "$work/dns" >/dev/null
sink_port=$(low_port)
start_postfix_sink "$sink_port" "$work/sink" -c >/dev/null

# Messages the sink has taken so far (its -c counter, last value printed).
sink_count() {
    tr '\r' '\n' <"$work/sink/postfix-sink.log" | sed -n 's/.*mesg=\([0-9]*\).*/\1/p' | tail -1 | grep . || echo 0
}
now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN{ printf "%.0f", n/(b-a) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2fx", a/b; else print "-" }'; }

echo "messages: $count, size: ${size:-smtp-source default}, smtp-source options: ${src_opts:-none}"
printf '%-44s %8s %10s %8s\n' "run" "messages" "seconds" "msg/s"
read -r m secs r < <(postfix_source_rate "$sink_port" 10 "$count" "${msg_args[@]}")
printf '%-44s %8s %10s %8s\n' "smtp-source -> smtp-sink" "$m" "$secs" "$r"

# run_relay BIN LABEL ROUND DEPTH: one relay run; sets acc_rate and del_rate.
run_relay() {
    local bin=$1 label=$2 round=$3 depth=$4
    local tag="$label.$depth.$round"
    local root="$work/root$tag/"
    mkdir -p "$root/Que" "$work/results" "$work/settings$tag" "$work/run$tag"
    chmod 700 "$work/run$tag"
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
    local relay_port
    relay_port=$(low_port)
    bench_settings "$work/settings$tag/machine.reg" HKEY_LOCAL_MACHINE SMTPServer <<REG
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
    KORVO_SETTINGS_DIR="$work/settings$tag" KORVO_RUNTIME_DIR="$work/run$tag" \
        "$bin" >"$work/relay$tag.out" 2>&1 &
    relay_pid=$!
    for _ in $(seq 100); do peers_port_open "$relay_port" && break; sleep 0.1; done
    peers_port_open "$relay_port" || { cat "$work/relay$tag.out" >&2; exit 1; }

    local before t0 t1 t2 done_n deadline
    before=$(sink_count)
    t0=$(now)
    /usr/sbin/smtp-source -s 10 -m "$count" "${msg_args[@]}" "127.0.0.1:$relay_port"
    t1=$(now)
    acc_rate=$(rate "$count" "$t0" "$t1")
    printf '%-44s %8s %10.3f %8s\n' "accepted by relay (queue $depth)${KV_BENCH_BEFORE:+, $label}" "$count" \
        "$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')" "$acc_rate"
    deadline=$(( $(date +%s) + ${KV_BENCH_WAIT:-600} ))
    while [ $(( $(sink_count) - before )) -lt "$count" ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.05; done
    t2=$(now)
    done_n=$(( $(sink_count) - before ))
    del_rate=$(rate "$done_n" "$t0" "$t2")
    printf '%-44s %8s %10.3f %8s\n' "delivered end to end (queue $depth)${KV_BENCH_BEFORE:+, $label}" "$done_n" \
        "$(awk -v a="$t0" -v b="$t2" 'BEGIN{print b-a}')" "$del_rate"
    kill "$relay_pid"; wait "$relay_pid" 2>/dev/null || true
    relay_pid=
    rm -rf "$root"
}

# run_postfix: one run of the Postfix relay with the same messages; sets
# pf_acc and pf_e2e (empty when it failed).
run_postfix() {
    local out
    pf_acc= pf_e2e=
    chmod 755 "$work"  # the Postfix daemons run as postfix and must reach their queue
    out=$(BASE="$work/pfx" N="$count" SESS=10 SIZE="${size:-0}" RUNS=1 SRC_OPTS="$src_opts" \
          RELAY_PORT="$(low_port)" SINK_PORT="$(low_port)" "$here/relay_postfix.sh" 2>&1) || true
    pf_acc=$(sed -n 's/.*accepted_per_s=\([0-9]*\).*/\1/p' <<<"$out" | tail -1)
    pf_e2e=$(sed -n 's/.*e2e_per_s=\([0-9]*\).*/\1/p' <<<"$out" | tail -1)
    if [ -z "$pf_acc" ]; then echo "$out" >&2; return 0; fi
    printf '%-44s %8s %10s %8s\n' "Postfix relay accepted" "$count" "" "$pf_acc"
    printf '%-44s %8s %10s %8s\n' "Postfix relay end to end" "$count" "" "$pf_e2e"
}

summary=()
ratios=$work/ratios.txt
: >"$ratios"
for round in $(seq "$rounds"); do
    case $order in
        anchor-first) first=anchor ;;
        alternate) first=$([ $((round % 2)) -eq 1 ] && echo relay || echo anchor) ;;
        *) first=relay ;;
    esac
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "round $round (${KV_BENCH_POSTFIX:+$first first, }load $load)"
    declare -A acc=() del=()
    [ -n "${KV_BENCH_POSTFIX:-}" ] && [ "$first" = anchor ] && run_postfix
    for depth in "${depths[@]}"; do
        for k in "${!bins[@]}"; do
            run_relay "${bins[$k]}" "${labels[$k]}" "$round" "$depth"
            acc[${labels[$k]}.$depth]=$acc_rate del[${labels[$k]}.$depth]=$del_rate
        done
    done
    [ -n "${KV_BENCH_POSTFIX:-}" ] && [ "$first" = relay ] && run_postfix
    for depth in "${depths[@]}"; do
        line="round $round, queue $depth${KV_BENCH_POSTFIX:+, $first first}:"
        for label in "${labels[@]}"; do
            line+=$(printf ' %s %s / %s' "${KV_BENCH_BEFORE:+$label}" "${acc[$label.$depth]}" "${del[$label.$depth]}")
            if [ -n "${KV_BENCH_POSTFIX:-}" ]; then
                ra=$(ratio "${acc[$label.$depth]}" "${pf_acc:-0}") rd=$(ratio "${del[$label.$depth]}" "${pf_e2e:-0}")
                line+=$(printf ' (%s / %s of Postfix),' "$ra" "$rd")
                echo "$label $depth $first ${ra%x} ${rd%x}" >>"$ratios"
            fi
        done
        [ -n "${KV_BENCH_POSTFIX:-}" ] && line+=" Postfix ${pf_acc:--} / ${pf_e2e:--}"
        line+=" [load $load]"
        summary+=("$line")
    done
done
echo "accepted / delivered per second${KV_BENCH_POSTFIX:+, against Postfix in the same round}:"
printf '  %s\n' "${summary[@]}"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${KV_BENCH_POSTFIX:-}" ] && [ -s "$ratios" ]; then
    echo "median ratios to Postfix, accepted / delivered (rounds):"
    /usr/bin/python3 - "$ratios" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip() and "-" not in l.split()[3:]]
keys = sorted({(r[0], r[1]) for r in rows})
for label, depth in keys:
    for first in ("relay", "anchor", None):
        sel = [r for r in rows if r[0] == label and r[1] == depth and (first is None or r[2] == first)]
        if not sel:
            continue
        a = statistics.median(float(r[3]) for r in sel)
        d = statistics.median(float(r[4]) for r in sel)
        who = "all rounds" if first is None else first + " first"
        print("  %s queue %s, %-12s %.2fx / %.2fx (%d)" % (label, depth, who + ":", a, d, len(sel)))
PY
fi
