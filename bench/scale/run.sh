#!/usr/bin/env bash
# Uploads N small files (4 KiB) through the library (UploadAgent::Start +
# AddTaskFromFiles) and through a shell loop that makes the same three
# exchanges per file with curl (object lookup, policy, POST of the form),
# each against a fresh kaduhoz-devserver; then times the queue on its own.
#
#   bench/scale/run.sh [BUILD_DIR] [N]      (defaults: build, 10000)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../lib.sh"
build="${1:-$here/../../build}"
count="${2:-10000}"
bench="$build/bench/scale/bench_scale"
devserver="$build/DevServer/kaduhoz-devserver"
require_executables "$bench" "$devserver"
for tool in curl md5sum; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'stop_devserver; rm -rf "$work"' EXIT

# Starts a fresh emulator (empty store) and sets $store. Each side gets one of
# its own, so neither finds the other's objects stored already.
start_emulator() {
    start_devserver "$devserver" "$work/emulator-$1" "$work/emulator-$1.log"
    store="$devserver_base/store"
    echo "$1: emulator at $devserver_base, $count files of 4 KiB"
}

# --- the library -------------------------------------------------------------
start_emulator library
"$bench" agent --files "$count" --store "$store" | tee "$work/agent.txt"
agent_seconds="$(awk '$1 == "agent_seconds" {print $2}' "$work/agent.txt")"
stop_devserver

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
start=$(now)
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
curl_seconds="$(elapsed "$start" "$(now)")"
stop_devserver
(( failed == 0 )) || { echo "$failed curl uploads failed" >&2; exit 1; }

awk -v n="$count" -v s="$curl_seconds" 'BEGIN {
    printf "curl_files %d\ncurl_seconds %.3f\ncurl_files_per_second %.1f\ncurl_ms_per_file %.3f\n", n, s, n / s, 1000 * s / n }'
awk -v a="$agent_seconds" -v c="$curl_seconds" 'BEGIN { printf "ratio_library_to_curl_speed %.2f\n", c / a }'

# --- the queue alone -----------------------------------------------------------
"$bench" queue --tasks 10000 --tasks 100000
