#!/usr/bin/env bash
# A private PostgreSQL cluster (15 or later) for tests, the demo and benchmarks.
#
#   pg-cluster.sh start DIR [--watch PID]   initdb into DIR, start on a free loopback port and
#                                           print the store settings as `export` lines
#                                           (eval "$(pg-cluster.sh start DIR)"); the same lines
#                                           go to DIR/env. With --watch, the cluster is stopped
#                                           and DIR removed once process PID has ended.
#   pg-cluster.sh stop DIR                  stop the cluster and remove what start put in DIR
#
# The server listens on 127.0.0.1 only, with no Unix socket, and takes only SCRAM-SHA-256
# password logins. Its time zone is Asia/Shanghai. The role "qeltotools" (not a superuser) owns
# the database "qeltotools"; the superuser "postgres" has the same random password.
# Works as root (the server then runs as the `postgres` system user) and as a normal user.
set -euo pipefail

# The server binaries: PGBIN when set, else those of the newest installed PostgreSQL (15 or
# later: Debian 12 has 15, Debian 13 has 17).
newest_pgbin() {
  local dir best='' best_version=0 v
  for dir in /usr/lib/postgresql/*/bin; do
    v=${dir#/usr/lib/postgresql/}
    v=${v%/bin}
    [[ $v =~ ^[0-9]+$ && -x $dir/initdb ]] || continue
    ((v >= 15 && v > best_version)) && best=$dir best_version=$v
  done
  echo "$best"
}
PGBIN=${PGBIN:-$(newest_pgbin)}
ROLE=qeltotools
DB=qeltotools
MARK=.qelto-pg-cluster

die() { echo "pg-cluster: $*" >&2; exit 1; }

# Runs a command as the cluster's owner: the `postgres` system user when we are root.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop_cluster() {
  local dir=$1
  [[ -f $dir/$MARK ]] || return 0
  if [[ -f $dir/data/postmaster.pid ]]; then
    as_owner "$PGBIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 ||
      as_owner "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir/data" "$dir/env" "$dir/pwfile" "$dir/server.log" "$dir/initdb.log" "$dir/$MARK"
}

start_cluster() {
  local dir=$1 watch=${2:-}
  [[ -n $PGBIN && -x $PGBIN/initdb ]] ||
    die "no PostgreSQL server binaries of version 15 or later${PGBIN:+ in $PGBIN} (apt-get install postgresql)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [[ -e $dir/data ]] && die "$dir/data already exists"
  if [[ $(id -u) -eq 0 ]]; then
    id postgres >/dev/null 2>&1 || die "running as root needs the postgres system user"
    chown postgres: "$dir"
    as_owner test -w "$dir" ||
      die "$dir cannot be reached by the postgres user: its parent folders must be searchable (o+x)"
  fi
  chmod 700 "$dir"
  : >"$dir/$MARK"

  local password
  password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  # Anything that fails from here on leaves nothing running behind.
  # shellcheck disable=SC2064  # expanded now: $dir is local and gone when the trap runs
  trap "stop_cluster '$dir'" EXIT

  (umask 077 && printf '%s\n' "$password" >"$dir/pwfile")
  [[ $(id -u) -eq 0 ]] && chown postgres: "$dir/pwfile"
  as_owner "$PGBIN/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pwfile" -E UTF8 --no-locale \
    --auth-host=scram-sha-256 --auth-local=reject -N >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; false; }
  rm -f "$dir/pwfile"

  as_owner tee -a "$dir/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
timezone = 'Asia/Shanghai'
log_timezone = 'Asia/Shanghai'
password_encryption = 'scram-sha-256'
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 32MB
max_connections = 100
EOF
  as_owner tee "$dir/data/pg_hba.conf" >/dev/null <<EOF
host all all 127.0.0.1/32 scram-sha-256
EOF

  # A port that is free now may be taken before the server binds it: try a few.
  local port="" try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    port_in_use "$port" && { port=""; continue; }
    # The last setting in the file wins.
    echo "port = $port" | as_owner tee -a "$dir/data/postgresql.conf" >/dev/null
    as_owner "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null 2>&1 &&
      break
    port=""
  done
  [[ -n $port ]] || { tail -20 "$dir/server.log" >&2 || true; die "the server did not start"; }

  PGPASSWORD=$password "$PGBIN/psql" -X -q -h 127.0.0.1 -p "$port" -U postgres -d postgres \
    -v ON_ERROR_STOP=1 -v role="$ROLE" -v db="$DB" -v pw="$password" >/dev/null <<'EOF'
CREATE ROLE :"role" LOGIN PASSWORD :'pw';
CREATE DATABASE :"db" OWNER :"role";
EOF
  trap - EXIT

  (
    umask 077
    cat >"$dir/env" <<EOF
export QELTO_TOOLS_DB_HOST=127.0.0.1
export QELTO_TOOLS_DB_PORT=$port
export QELTO_TOOLS_DB_USER=$ROLE
export QELTO_TOOLS_DB_PASSWORD=$password
export QELTO_TOOLS_DB_NAME=$DB
EOF
  )
  cat "$dir/env"

  if [[ -n $watch ]]; then
    # Detached from our output streams, so a caller reading them sees their end now.
    setsid bash -c '
      while kill -0 "$1" 2>/dev/null; do sleep 1; done
      "$2" stop "$3"; rmdir "$3" 2>/dev/null || true
    ' pg-cluster-watch "$watch" "$(readlink -f "$0")" "$dir" </dev/null >/dev/null 2>&1 &
  fi
}

case ${1:-} in
  start)
    [[ $# -ge 2 ]] || die "usage: $0 start DIR [--watch PID]"
    watch=""
    if [[ ${3:-} == --watch ]]; then
      [[ ${4:-} =~ ^[0-9]+$ ]] || die "--watch needs a process id"
      watch=$4
    fi
    start_cluster "$2" "$watch"
    ;;
  stop)
    [[ $# -eq 2 ]] || die "usage: $0 stop DIR"
    [[ -d $2 ]] || exit 0
    stop_cluster "$2"
    ;;
  *)
    die "usage: $0 start DIR [--watch PID] | stop DIR"
    ;;
esac
