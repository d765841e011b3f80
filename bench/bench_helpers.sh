# Shell helpers the benchmark drivers share (the mailer's window under a
# send, the relay, the programs' start to their window).

# bench_settings FILE HIVE KEY  add KEY under the mailer's tree of HIVE
# (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE) to the settings file FILE, with
# the entries read from stdin ("Name"="text" or "Name"=dword:... lines). The
# first key written starts the file with the store's header; the file is
# readable by its owner only.
bench_settings() {
    local file=$1 hive=$2 key=$3
    (
        umask 077
        {
            [ -s "$file" ] || printf 'Windows Registry Editor Version 5.00\n'
            printf '\n[%s\\Software\\Korvo Software\\Korvo Mailer\\%s]\n' "$hive" "$key"
            cat
        } >>"$file"
    )
    chmod 600 "$file"
}

# bench_dword N  the settings file's form of the number N: dword:0000000a.
bench_dword() { printf 'dword:%08x' "$1"; }

# bench_time_to_window RUNS PATTERN PROGRAM [ARGS...]  start PROGRAM RUNS times,
# each time from its start until xdotool sees a shown window whose title
# matches PATTERN, then end it; print each run and the median. Fails when
# the program ends before its window shows.
bench_time_to_window() {
    local runs=$1 pattern=$2
    shift 2
    local times=() i start end ms pid
    for i in $(seq 1 "$runs"); do
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 &
        pid=$!
        until xdotool search --onlyvisible --name "$pattern" >/dev/null 2>&1; do
            sleep 0.005
            kill -0 "$pid" 2>/dev/null || { echo "run $i: $(basename "$1") ended early" >&2; return 1; }
        done
        end=$(date +%s%N)
        ms=$(( (end - start) / 1000000 ))
        times+=("$ms")
        echo "run $i: ${ms} ms"
        kill "$pid"; wait "$pid" 2>/dev/null || true
    done
    local sorted=($(printf '%s\n' "${times[@]}" | sort -n))
    echo "median: ${sorted[$(( ${#sorted[@]} / 2 ))]} ms over $runs runs (load average $(cut -d' ' -f1 /proc/loadavg))"
}
