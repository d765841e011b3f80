# peers.sh - start and stop real protocol peers on 127.0.0.1 for the tests.
#
#   source tests/peers/peers.sh
#   peers_check smtp_sink || exit 77        # are the programs installed?
#   d=$(mktemp -d /tmp/kvp.XXXXXX)          # keep it short: unix sockets <108 chars
#   pid=$(start_smtp_sink "$(peers_free_port)" "$d" --user bob --password s3cret)
#   ...
#   stop_smtp_sink "$d"                     # or: peers_stop_all "$d"
#
# Conventions (every peer):
#   start_X PORT DIR [args]  writes its config/data/log under DIR, blocks until the
#                            peer answers on 127.0.0.1:PORT (or fails with status 1
#                            and the log tail on stderr), prints the PID on stdout
#                            and records it in DIR/X.pid.
#   stop_X DIR               TERM, wait up to 10 s, then KILL; removes the pidfile.
#   Logs: DIR/X.log.  Everything binds to 127.0.0.1 only.
# Needs: bash, root (runuser, chown), /usr/bin/python3 (the system python, for
# the sink and for peers_free_port).  The Debian packages are listed in
# tools/packages.txt; this file never installs anything.

PEERS_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PEERS_PY=/usr/bin/python3          # NOT a pyenv/venv python3: apt modules live here

# ---------------------------------------------------------------- helpers ----
peers_log() { echo "peers: $*" >&2; }

# peers_check KIND...  true if everything KIND needs is installed; otherwise
#   prints what is missing on stdout and fails.  Kinds: smtp_sink postfix_sink
#   pop3 dnsmasq microsocks dante socks4a tinyproxy postgres odbc_sqlite
#   odbc_postgres, and the client tools curl dig isql swaks.
peers_check() {
    local k need=() missing=() x
    for k in "$@"; do
        case "$k" in
        smtp_sink)     need+=(py:aiosmtpd) ;;
        postfix_sink)  need+=(/usr/sbin/smtp-sink /usr/sbin/smtp-source user:nobody) ;;
        pop3)          need+=(/usr/sbin/dovecot /usr/lib/dovecot/pop3 /usr/lib/dovecot/pop3-login
                              user:nobody) ;;
        dnsmasq)       need+=(/usr/sbin/dnsmasq) ;;
        microsocks)    need+=(/usr/bin/microsocks) ;;
        dante)         need+=(/usr/sbin/danted user:nobody) ;;
        socks4a)       need+=("$PEERS_PY") ;;
        tinyproxy)     need+=(/usr/bin/tinyproxy user:nobody) ;;
        postgres)      need+=("$PEERS_PG_BIN/initdb" "$PEERS_PG_BIN/pg_ctl" "$PEERS_PG_BIN/psql"
                              /usr/sbin/runuser user:postgres) ;;
        odbc_sqlite)   need+=(odbc:libsqlite3odbc.so /usr/bin/isql) ;;
        odbc_postgres) need+=(odbc:psqlodbcw.so odbc:psqlodbca.so /usr/bin/isql) ;;
        curl|dig|isql|swaks) need+=("/usr/bin/$k") ;;
        *)             missing+=("unknown peer kind '$k'") ;;
        esac
    done
    for x in "${need[@]}"; do
        case "$x" in
        py:*)   [ -x "$PEERS_PY" ] && "$PEERS_PY" -c "import ${x#py:}" 2>/dev/null ||
                    missing+=("python module ${x#py:} for $PEERS_PY") ;;
        user:*) id -u "${x#user:}" >/dev/null 2>&1 || missing+=("system user ${x#user:}") ;;
        odbc:*) _odbc_lib "${x#odbc:}" >/dev/null 2>&1 || missing+=("ODBC driver ${x#odbc:}") ;;
        *)      [ -x "$x" ] || missing+=("$x") ;;
        esac
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "missing: ${missing[*]}"
    return 1
}

# peers_free_port  print a currently free TCP port on 127.0.0.1 (ephemeral range).
peers_free_port() {
    "$PEERS_PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# peers_port_open PORT  true if something accepts TCP on 127.0.0.1:PORT.
peers_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# peers_alive PID  true if PID runs (a zombie counts as dead).
peers_alive() {
    local st
    st=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$st" ] && [ "$st" != Z ]
}

# _peers_port_free PORT  fail (with a message) if something already listens there:
# otherwise the readiness check would see the other process and pass.
_peers_port_free() {
    peers_port_open "$1" || return 0
    peers_log "port $1 on 127.0.0.1 is already in use"; return 1
}

# peers_wait_ready PID PORT LOG [TIMEOUT_S]  wait until PORT accepts; fail if PID dies.
peers_wait_ready() {
    local pid=$1 port=$2 log=$3 t=${4:-20} i
    for ((i = 0; i < t * 10; i++)); do
        if peers_port_open "$port"; then
            sleep 0.05; peers_alive "$pid" && return 0; break
        fi
        if [ -n "$pid" ] && ! peers_alive "$pid"; then break; fi
        sleep 0.1
    done
    peers_log "not ready on port $port (pid $pid); last lines of $log:"
    tail -n 20 "$log" >&2 2>/dev/null
    return 1
}

# peers_stop_pid PID  TERM, wait up to 10 s, then KILL.
peers_stop_pid() {
    local pid=$1 i
    [ -n "$pid" ] || return 0
    peers_alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do peers_alive "$pid" || return 0; sleep 0.1; done
    peers_log "pid $pid ignored TERM, sending KILL"
    kill -KILL "$pid" 2>/dev/null
    sleep 0.2
}

# peers_stop DIR NAME  stop the process recorded in DIR/NAME.pid.
peers_stop() {
    local f="$1/$2.pid"
    [ -f "$f" ] || return 0
    peers_stop_pid "$(head -n1 "$f")"
    rm -f "$f"
}

# peers_stop_all DIR  stop every peer whose pidfile is in DIR (postgres via pg_ctl).
peers_stop_all() {
    local f
    [ -f "$1/pgdata/postmaster.pid" ] && stop_postgres "$1"
    for f in "$1"/*.pid; do [ -f "$f" ] && peers_stop "$1" "$(basename "$f" .pid)"; done
    return 0
}

# _peers_record DIR NAME PID  write the pidfile and print the PID.
_peers_record() { echo "$3" > "$1/$2.pid"; echo "$3"; }

# _peers_started DIR NAME PID PORT LOG  wait until ready, then record the PID;
# if it never gets ready, stop it and fail (nothing is left running).
_peers_started() {
    if peers_wait_ready "$3" "$4" "$5"; then _peers_record "$1" "$2" "$3"; return 0; fi
    peers_stop_pid "$3"
    return 1
}

# _peers_world_x DIR  let unprivileged daemons (dovecot mail user, postgres)
# traverse DIR: mktemp -d makes it 0700 root.
_peers_world_x() { chmod 0755 "$1"; }

# ------------------------------------------------------ 1. SMTP sink (aiosmtpd) --
# start_smtp_sink PORT DIR [smtp_sink.py options: --user U --password P
#                 --auth-optional --mechanisms LOGIN CRAM-MD5 --reject ADDR
#                 --tempfail N --tempfail-at mail|rcpt|data]
# Messages: DIR/maildir/new/*, events: DIR/maildir/events.jsonl (one JSON per line).
start_smtp_sink() {
    local port=$1 dir=$2 pid; shift 2
    _peers_port_free "$port" || return 1
    mkdir -p "$dir"; rm -f "$dir/smtp-sink.ready"
    "$PEERS_PY" "$PEERS_LIB_DIR/smtp_sink.py" --port "$port" --maildir "$dir/maildir" \
        --ready-file "$dir/smtp-sink.ready" "$@" >"$dir/smtp-sink.log" 2>&1 </dev/null &
    pid=$!
    _peers_started "$dir" smtp-sink "$pid" "$port" "$dir/smtp-sink.log"
}
stop_smtp_sink() { peers_stop "$1" smtp-sink; }
# smtp_sink_count DIR  number of messages stored so far.
smtp_sink_count() { find "$1/maildir/new" -type f 2>/dev/null | wc -l; }

# ---------------------------------- 2. postfix smtp-sink / smtp-source (no MTA) --
# Package postfix installed with debconf "No configuration": there is no
# /etc/postfix/main.cf and no daemon; smtp-sink/smtp-source are standalone.
# As root smtp-sink insists on -u USER (it drops to USER after bind), so a dump
# directory must be writable by that user.
# start_postfix_sink PORT DIR [smtp-sink options, e.g. -c -L -q rcpt -Q data]
#   Env POSTFIX_SINK_DUMP=1: keep every message as a file under DIR/dump/.
start_postfix_sink() {
    local port=$1 dir=$2 pid dump=(); shift 2
    _peers_port_free "$port" || return 1
    mkdir -p "$dir"
    if [ "${POSTFIX_SINK_DUMP:-0}" = 1 ]; then
        mkdir -p "$dir/dump"; chown nobody "$dir/dump"; _peers_world_x "$dir"
        dump=(-d "$dir/dump/%Y%m%d/")      # files: dump/YYYYMMDD/<random hex>
    fi
    /usr/sbin/smtp-sink -u nobody "${dump[@]}" "$@" "127.0.0.1:$port" 1024 \
        >"$dir/postfix-sink.log" 2>&1 </dev/null &
    pid=$!
    _peers_started "$dir" postfix-sink "$pid" "$port" "$dir/postfix-sink.log"
}
stop_postfix_sink() { peers_stop "$1" postfix-sink; }

# postfix_source_rate PORT SESSIONS MESSAGES [smtp-source options]
#   runs smtp-source against 127.0.0.1:PORT and prints "<messages> <seconds> <msgs/s>".
postfix_source_rate() {
    local port=$1 s=$2 m=$3 t0 t1; shift 3
    t0=$(date +%s.%N)
    /usr/sbin/smtp-source -s "$s" -m "$m" "$@" "127.0.0.1:$port" || return 1
    t1=$(date +%s.%N)
    awk -v m="$m" -v a="$t0" -v b="$t1" 'BEGIN{printf "%d %.3f %.0f\n", m, b-a, m/(b-a)}'
}

# postfix_daemon_pids  prints PIDs of a running postfix master (should be none).
postfix_daemon_pids() { ps -eo pid=,args= | awk '$2 ~ /\/postfix\/sbin\/master$/ {print $1}'; }

# -------------------------------------------------- 3. POP3: dovecot standalone --
# start_pop3 PORT DIR USER PASSWORD
#   Own config DIR/dovecot.conf (never reads /etc/dovecot), passwd-file DIR/passwd,
#   mailbox DIR/home/USER/Maildir owned by the unprivileged mail user (dovecot
#   refuses uid 0; default nobody, override with POP3_MAIL_USER=name).
#   Mechanisms: USER/PASS, APOP, AUTH PLAIN/LOGIN/CRAM-MD5; no TLS.
#   Put messages in with pop3_add_message (before or after start).
start_pop3() {
    local port=$1 dir=$2 user=$3 pass=$4 pid uid gid mu=${POP3_MAIL_USER:-nobody}
    _peers_port_free "$port" || return 1
    uid=$(id -u "$mu") gid=$(id -g "$mu")
    mkdir -p "$dir/run" "$dir/state"
    _pop3_maildir "$dir" "$user" >/dev/null
    # passwd-file: user:password:uid:gid:gecos:home:shell:extra
    echo "$user:{PLAIN}$pass:$uid:$gid::$dir/home/$user::" > "$dir/passwd"
    chmod 0644 "$dir/passwd"
    cat > "$dir/dovecot.conf" <<CONF
# minimal standalone dovecot 2.3: POP3 only, loopback, no TLS
protocols = pop3
listen = 127.0.0.1
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5 apop
# no 2 s reply delay after a bad password.  NB: dovecot 2.3 still delays the
# NEXT login from the same IP after a failure ("auth penalty", 4 s growing to
# 15 s; login_trusted_networks does not lift it in 2.3): run bad-password tests
# last, or from another loopback address such as 127.0.0.2.
auth_failure_delay = 0
mail_location = maildir:~/Maildir
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/passwd
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
  inet_listener pop3s {
    port = 0
  }
}
CONF
    /usr/sbin/dovecot -F -c "$dir/dovecot.conf" >"$dir/dovecot.out" 2>&1 </dev/null &
    pid=$!
    _peers_started "$dir" dovecot "$pid" "$port" "$dir/dovecot.log" ||
        { cat "$dir/dovecot.out" >&2; return 1; }
}
stop_pop3() { peers_stop "$1" dovecot; }

# _pop3_maildir DIR USER  create DIR/home/USER/Maildir for the mail user, print it.
_pop3_maildir() {
    local md="$1/home/$2/Maildir" mu=${POP3_MAIL_USER:-nobody}
    mkdir -p "$md"/{new,cur,tmp}
    _peers_world_x "$1"
    chown -R "$mu:$(id -gn "$mu")" "$1/home"
    echo "$md"
}

# pop3_add_message DIR USER FILE [COPIES]  deliver FILE (RFC 5322 text, LF or
# CRLF) to USER, COPIES times (once unless given). The copies are written in
# one go, without a process per message, so that a thousand of them take a
# moment however loaded the machine is.
pop3_add_message() {
    local md now i usec count=${4:-1} names=()
    md=$(_pop3_maildir "$1" "$2") || return 1
    # dovecot numbers new mails by the time in the name (secs, then .M<usec>):
    # each copy takes the next microsecond from now, which keeps POP3 message
    # numbers in the order the files were added (writing them takes longer
    # than that, so the next call starts later).
    now=$(date +%s%6N)
    for ((i = 0; i < count; i++)); do
        printf -v usec '%06d' $(((now + i) % 1000000))
        names+=("$md/tmp/$(((now + i) / 1000000)).M${usec}P$$R$RANDOM.peers")
    done
    # tee holds every file it writes open: a few hundred at a time.
    for ((i = 0; i < count; i += 200)); do
        tee "${names[@]:i:200}" <"$3" >/dev/null || return 1
    done
    chown --reference="$md" "${names[@]}" && mv "${names[@]}" "$md/new/"
}

# ----------------------------------------------- 4. DNS: dnsmasq (UDP + TCP) ----
# start_dnsmasq PORT DIR [more dnsmasq options, e.g. --mx-host=other.test,mx.other.test,5]
#   Serves on 127.0.0.1:PORT (UDP and TCP), no upstream, ignores /etc/resolv.conf
#   and /etc/hosts.  Records (domain from DNS_DOMAIN, default example.test):
#     D        MX 10 mx1.D, MX 20 mx2.D
#     mx1.D    A  ${DNS_MX_IP:-127.0.0.1}      mx2.D  A  127.0.0.2
#     nomx.D   A  127.0.0.1  (no MX: tests the fall-back to the A record)
#     anything else under D: NXDOMAIN (local=/D/); names outside D: REFUSED.
start_dnsmasq() {
    local port=$1 dir=$2 pid d=${DNS_DOMAIN:-example.test} ip=${DNS_MX_IP:-127.0.0.1}
    _peers_port_free "$port" || return 1
    shift 2
    mkdir -p "$dir"
    cat > "$dir/dnsmasq.conf" <<CONF
port=$port
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
local=/$d/
mx-host=$d,mx1.$d,10
mx-host=$d,mx2.$d,20
host-record=mx1.$d,$ip
host-record=mx2.$d,127.0.0.2
host-record=nomx.$d,127.0.0.1
log-queries
log-facility=-
CONF
    /usr/sbin/dnsmasq --keep-in-foreground --conf-file="$dir/dnsmasq.conf" \
        --pid-file= "$@" >"$dir/dnsmasq.log" 2>&1 </dev/null &
    pid=$!
    _peers_started "$dir" dnsmasq "$pid" "$port" "$dir/dnsmasq.log"
}
stop_dnsmasq() { peers_stop "$1" dnsmasq; }

# ------------------------------------------ 5. proxies: SOCKS5, SOCKS4/5, HTTP --
# start_microsocks PORT DIR [USER PASSWORD]   SOCKS5 only; with USER/PASSWORD
#   only username/password auth (RFC 1929) is accepted, without them only "none".
start_microsocks() {
    local port=$1 dir=$2 pid auth=()
    _peers_port_free "$port" || return 1
    [ $# -ge 4 ] && auth=(-u "$3" -P "$4")
    mkdir -p "$dir"
    /usr/bin/microsocks -i 127.0.0.1 -p "$port" "${auth[@]}" \
        >"$dir/microsocks.log" 2>&1 </dev/null &
    pid=$!
    _peers_started "$dir" microsocks "$pid" "$port" "$dir/microsocks.log"
}
stop_microsocks() { peers_stop "$1" microsocks; }

# start_dante PORT DIR   danted: SOCKS4 and SOCKS5 (method "none"), CONNECT
#   only, clients and targets limited to 127.0.0.0/8.  Not SOCKS4a: dante takes
#   the 0.0.0.x marker literally (use start_socks4a).  With socks5h:// or 4a the
#   PROXY resolves the name via the system resolver: use IPs or "localhost".
#   (Dante's SOCKS5 "username" method checks real system accounts, so for
#   user/password tests use microsocks.)
start_dante() {
    local port=$1 dir=$2 pid
    _peers_port_free "$port" || return 1
    mkdir -p "$dir"
    cat > "$dir/danted.conf" <<CONF
logoutput: stderr
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
    from: 127.0.0.0/8 to: 0.0.0.0/0
    log: error
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    command: connect
    log: connect disconnect error
}
socks block {
    from: 0.0.0.0/0 to: 0.0.0.0/0
    log: connect error
}
CONF
    # no -D: stays in the foreground; -N 1: one mother process
    /usr/sbin/danted -f "$dir/danted.conf" -p "$dir/danted.pidfile" -N 1 \
        >"$dir/danted.log" 2>&1 </dev/null &
    pid=$!
    _peers_started "$dir" danted "$pid" "$port" "$dir/danted.log"
}
stop_dante() { peers_stop "$1" danted; }

# start_socks4a PORT DIR [--userid NAME] [--map NAME=IP]  SOCKS4 + SOCKS4a stand-in in
#   Python (socks4a_server.py): dante cannot do 4a.  Targets limited to loopback.
start_socks4a() {
    local port=$1 dir=$2 pid; shift 2
    _peers_port_free "$port" || return 1
    mkdir -p "$dir"
    "$PEERS_PY" "$PEERS_LIB_DIR/socks4a_server.py" --port "$port" "$@" \
        >"$dir/socks4a.log" 2>&1 </dev/null &
    pid=$!
    _peers_started "$dir" socks4a "$pid" "$port" "$dir/socks4a.log"
}
stop_socks4a() { peers_stop "$1" socks4a; }

# start_tinyproxy PORT DIR CONNECT_PORT...   HTTP proxy on 127.0.0.1:PORT that
#   allows CONNECT only to the listed ports (no ConnectPort line = all ports).
start_tinyproxy() {
    local port=$1 dir=$2 pid p; shift 2
    _peers_port_free "$port" || return 1
    mkdir -p "$dir"
    {
        echo "User nobody"
        echo "Group nogroup"
        echo "Port $port"
        echo "Listen 127.0.0.1"
        echo "Allow 127.0.0.1"
        echo "Timeout 600"
        echo "MaxClients 50"
        echo "LogLevel Info"
        echo "DisableViaHeader Yes"
        for p in "$@"; do echo "ConnectPort $p"; done
    } > "$dir/tinyproxy.conf"
    # -d: foreground; without LogFile/Syslog it logs to stderr
    /usr/bin/tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/tinyproxy.log" 2>&1 </dev/null &
    pid=$!
    _peers_started "$dir" tinyproxy "$pid" "$port" "$dir/tinyproxy.log"
}
stop_tinyproxy() { peers_stop "$1" tinyproxy; }

# ---------------------------------------------------------------- 6. ODBC ----
# Private driver manager config: unixODBC reads DRIVERS from $ODBCSYSINI/odbcinst.ini
# and DSNs from $ODBCSYSINI/odbc.ini and $ODBCINI, so /etc is never touched.
#   odbc_setup DIR            write DIR/odbcinst.ini (drivers "SQLite3",
#                             "PostgreSQL Unicode", "PostgreSQL ANSI", absolute
#                             paths) and an empty DIR/odbc.ini
#   odbc_env DIR              export ODBCSYSINI/ODBCINI in the CURRENT shell
#                             (call directly, not in $(...))
#   odbc_sqlite_dsn DIR DSN FILE [SQL]   create the SQLite FILE (default: a
#                             "recipients" table with 3 rows) and add DSN
#   odbc_pg_dsn DIR DSN PORT DB USER PASSWORD   add a psqlODBC DSN
#   Check: isql -v DSN [user pw] ; ODBCSYSINI=DIR odbcinst -q -s
_odbc_lib() {   # _odbc_lib NAME.so  -> absolute path of a driver from its package
    local f
    for f in /usr/lib/*/odbc/"$1" /usr/lib/odbc/"$1"; do [ -e "$f" ] && { echo "$f"; return 0; }; done
    peers_log "ODBC driver $1 not found"; return 1
}
odbc_setup() {
    local dir=$1 sq pgw pga
    mkdir -p "$dir"
    sq=$(_odbc_lib libsqlite3odbc.so) || return 1
    {
        echo "[SQLite3]"
        echo "Description = SQLite3 ODBC driver (libsqliteodbc)"
        echo "Driver = $sq"
        if pgw=$(_odbc_lib psqlodbcw.so 2>/dev/null) && pga=$(_odbc_lib psqlodbca.so 2>/dev/null); then
            printf '\n[PostgreSQL Unicode]\nDescription = psqlODBC (Unicode)\nDriver = %s\n' "$pgw"
            printf '\n[PostgreSQL ANSI]\nDescription = psqlODBC (ANSI)\nDriver = %s\n' "$pga"
        fi
    } > "$dir/odbcinst.ini"
    : > "$dir/odbc.ini"
}
odbc_env() { export ODBCSYSINI="$1" ODBCINI="$1/odbc.ini"; }

odbc_sqlite_dsn() {
    local dir=$1 dsn=$2 db=$3 sql=${4:-}
    [ -n "$sql" ] || sql="CREATE TABLE recipients (id INTEGER PRIMARY KEY, email TEXT NOT NULL,
        name TEXT, city TEXT);
      INSERT INTO recipients (email, name, city) VALUES
        ('ann@example.test', 'Ann Smith', 'Oslo'),
        ('bob@example.test', 'Bob Jones', 'Köln'),
        ('cyd@example.test', 'Cyd Čapek', 'Brno');"
    rm -f "$db"
    "$PEERS_PY" -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.executescript(sys.argv[2]); c.commit()' \
        "$db" "$sql" || return 1
    printf '\n[%s]\nDescription = SQLite test data\nDriver = SQLite3\nDatabase = %s\n' \
        "$dsn" "$db" >> "$dir/odbc.ini"
}

odbc_pg_dsn() {
    local dir=$1 dsn=$2 port=$3 db=$4 user=$5 pass=$6
    printf '\n[%s]\nDescription = PostgreSQL test data\nDriver = PostgreSQL Unicode\nServername = 127.0.0.1\nPort = %s\nDatabase = %s\nUsername = %s\nPassword = %s\n' \
        "$dsn" "$port" "$db" "$user" "$pass" >> "$dir/odbc.ini"
}

# ------------------------------------------------ 6b. PostgreSQL 15 by hand ----
# start_postgres PORT DIR [DB [USER [PASSWORD]]]   (defaults peers/peers/peers)
#   initdb into DIR/pgdata as the "postgres" OS user (the server refuses root),
#   TCP on 127.0.0.1:PORT with scram-sha-256 passwords, unix socket in DIR/pgsock
#   (trust, used for setup), creates USER (LOGIN, password) owning DB with a
#   "recipients" table of 3 rows.  Prints the postmaster PID.
PEERS_PG_BIN=${PEERS_PG_BIN:-/usr/lib/postgresql/15/bin}
_pg() { (cd / && runuser -u postgres -- "$@"); }    # cwd readable by postgres
# _pg_ident NAME / _pg_literal TEXT  quote for SQL (doubling the quote character)
_pg_ident() { local q='"'; printf '"%s"' "${1//$q/$q$q}"; }
_pg_literal() { local q="'"; printf "'%s'" "${1//$q/$q$q}"; }
start_postgres() {
    local port=$1 dir=$2 db=${3:-peers} user=${4:-peers} pass=${5:-peers} pid
    _peers_port_free "$port" || return 1
    mkdir -p "$dir/pgdata" "$dir/pgsock"
    _peers_world_x "$dir"
    touch "$dir/postgres.log"          # the server (as postgres) appends to it
    chown postgres: "$dir/pgdata" "$dir/pgsock" "$dir/postgres.log"; chmod 0700 "$dir/pgdata"
    _pg "$PEERS_PG_BIN/initdb" -D "$dir/pgdata" -U postgres -E UTF8 --no-locale \
        --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$dir/initdb.log" 2>&1 \
        || { tail -n 20 "$dir/initdb.log" >&2; return 1; }
    _pg "$PEERS_PG_BIN/pg_ctl" -D "$dir/pgdata" -l "$dir/postgres.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$dir/pgsock -c fsync=off" \
        start >/dev/null || { tail -n 20 "$dir/postgres.log" >&2; return 1; }
    # from here on the server runs: on error stop it again (stop_postgres)
    _pg "$PEERS_PG_BIN/psql" -q -v ON_ERROR_STOP=1 -h "$dir/pgsock" -p "$port" -U postgres -d postgres \
        -c "CREATE ROLE $(_pg_ident "$user") LOGIN PASSWORD $(_pg_literal "$pass")" \
        -c "CREATE DATABASE $(_pg_ident "$db") OWNER $(_pg_ident "$user")" >>"$dir/postgres.log" 2>&1 ||
        { stop_postgres "$dir"; return 1; }
    _pg "$PEERS_PG_BIN/psql" -q -v ON_ERROR_STOP=1 -h "$dir/pgsock" -p "$port" -U "$user" -d "$db" -c "
        CREATE TABLE recipients (id serial PRIMARY KEY, email text NOT NULL, name text, city text);
        INSERT INTO recipients (email, name, city) VALUES
          ('ann@example.test', 'Ann Smith', 'Oslo'),
          ('bob@example.test', 'Bob Jones', 'Köln'),
          ('cyd@example.test', 'Cyd Čapek', 'Brno');" >>"$dir/postgres.log" 2>&1 ||
        { stop_postgres "$dir"; return 1; }
    pid=$(head -n1 "$dir/pgdata/postmaster.pid")
    echo "$port" > "$dir/postgres.port"
    _peers_record "$dir" postgres "$pid"
}
# stop_postgres DIR   clean fast shutdown (pg_ctl), then the pidfile is removed.
stop_postgres() {
    [ -f "$1/pgdata/postmaster.pid" ] &&
        _pg "$PEERS_PG_BIN/pg_ctl" -D "$1/pgdata" -m fast -w -t 30 stop >/dev/null
    rm -f "$1/postgres.pid"
}
