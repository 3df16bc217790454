#!/usr/bin/env bash
# On a user table of 100,000 rows spread over the past year (with the index on time the
# application gives it):
# - get_workorders ("today" and "month") and search_workorders (a search over the whole year that
#   finds 1 % of the rows, and one over this month) as whole processes, connection included,
#   against psql running the same statement on the same private cluster: the median of each and
#   their ratio;
# - export_workorders of all 100,000 rows to CSV and to XLSX, timed inside the process (the
#   statement, the file written, flushed and renamed): the median of RUNS runs.
#
#   bench/store/run.sh [RUNS]        (default 30 runs of each, after 3 warm-up runs; 5 exports)
#
# Builds the driver in build-bench/ (Release), unless DRIVER names one already built. Uses hyperfine when it is installed, otherwise a
# plain alternating loop timed with the shell's clock.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
RUNS=${1:-30}
BUILD=${BUILD:-$ROOT/build-bench}
USER_TABLE=bench_user

if [[ -z ${DRIVER:-} ]]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELTO_BUILD_UI=OFF \
    -DQELTO_BUILD_TESTS=OFF >/dev/null
  ninja -C "$BUILD" -j2 bench_store_driver >"$BUILD/bench_store_build.log" 2>&1 ||
    { tail -30 "$BUILD/bench_store_build.log" >&2; exit 1; }
  DRIVER=$BUILD/bench/store/bench_store_driver
fi

PGDIR=$(mktemp -d /tmp/qelto-bench-pg.XXXXXX)
trap 'scripts/pg-cluster.sh stop "$PGDIR" >/dev/null 2>&1; rm -rf "$PGDIR"' EXIT
eval "$(scripts/pg-cluster.sh start "$PGDIR")"
export QELTO_TOOLS_DB_HOST QELTO_TOOLS_DB_PORT QELTO_TOOLS_DB_USER QELTO_TOOLS_DB_PASSWORD \
  QELTO_TOOLS_DB_NAME
# No settings file of the person running this is read.
export QELTO_TOOLS_CONFIG=$PGDIR/none.toml XDG_CONFIG_HOME=$PGDIR
: >"$QELTO_TOOLS_CONFIG"
export PGPASSWORD=$QELTO_TOOLS_DB_PASSWORD
PSQL=(psql -X -h "$QELTO_TOOLS_DB_HOST" -p "$QELTO_TOOLS_DB_PORT" -U "$QELTO_TOOLS_DB_USER"
  -d "$QELTO_TOOLS_DB_NAME")

# The application's table, filled evenly over the year up to now.
"${PSQL[@]}" -q -v ON_ERROR_STOP=1 >/dev/null <<EOF
CREATE TABLE "$USER_TABLE" (id serial PRIMARY KEY, code varchar(255),
  time timestamp without time zone, n2n varchar(255), q text, a text,
  isfeedback integer DEFAULT 0, isclose integer DEFAULT 0);
INSERT INTO "$USER_TABLE" (code, time, n2n, q, a, isfeedback, isclose)
SELECT 'GD' || lpad(g::text, 8, '0'),
       LOCALTIMESTAMP - (g - 1) * (interval '365 days' / 100000),
       'N' || (g % 900 + 8800),
       '影院放映机无法启动，需要远程协助排查，工单编号 ' || g,
       CASE WHEN g % 3 = 0 THEN '已远程重启设备，恢复正常' ELSE '' END,
       (g % 2), (g % 5 = 0)::int
FROM generate_series(1, 100000) g;
CREATE INDEX "${USER_TABLE}_time_idx" ON "$USER_TABLE" (time);
ANALYZE "$USER_TABLE";
EOF

# The statements the commands send, for psql, with the values they bind written in.
TODAY="time >= date_trunc('day', now() AT TIME ZONE 'Asia/Shanghai') AND time < date_trunc('day', now() AT TIME ZONE 'Asia/Shanghai') + interval '1 day'"
MONTH="time >= date_trunc('month', now() AT TIME ZONE 'Asia/Shanghai') - interval '1 day' AND time < date_trunc('month', now() AT TIME ZONE 'Asia/Shanghai') + interval '1 month 1 day' AND date_trunc('month', time AT TIME ZONE 'Asia/Shanghai') = date_trunc('month', now() AT TIME ZONE 'Asia/Shanghai')"
select_sql() {
  echo "SELECT code, n2n, q, a, isfeedback, isclose, to_char(time, 'YYYY-MM-DD HH24:MI:SS') FROM public.\"$USER_TABLE\" WHERE $1 ORDER BY time DESC"
}
# search_workorders' condition for TEXT (no %, _ or \ in it, so the pattern is %TEXT%).
matching() {
  local p="'%$1%'"
  echo "(code ILIKE $p ESCAPE E'\\\\' OR n2n ILIKE $p ESCAPE E'\\\\' OR q ILIKE $p ESCAPE E'\\\\' OR a ILIKE $p ESCAPE E'\\\\')"
}
YEAR_FROM=$("${PSQL[@]}" -At -c "SELECT to_char(min(time), 'YYYY-MM-DD') FROM \"$USER_TABLE\"")
YEAR_TO=$("${PSQL[@]}" -At -c "SELECT to_char(max(time), 'YYYY-MM-DD') FROM \"$USER_TABLE\"")

median_ms() { sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m / 1e6 }'; }

# Runs A and B in turn RUNS times; prints "median_a median_b" in milliseconds.
alternate() {
  local a=$1 b=$2 i t0 t1
  : >"$PGDIR/a.ns"
  : >"$PGDIR/b.ns"
  for ((i = 0; i < 3; i++)); do sh -c "$a" >/dev/null; sh -c "$b" >/dev/null; done
  for ((i = 0; i < RUNS; i++)); do
    t0=$(date +%s%N); sh -c "$a" >/dev/null; t1=$(date +%s%N); echo $((t1 - t0)) >>"$PGDIR/a.ns"
    t0=$(date +%s%N); sh -c "$b" >/dev/null; t1=$(date +%s%N); echo $((t1 - t0)) >>"$PGDIR/b.ns"
  done
  echo "$(median_ms <"$PGDIR/a.ns") $(median_ms <"$PGDIR/b.ns")"
}

q() { printf '%q' "$1"; }

# Times the driver (arguments after the user) against psql running SQL; NAME labels the line.
compare() {
  local name=$1 cond=$2 sql=$3
  shift 3
  local rows driver_cmd psql_cmd
  rows=$("${PSQL[@]}" -At -c "SELECT count(*) FROM \"$USER_TABLE\" WHERE $cond")
  driver_cmd="$(q "$DRIVER") $USER_TABLE$(printf ' %q' "$@")"
  psql_cmd="$(printf '%q ' "${PSQL[@]}") -c $(q "$sql")"
  # Both must succeed before anything is timed.
  sh -c "$driver_cmd" >/dev/null
  sh -c "$psql_cmd" >/dev/null
  echo "== $name: $rows of 100000 rows selected"
  if command -v hyperfine >/dev/null; then
    hyperfine -N -w 3 -r "$RUNS" -n "$name" "$driver_cmd" -n "psql -c" "$psql_cmd"
  else
    read -r a b < <(alternate "$driver_cmd" "$psql_cmd")
    echo "$name: median $a ms; psql -c: median $b ms; ratio $(awk "BEGIN { printf \"%.2f\", $a / $b }")"
  fi
}

compare "get_workorders today" "$TODAY" "$(select_sql "$TODAY")" today
compare "get_workorders month" "$MONTH" "$(select_sql "$MONTH")" month
DAYS="time >= '$YEAR_FROM'::date AND time < '$YEAR_TO'::date + 1"
compare "search_workorders custom year 'gd00012'" "$DAYS AND $(matching gd00012)" \
  "$(select_sql "$DAYS AND $(matching gd00012)")" search custom "$YEAR_FROM" "$YEAR_TO" gd00012
compare "search_workorders month '已远程'" "$MONTH AND $(matching 已远程)" \
  "$(select_sql "$MONTH AND $(matching 已远程)")" search month "" "" 已远程

EXPORT_RUNS=${EXPORT_RUNS:-5}
mkdir -p "$PGDIR/export"
for format in csv xlsx; do
  "$DRIVER" "$USER_TABLE" export "$format" "$PGDIR/export" 1 >/dev/null 2>&1  # warm-up
  "$DRIVER" "$USER_TABLE" export "$format" "$PGDIR/export" "$EXPORT_RUNS" >"$PGDIR/export.ms" \
    2>"$PGDIR/export.info"
  median=$(sort -n "$PGDIR/export.ms" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m }')
  echo "== export_workorders $format: median $median ms of $EXPORT_RUNS runs ($(tr '\n' ' ' <"$PGDIR/export.ms")ms); $(cat "$PGDIR/export.info")"
done
