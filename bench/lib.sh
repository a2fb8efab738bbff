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

# listening_address LOG: waits (10 s at most) for a server's "listening on
# URL" line in LOG and prints the URL; fails, showing LOG, when none comes.
listening_address() {
    local _ address
    for _ in $(seq 200); do
        address="$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$1" 2>/dev/null | head -n 1)"
        [[ -z "$address" ]] || { echo "$address"; return 0; }
        sleep 0.05
    done
    echo "the server did not start:" >&2
    cat "$1" >&2
    return 1
}

# start_devserver DEVSERVER DATA_DIR LOG: starts a fresh emulator on a free
# loopback port and sets devserver_base to its address and devserver_pid.
devserver_pid=""
start_devserver() {
    rm -rf "$2" && mkdir -p "$2"
    "$1" --data-dir "$2" >"$3" 2>&1 &
    devserver_pid=$!
    devserver_base="$(listening_address "$3")" || exit 1
}

stop_devserver() {
    if [[ -n "$devserver_pid" ]]; then
        kill "$devserver_pid" 2>/dev/null || true
        wait "$devserver_pid" 2>/dev/null || true
        devserver_pid=""
    fi
}

# curl_upload STORE_BASE FILE NAME WORK_DIR: what a user without the library
# would do: md5sum, the lookup and the policy from the store, then curl posting
# the policy's fields in order and the file. Prints the storage's HTTP status.
curl_upload() {
    local base="$1" file="$2" name="$3" work="$4" md5 form
    md5="$(md5sum "$file" | cut -d' ' -f1)"
    curl -sf "$base/objects?md5=$md5" > /dev/null
    curl -sf "$base/policy?md5=$md5&name=$name" > "$work/policy.json"
    mapfile -t form < <(node -e '
const p = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
console.log(p.host);
for (const f of p.formParameters) console.log("--form-string\n" + f.name + "=" + f.value);
' "$work/policy.json")
    curl -s -o /dev/null -w '%{http_code}' "${form[@]:1}" -F "file=@$file;filename=$name" "${form[0]}"
}
