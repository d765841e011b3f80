#!/usr/bin/env bash
# Responsiveness of the mailer's main loop during a send, under Xvfb: the
# real build/bin/KvMailer opens a CSV project of RECORDS records, Send Mail
# is chosen from the Mail menu with xdotool and confirmed, and the messages
# go at full speed (10 workers) to postfix's smtp-sink on 127.0.0.1. The
# program's loop probe (KVMAILER_LOOP_PROBE) measures how late a 20 ms timer
# of the main frame comes while the run goes on; the run's largest delay is
# printed with the run's time.
#   bench/mailer/send_responsiveness.sh [build] [records] [runs]
# The driver (settings, project, menu, wait for the run's end) is meant to
# be reused by other measurements of a send in the window.
# After each window run the same project is sent headless by the engine
# alone (build/bench/send_bench --project, 10 workers, its own sink), so
# that every round gives the window's rate beside the headless one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath "${1:-build}")
records=${2:-10000}
runs=${3:-3}
if [ -z "${KV_BENCH_UNDER_XVFB:-}" ]; then
  KV_BENCH_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "$build" "$records" "$runs"
fi
# shellcheck source=../../tests/peers/peers.sh
source "$root/tests/peers/peers.sh"
source "$root/bench/bench_helpers.sh"
tmp=$(mktemp -d /tmp/kvbench.XXXXXX)
sink_dir=$tmp/sink
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
  peers_stop_all "$sink_dir" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(peers_free_port)
start_postfix_sink "$port" "$sink_dir" >/dev/null

export KORVO_SETTINGS_DIR=$tmp/settings KORVO_RUNTIME_DIR=$tmp/run XDG_DATA_HOME=$tmp/data \
  XDG_CONFIG_HOME=$tmp/config ODBCSYSINI=$tmp NO_AT_BRIDGE=1 GDK_BACKEND=x11 \
  KVMAILER_LOOP_PROBE=$tmp/probe.txt
mkdir -p "$KORVO_SETTINGS_DIR" "$KORVO_RUNTIME_DIR" "$tmp/logs" "$tmp/work" && chmod 700 "$KORVO_RUNTIME_DIR"
: >"$tmp/probe.txt"
printf '[MDBTools]\nDriver=libmdbodbc.so\n' >"$tmp/odbcinst.ini"
bench_settings "$KORVO_SETTINGS_DIR/user.reg" HKEY_CURRENT_USER General <<REG
"HostName"="127.0.0.1"
"SkipWizard"=$(bench_dword 1)
"LogDir"="$tmp/logs"
REG
bench_settings "$KORVO_SETTINGS_DIR/user.reg" HKEY_CURRENT_USER Threads <<REG
"ThreadCount"=$(bench_dword 10)
REG
bench_settings "$KORVO_SETTINGS_DIR/machine.reg" HKEY_LOCAL_MACHINE RemoteSMTP <<REG
"SmtpPort"=$(bench_dword "$port")
"SendRetries"=$(bench_dword 1)
REG

{
  printf 'Email,Name,City\r\n'
  for i in $(seq 1 "$records"); do printf 'r%d@example.test,Name %d,City %d\r\n' "$i" "$i" "$i"; done
} >"$tmp/work/r.csv"
cat >"$tmp/work/Bench.kvq" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<kvproject version="2">
<project_id>4d2c0b1e-e2e0-4c52-9a55-0123456789ab</project_id>
<database type="4" first_row_header="1" csv_delimiter=","><connection_string>$tmp/work/r.csv</connection_string><source_string></source_string></database>
<header request_return_receipt="0"><sender_name>Shop</sender_name><sender_email>shop@example.test</sender_email><receipt_name>&lt;%[Name]%&gt;</receipt_name><receipt_db_field>Email</receipt_db_field><reply_to_name></reply_to_name><reply_to_email></reply_to_email><subject>News for &lt;%[City]%&gt;</subject><filter></filter><charset encode_headers="1">utf-8</charset><script name="KvMailer"><open_delim>&lt;%</open_delim><close_delim>%&gt;</close_delim></script></header>
<plain_text>Hello &lt;%[Name]%&gt;, here is the news for &lt;%[City]%&gt;.</plain_text><html_text></html_text>
</kvproject>
XML

wait_window() {  # pattern [seconds]
  local end=$(( $(date +%s) + ${2:-60} )) id
  while [ "$(date +%s)" -lt "$end" ]; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
keys() {  # window key...
  local w=$1; shift
  xdotool windowactivate --sync "$w" >/dev/null 2>&1 || true
  xdotool windowfocus --sync "$w"
  for k in "$@"; do xdotool key --clearmodifiers "$k"; sleep 0.3; done
}

cpu_ticks() {  # stat file: user + system clock ticks
  awk '{sub(/^.*\) /, ""); print $12 + $13}' "$1"
}

"$build/bin/KvMailer" "$tmp/work/Bench.kvq" >"$tmp/mailer.log" 2>&1 &
app=$!
main=$(wait_window '^Bench.kvq - Korvo Mailer$') || { echo "no main window" >&2; cat "$tmp/mailer.log" >&2; exit 1; }
echo "records: $records, workers: 10, smtp-sink on port $port (load average $(cut -d' ' -f1 /proc/loadavg))"
for i in $(seq 1 "$runs"); do
  before=$(wc -l <"$tmp/probe.txt")
  main0=$(cpu_ticks "/proc/$app/task/$app/stat") all0=$(cpu_ticks "/proc/$app/stat")
  keys "$main" alt+m s
  confirm=$(wait_window '^Korvo Mailer$' 30) || { echo "no send confirmation" >&2; exit 1; }
  keys "$confirm" Return
  end=$(( $(date +%s) + 600 ))
  until [ "$(wc -l <"$tmp/probe.txt")" -gt "$before" ]; do
    [ "$(date +%s)" -lt "$end" ] || { echo "run $i did not end" >&2; exit 1; }
    kill -0 "$app" 2>/dev/null || { echo "KvMailer ended" >&2; cat "$tmp/mailer.log" >&2; exit 1; }
    sleep 0.2
  done
  line=$(tail -1 "$tmp/probe.txt")
  main1=$(cpu_ticks "/proc/$app/task/$app/stat") all1=$(cpu_ticks "/proc/$app/stat")
  hz=$(getconf CLK_TCK)
  cpu=$(awk -v m=$((main1 - main0)) -v a=$((all1 - all0)) -v n="$records" -v hz="$hz" \
    'BEGIN{printf "main thread CPU %.0f us/msg, the other threads %.0f us/msg", m * 1e6 / hz / n, (a - m) * 1e6 / hz / n}')
  ms=$(sed -n 's/^run \([0-9]*\) ms.*/\1/p' <<<"$line")
  window=$(awk -v n="$records" -v ms="$ms" 'BEGIN{printf "%.0f", (ms > 0 ? n * 1000 / ms : 0)}')
  echo "run $i: $line; window $window msg/s; $cpu"
  if [ -x "$build/bench/send_bench" ]; then
    headless=$("$build/bench/send_bench" --project "$tmp/work/Bench.kvq" --threads 10 | awk '/^headless/ {print $(NF-6)}')
    echo "run $i: headless $headless msg/s, window/headless $(awk -v w="$window" -v h="$headless" 'BEGIN{printf "%.2f", (h > 0 ? w / h : 0)}') (load average $(cut -d' ' -f1 /proc/loadavg))"
  fi
done
