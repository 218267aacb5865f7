# Shared by scripts/demo and its steps (sourced): where everything runs, and small helpers.
# Options (environment): QV_DEMO_ROOT (/var/tmp/quorvel-demo) and, under it by default, one folder
# per program: QV_DEMO_DIR (corvane), QV_DEMO_TUNNEL_DIR, QV_DEMO_DEVICE_SERVER_DIR,
# QV_DEMO_WATCHDOG_DIR, QV_DEMO_PROCESSES_DIR, QV_DEMO_HISTORY_DIR, QV_DEMO_KEYBOARD_DIR,
# QV_DEMO_FIRMWARE_DIR; ports: QV_DEMO_PORT (corvane's console, 18101), QV_DEMO_DEVICE_PORT
# (gastrow's device port, 17390), QV_DEMO_PROCESSES_PORT (18103), QV_DEMO_HISTORY_PORT (18105);
# QV_BUILD_DIR (build, shared with scripts/test).
DEMO_ROOT=${QV_DEMO_ROOT:-/var/tmp/quorvel-demo}
BUILD=${QV_BUILD_DIR:-$ROOT/build}
DB_PATH=/var/lib/firebird/3.0/data/quorvel-demo.fdb
STOMP_PORT=${QV_STOMP_PORT:-61613}

DEMO=${QV_DEMO_DIR:-$DEMO_ROOT/corvane}
TUNNEL=${QV_DEMO_TUNNEL_DIR:-$DEMO_ROOT/gastrow}
STAND_IN=${QV_DEMO_DEVICE_SERVER_DIR:-$DEMO_ROOT/device-server}
WATCH=${QV_DEMO_WATCHDOG_DIR:-$DEMO_ROOT/wennick}
PROC=${QV_DEMO_PROCESSES_DIR:-$DEMO_ROOT/mistrel}
HISTORY=${QV_DEMO_HISTORY_DIR:-$DEMO_ROOT/pellith}
KEYBOARD=${QV_DEMO_KEYBOARD_DIR:-$DEMO_ROOT/stavrik}
UPDATER=${QV_DEMO_FIRMWARE_DIR:-$DEMO_ROOT/brondel}

PORT=${QV_DEMO_PORT:-18101}
TUNNEL_PORT=18102
PROC_PORT=${QV_DEMO_PROCESSES_PORT:-18103}
KEYBOARD_PORT=18104
HISTORY_PORT=${QV_DEMO_HISTORY_PORT:-18105}
WATCH_PORT=18114
DEVICE_PORT=${QV_DEMO_DEVICE_PORT:-17390}

# What runs, in the order it is started: name, folder, program file, console port (- for none).
# `scripts/demo stop` ends them in the reverse order.
DEMO_PROGRAMS=(
  "corvane $DEMO corvane $PORT"
  "gastrow $TUNNEL gastrow $TUNNEL_PORT"
  "device-server $STAND_IN qv-device-server -"
  "wennick $WATCH wennick $WATCH_PORT"
  "mistrel $PROC mistrel $PROC_PORT"
  "pellith $HISTORY pellith $HISTORY_PORT"
  "stavrik $KEYBOARD stavrik $KEYBOARD_PORT"
)

say() { printf '\n[demo] %s\n' "$*"; }

# The step results, printed by scripts/demo at the end: result <ok|FAILED> <step> <proof>.
RESULTS=()
result() { RESULTS+=("$(printf '%-6s  %-34s  %s' "$1" "$2" "$(printf '%s' "$3" | tr -d '\r' | head -n1 | cut -c1-160)")"); }
# check <step> <proof> <failure text>: ok when the proof is not empty.
check() { if [[ -n $2 ]]; then result ok "$1" "$2"; else result FAILED "$1" "$3"; fi; }

# Waits up to $1 tenths of a second for the command in the rest of the arguments to succeed.
wait_for() { local n=$1; shift; for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done; "$@"; }

# The pid of a demo program when it runs from its folder; empty otherwise.
running_pid() {  # <folder> <program file>
  local pid; pid=$(cat "$1/$2.pid" 2>/dev/null || true)
  [[ -n $pid && $(readlink "/proc/$pid/exe" 2>/dev/null) == "$1/$2" ]] && echo "$pid"
  return 0
}
# SIGTERM (the programs' ordered shutdown), then waits up to 30 s.
stop_program() {  # <folder> <program file>
  local pid; pid=$(running_pid "$1" "$2")
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then echo "  $2 ($pid) still runs after 30 s: SIGKILL"; kill -KILL "$pid"; fi
  fi
  rm -f "$1/$2.pid"
}
# Starts a program in service mode from its folder, output to <name>.out; the pid in <name>.pid.
start_program() {  # <folder> <program file> [arguments...]; default argument --demo
  local folder=$1 program=$2; shift 2
  [[ $# -gt 0 ]] || set -- --demo
  (cd "$folder" && { setsid nohup "$folder/$program" "$@" >>"$folder/$program.out" 2>&1 </dev/null &
                     echo $! >"$folder/$program.pid"; })
}
# Puts a fresh copy of the built program in its folder: the previous demo's instance stopped,
# its logs gone, its settings kept.
prepare_program() {  # <folder> <program file> <built binary>
  stop_program "$1" "$2"
  install -d -m 750 "$1"
  rm -rf "$1/Logs" "$1/$2.out"
  install -m 755 "$3" "$1/$2"
}

sql() { isql-fb -q -ch UTF8 "$TARGET"; }
# The first value of a one-value query.
sql_value() { echo "$1" | isql-fb -q -ch UTF8 "$TARGET" | awk 'NF && $1 !~ /^=+$/ {v=$0} END {print v}' | sed 's/^ *//;s/ *$//'; }
request() { "$BUILD/testing/peers/qv-request" --port "$STOMP_PORT" "$@"; }
# The last line of the given log files matching a pattern (extended regex).
last_line() { local pattern=$1; shift; cat "$@" 2>/dev/null | grep -a -E "$pattern" | tail -n1; }
