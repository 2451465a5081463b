#!/usr/bin/env bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Runs a command against a throwaway PostgreSQL server, then removes the server.
#
#   with_postgres.sh <command> [arguments...]
#
# The server lives in a new temporary directory: its data directory and its unix socket are
# there, and it listens on no TCP address. The command runs with the libpq environment set for
# it (PGHOST = the socket directory, PGPORT, PGUSER = postgres, PGDATABASE = postgres; trust
# authentication, so no password). When the command ends, however it ends, the server is shut
# down and the directory deleted; the script exits with the command's exit status.
#
# Started as root, the server runs as the unprivileged user "postgres" (PostgreSQL refuses to
# run as root); otherwise it runs as the calling user. The server binaries are looked for in
# $RYLUTILS_PG_BINDIR, then in Debian's /usr/lib/postgresql/<version>/bin (newest first), then
# in PATH. When they are missing (or, as root, the user "postgres" is), the script prints a line
# starting with "SKIPPED:" and exits with 77, which ctest reports as a skipped test (see
# RylUtilsPostgres.cmake).
set -uo pipefail

SKIP=77

skip() {
    echo "SKIPPED: $*"
    exit "$SKIP"
}

if [ $# -eq 0 ]; then
    echo "usage: $0 <command> [arguments...]" >&2
    exit 2
fi

find_bindir() {
    if [ -n "${RYLUTILS_PG_BINDIR:-}" ]; then
        echo "$RYLUTILS_PG_BINDIR"
        return
    fi
    local dir
    for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -t/ -k4 -n -r); do
        if [ -x "$dir/initdb" ] && [ -x "$dir/postgres" ]; then
            echo "$dir"
            return
        fi
    done
    local initdb
    initdb=$(command -v initdb 2>/dev/null) && dirname "$initdb"
}

bindir=$(find_bindir)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/postgres" ] || [ ! -x "$bindir/pg_isready" ]; then
    skip "no PostgreSQL server found (initdb, postgres, pg_isready); install the Debian package postgresql-15 or set RYLUTILS_PG_BINDIR"
fi

# As root, everything server-side runs as "postgres" through setpriv, which executes the
# program itself (no intermediate process), so the server's process id is known.
as_server=()
if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || skip "running as root, but there is no user \"postgres\" to run the server as"
    command -v setpriv >/dev/null 2>&1 || skip "running as root, but setpriv (util-linux) is missing"
    as_server=(setpriv --reuid=postgres --regid=postgres --init-groups --reset-env --)
fi

# The directory must be reachable by the server's user and short enough for a socket path
# (about 100 bytes); as root, $TMPDIR may be neither, so fall back to /tmp.
base=${TMPDIR:-/tmp}
if [ ${#base} -gt 60 ]; then
    base=/tmp
elif [ ${#as_server[@]} -gt 0 ] && ! "${as_server[@]}" test -x "$base" 2>/dev/null; then
    base=/tmp
fi
dir=$(mktemp -d "$base/rylutils-pg.XXXXXX") || { echo "cannot create a temporary directory in $base" >&2; exit 1; }
if [ ${#as_server[@]} -gt 0 ]; then
    chown postgres: "$dir"
fi

server_pid=
cleanup() {
    local status=$?
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        # SIGINT is PostgreSQL's fast shutdown; SIGQUIT after 30 s ends it at once.
        kill -INT "$server_pid" 2>/dev/null
        local i
        for i in $(seq 300); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -QUIT "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    rm -rf "$dir"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port=5432 # names the socket file only: the directory is private
(cd "$dir" && "${as_server[@]}" "$bindir/initdb" --pgdata="$dir/data" --username=postgres --auth=trust \
    --encoding=UTF8 --no-locale --no-sync >"$dir/initdb.log" 2>&1) || {
    echo "initdb failed:" >&2
    cat "$dir/initdb.log" >&2
    exit 1
}

# The server is a child of this script (not daemonised), so a test driver that ends the
# script's process tree ends the server with it.
(cd "$dir" && exec "${as_server[@]}" "$bindir/postgres" -D "$dir/data" -p "$port" \
    -c listen_addresses= -c unix_socket_directories="$dir" -c fsync=off -c synchronous_commit=off \
    -c full_page_writes=off -c max_connections=10 -c shared_buffers=16MB >"$dir/server.log" 2>&1) &
server_pid=$!

ready=
for _ in $(seq 300); do
    if "$bindir/pg_isready" -q -h "$dir" -p "$port" -U postgres -d postgres; then
        ready=1
        break
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$ready" ]; then
    echo "the PostgreSQL server did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
fi

echo "PostgreSQL $("$bindir/postgres" --version | sed -E "s/^[^0-9]*([0-9][^ ]*).*/\1/") on the unix socket $dir/.s.PGSQL.$port"
PGHOST=$dir PGPORT=$port PGUSER=postgres PGDATABASE=postgres "$@"
