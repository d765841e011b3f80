#!/usr/bin/env bash
# KvqSched's start with a schedule of many tasks, under Xvfb: writes a
# schedule file of TASKS tasks (a third daily, a third that ran once, a third
# to come; none due), starts build/bin/KvqSched RUNS times on it in a private
# settings folder and measures from the start until xdotool sees the main
# window (the file loaded, every row made and filled). Prints each run and
# the median. PROGRAM (default build/bin/KvqSched) may name another build of
# it in the same folder, for a before-and-after comparison.
#   bench/scheduler/window_bench.sh [build] [tasks] [runs] [program]
set -euo pipefail
build=$(realpath "${1:-build}")
tasks=${2:-10000}
runs=${3:-5}
program=${4:-$build/bin/KvqSched}
if [ -z "${KV_BENCH_UNDER_XVFB:-}" ]; then
  KV_BENCH_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -noreset" "$0" "$build" "$tasks" "$runs" \
    "$program"
fi
source "$(dirname "$(realpath "$0")")/../bench_helpers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KORVO_SETTINGS_DIR=$tmp/settings KORVO_RUNTIME_DIR=$tmp/run XDG_DATA_HOME=$tmp/data \
  XDG_CONFIG_HOME=$tmp/config NO_AT_BRIDGE=1 GDK_BACKEND=x11 LC_ALL=C.UTF-8
mkdir -p "$KORVO_SETTINGS_DIR/Schedule" "$KORVO_RUNTIME_DIR" && chmod 700 "$KORVO_RUNTIME_DIR"
/usr/bin/python3 - "$tasks" "$KORVO_SETTINGS_DIR/Schedule/schedule.xml" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
dt = 'xmlns:dt="urn:schemas-microsoft-com:datatypes" dt:dt="dateTime"'
report = "Retry 1 of 1:\r\nSent successfully:\t 250 e-mails\r\nFailed:\t 3 e-mails\r\n"
out = ['<?xml version="1.0" encoding="UTF-8"?>\n<schedule maxid="%d">\n' % n]
for i in range(n):
    kind = i % 3
    start = "2099-04-%02dT09:30:00" % (1 + i % 28) if kind == 2 else "2026-03-14T08:00:00"
    ran = kind != 2
    out.append(
        '<task taskid="%d"><name><![CDATA[Mailing %d]]></name>'
        '<project_file><![CDATA[/home/user/mailings/project-%d.kvq]]></project_file>'
        '<start_time %s>%s</start_time>'
        '<cyclic_mode enabled="%d"><period %s>%s</period></cyclic_mode>'
        '<history attempts="%s"><last_start_time %s>%s</last_start_time>'
        '<last_finish_time %s>%s</last_finish_time><log><![CDATA[%s]]></log></history></task>\n'
        % (i + 1, i, i, dt, start, kind == 0, dt, "1899-12-31T00:00:00" if kind == 0 else "",
           "1" if ran else "", dt, "2099-03-14T08:00:00" if kind == 0 else ("2026-03-14T08:00:00" if ran else ""),
           dt, "2099-03-14T08:05:00" if kind == 0 else ("2026-03-14T08:05:00" if ran else ""),
           report if ran else ""))
out.append('</schedule>\n')
open(path, "w").write("".join(out))
PY
echo "schedule: $tasks tasks, $(stat -c %s "$KORVO_SETTINGS_DIR/Schedule/schedule.xml") bytes"
bench_time_to_window "$runs" '^Korvo Mailer Scheduler$' "$program"
