# Shell helpers the benchmark drivers share (the mailer's window under a
# send, the relay).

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
