# Shared by the benchmark scripts: sourced, not run.

now() { date +%s.%N; }

# elapsed T0 T1: seconds from T0 to T1.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# require_executables PATH...: stops the script unless every one was built.
require_executables() {
    local exe
    for exe in "$@"; do
        [[ -x "$exe" ]] || { echo "missing $exe: build the project first" >&2; exit 1; }
    done
}

# start_devserver DEVSERVER DATA_DIR LOG: starts a fresh emulator on a free
# loopback port and sets devserver_base to its address and devserver_pid.
devserver_pid=""
start_devserver() {
    rm -rf "$2" && mkdir -p "$2"
    "$1" --data-dir "$2" >"$3" 2>&1 &
    devserver_pid=$!
    local _
    for _ in $(seq 200); do
        grep -q "listening on" "$3" 2>/dev/null && break
        sleep 0.05
    done
    devserver_base="$(sed -n 's/^kaduhoz-devserver listening on \(http:[^ ]*\).*/\1/p' "$3")"
    [[ -n "$devserver_base" ]] || { echo "the emulator did not start:" >&2; cat "$3" >&2; exit 1; }
}

stop_devserver() {
    if [[ -n "$devserver_pid" ]]; then
        kill "$devserver_pid" 2>/dev/null || true
        wait "$devserver_pid" 2>/dev/null || true
        devserver_pid=""
    fi
}
