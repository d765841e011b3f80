#!/usr/bin/env bash
# Start-up of the mailer to its shown main window, under Xvfb: starts
# build/bin/KvMailer RUNS times in private settings folders (no first-run
# notice, no start-up choice) and measures from the start until xdotool sees
# the maximised main window. Prints each run and the median.
#   bench/mailer/startup_bench.sh [build] [runs]
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-10}
if [ -z "${KV_BENCH_UNDER_XVFB:-}" ]; then
  KV_BENCH_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "$build" "$runs"
fi
source "$(dirname "$(realpath "$0")")/../bench_helpers.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KORVO_SETTINGS_DIR=$tmp/settings KORVO_RUNTIME_DIR=$tmp/run XDG_DATA_HOME=$tmp/data \
  XDG_CONFIG_HOME=$tmp/config ODBCSYSINI=$tmp NO_AT_BRIDGE=1 GDK_BACKEND=x11
mkdir -p "$KORVO_SETTINGS_DIR" "$KORVO_RUNTIME_DIR" && chmod 700 "$KORVO_RUNTIME_DIR"
printf '[MDBTools]\nDriver=libmdbodbc.so\n' >"$tmp/odbcinst.ini"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Korvo Software\\Korvo Mailer\\General]\n"HostName"="localhost"\n"SkipWizard"=dword:00000001\n' \
  >"$KORVO_SETTINGS_DIR/user.reg"
bench_time_to_window "$runs" '^Untitled - Korvo Mailer$' "$build/bin/KvMailer"
