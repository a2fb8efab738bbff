#!/usr/bin/env bash
# Uploads N small files (4 KiB) through the library (UploadAgent::Start +
# AddTaskFromFiles) and through a shell loop that makes the same three
# exchanges per file with curl (object lookup, policy, POST of the form),
# each against a fresh kaduhoz-devserver; then times the queue on its own.
#
#   bench/scale/run.sh [BUILD_DIR] [N]      (defaults: build, 10000)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../build}"
count="${2:-10000}"
bench="$build/bench/scale/bench_scale"
devserver="$build/DevServer/kaduhoz-devserver"
for tool in "$bench" "$devserver"; do
    [[ -x "$tool" ]] || { echo "missing $tool: build the project first" >&2; exit 1; }
done
for tool in curl md5sum; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
server_pid=""
stop_emulator() {
    if [[ -n "$server_pid" ]]; then
        exec 3>&-
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
}
trap 'stop_emulator; rm -rf "$work"' EXIT

# Starts a fresh emulator (empty store) and sets $store. It lives as long as
# its stdin, fd 3, stays open. The emulator rewrites its whole index on every
# stored object, so each side gets a fresh one and both pay the same.
start_emulator() {
    local run="$work/emulator-$1"
    mkdir -p "$run"
    mkfifo "$run/stdin"
    "$devserver" --stdin-lifetime --data-dir "$run/data" <"$run/stdin" >"$run/server.log" 2>&1 &
    server_pid=$!
    exec 3>"$run/stdin"
    for _ in $(seq 100); do
        grep -q "listening on" "$run/server.log" 2>/dev/null && break
        sleep 0.1
    done
    local base
    base="$(sed -n 's/^kaduhoz-devserver listening on \(http:[^ ]*\).*/\1/p' "$run/server.log")"
    [[ -n "$base" ]] || { echo "the emulator did not start:" >&2; cat "$run/server.log" >&2; exit 1; }
    store="$base/store"
    echo "$1: emulator at $base, $count files of 4 KiB"
}

# --- the library -------------------------------------------------------------
start_emulator library
"$bench" agent --files "$count" --store "$store" | tee "$work/agent.txt"
agent_seconds="$(awk '$1 == "agent_seconds" {print $2}' "$work/agent.txt")"
stop_emulator

# --- the curl loop -------------------------------------------------------------
mkdir "$work/files"
for ((i = 0; i < count; i++)); do
    printf 'curl-%011d' "$i" >"$work/files/curl-$i.kdc"
    head -c $((4096 - 16)) /dev/zero | tr '\0' 'k' >>"$work/files/curl-$i.kdc"
done

# The answers are parsed with bash's own regular expressions, so the loop pays
# for md5sum and the three curl runs per file and for no JSON tool.
start_emulator curl
pair_re='\{"name":"([^"]*)","value":"([^"]*)"\}'
key_re='"objectKey":"([^"]*)"'
host_re='"host":"([^"]*)"'
start=$(date +%s.%N)
failed=0
for ((i = 0; i < count; i++)); do
    file="$work/files/curl-$i.kdc"
    name="curl-$i.kdc"
    md5="$(md5sum "$file")"
    md5="${md5%% *}"
    answer="$(curl -sf "$store/objects?md5=$md5")" || { failed=$((failed + 1)); continue; }
    [[ "$answer" =~ $key_re && -n "${BASH_REMATCH[1]}" ]] && continue
    policy="$(curl -sf "$store/policy?md5=$md5&name=$name")" || { failed=$((failed + 1)); continue; }
    [[ "$policy" =~ $host_re ]] || { failed=$((failed + 1)); continue; }
    host="${BASH_REMATCH[1]}"
    form=()
    rest="$policy"
    while [[ "$rest" =~ $pair_re ]]; do
        form+=(--form-string "${BASH_REMATCH[1]}=${BASH_REMATCH[2]}")
        rest="${rest#*"${BASH_REMATCH[0]}"}"
    done
    status="$(curl -s -o /dev/null -w '%{http_code}' "${form[@]}" -F "file=@$file;filename=$name" "$host")"
    [[ "$status" == 200 ]] || failed=$((failed + 1))
done
curl_seconds="$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.6f", b - a }')"
stop_emulator
(( failed == 0 )) || { echo "$failed curl uploads failed" >&2; exit 1; }

awk -v n="$count" -v s="$curl_seconds" 'BEGIN {
    printf "curl_files %d\ncurl_seconds %.3f\ncurl_files_per_second %.1f\ncurl_ms_per_file %.3f\n", n, s, n / s, 1000 * s / n }'
awk -v a="$agent_seconds" -v c="$curl_seconds" 'BEGIN { printf "ratio_library_to_curl_speed %.2f\n", c / a }'

# --- the queue alone -----------------------------------------------------------
"$bench" queue --tasks 10000 --tasks 100000
