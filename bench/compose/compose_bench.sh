#!/bin/bash
# Composition side by side: the engine (compose_bench), Nodemailer's
# MailComposer (peers/compose_node.js) and Python's email package with Jinja2
# (peers/compose_py.py) each compose and write every message of the same
# workload (peers/gen_workload.py; peers/mkproject.py makes the engine's
# project of it), without and with the 50 KB attachment, one after the other
# in every round. Prints each run, then per case the medians and the median
# of the per-round ratios.
#
# usage: compose_bench.sh [BUILD_DIR] [--records N] [--rounds R] [--no-python]
#                         [--before PATH]
#   --before PATH  another compose_bench binary (an earlier build) run in the
#                  same rounds, for before/after tables
#   --anchor-first the peers (Nodemailer, Python) run before the engine in
#                  every round; --alternate swaps the order from round to
#                  round (engine first in odd rounds). Default: engine first.
# Node needs nodemailer on NODE_PATH; without it the script looks in
# BUILD_DIR/anchors-node (npm install --prefix BUILD_DIR/anchors-node nodemailer).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$here/../../build
records=10000 rounds=3 python=1 before="" order=engine-first
while [ $# -gt 0 ]; do
    case $1 in
        --records) records=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --no-python) python=0; shift ;;
        --before) before=$2; shift 2 ;;
        --anchor-first) order=anchor-first; shift ;;
        --alternate) order=alternate; shift ;;
        -*) echo "usage: $0 [BUILD_DIR] [--records N] [--rounds R] [--no-python] [--before PATH] [--anchor-first|--alternate]" >&2; exit 2 ;;
        *) build=$1; shift ;;
    esac
done
engine=$build/bench/compose_bench
[ -x "$engine" ] || { echo "no $engine: build the compose_bench target" >&2; exit 1; }
export NODE_PATH=${NODE_PATH:-$build/anchors-node/node_modules}
node -e 'require("nodemailer/lib/mail-composer")' 2>/dev/null ||
    { echo "nodemailer not found on NODE_PATH=$NODE_PATH" >&2; exit 1; }

work=$(mktemp -d /tmp/compose_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/peers/gen_workload.py" --n "$records" --out "$work" >/dev/null
/usr/bin/python3 "$here/peers/mkproject.py" "$work" "$work/plain.kvq"
/usr/bin/python3 "$here/peers/mkproject.py" "$work" "$work/attach.kvq" --attach

# rate LINE: the msgs_per_s field of a result line.
rate() { sed -n 's/.*msgs_per_s=\([0-9]*\).*/\1/p' <<<"$1"; }
results=$work/results.txt
: >"$results"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $records records, $rounds rounds"
# run_one KIND WHO ROUND: one program on one case; its rate goes to results.
run_one() {
    local kind=$1 who=$2 round=$3 flag="" line
    [ "$kind" = attach ] && flag=--attach
    case $who in
        engine) line=$("$engine" "$work/$kind.kvq") ;;
        before) line=$("$before" "$work/$kind.kvq") ;;
        node) line=$(node "$here/peers/compose_node.js" --dir "$work" $flag) ;;
        python) line=$(/usr/bin/python3 "$here/peers/compose_py.py" --dir "$work" $flag) ;;
    esac
    echo "round $round $kind: $who $line"
    echo "$kind $who $round $(rate "$line")" >>"$results"
}
ours=(engine); [ -n "$before" ] && ours+=(before)
peers=(node); [ $python = 1 ] && peers+=(python)
: >"$work/rounds.txt"
for round in $(seq 1 "$rounds"); do
    first=engine
    [ $order = anchor-first ] && first=anchor
    [ $order = alternate ] && [ $((round % 2)) -eq 0 ] && first=anchor
    echo "round $round: $first first, load $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "$round $first $(cut -d' ' -f1 /proc/loadavg)" >>"$work/rounds.txt"
    for kind in plain attach; do
        if [ $first = engine ]; then order_now=("${ours[@]}" "${peers[@]}"); else order_now=("${peers[@]}" "${ours[@]}"); fi
        for who in "${order_now[@]}"; do run_one "$kind" "$who" "$round"; done
    done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$results" "$work/rounds.txt" <<'EOF'
import sys, statistics
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
firsts = {r: (f, l) for r, f, l in (x.split() for x in open(sys.argv[2]) if x.strip())}
rate = {(k, w, r): float(v) for k, w, r, v in rows}
who = sorted({w for _, w, _, _ in rows}, key=["engine", "before", "node", "python"].index)
print("%-7s %-8s %10s %14s %14s" % ("case", "program", "msgs/s", "engine/it", "before/it"))
for kind in ("plain", "attach"):
    rounds = sorted({r for k, _, r, _ in rows if k == kind})
    for w in who:
        med = statistics.median(rate[(kind, w, r)] for r in rounds)
        cols = []
        for ours in ("engine", "before"):
            if ours in who and w not in ("engine", "before"):
                cols.append("%.1fx" % statistics.median(rate[(kind, ours, r)] / rate[(kind, w, r)] for r in rounds))
            else:
                cols.append("")
        print("%-7s %-8s %10.0f %14s %14s" % (kind, w, med, cols[0], cols[1]))
print("per round, engine / Nodemailer (order, load average at its start):")
for r in sorted({r for _, _, r, _ in rows}, key=int):
    parts = []
    for kind in ("plain", "attach"):
        if (kind, "engine", r) in rate and (kind, "node", r) in rate:
            parts.append("%s %.1fx" % (kind, rate[(kind, "engine", r)] / rate[(kind, "node", r)]))
    f, l = firsts.get(r, ("?", "?"))
    print("  round %s, %s first, load %s: %s" % (r, f, l, ", ".join(parts)))
for f in ("engine", "anchor"):
    rs = [r for r in firsts if firsts[r][0] == f]
    if not rs:
        continue
    meds = []
    for kind in ("plain", "attach"):
        vals = [rate[(kind, "engine", r)] / rate[(kind, "node", r)] for r in rs if (kind, "node", r) in rate]
        if vals:
            meds.append("%s %.1fx" % (kind, statistics.median(vals)))
    print("median with %s first (%d rounds): %s" % (f, len(rs), ", ".join(meds)))
EOF
