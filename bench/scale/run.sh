#!/usr/bin/env bash
# Uploads N small files (4 KiB) through the library (UploadAgent::Start +
# AddTaskFromFiles) and through one curl process that makes the same three
# exchanges per file (object lookup, policy, POST of the form) over keep-alive
# connections, from a config file with one request per block, each against a
# fresh kaduhoz-devserver; counts the TCP connections each side opened; then
# times the queue on its own. The library runs twice: with the HTTP library's
# default pool, and with a pool of HTTP_THREADS threads (the host's opt-in
# UploadSettings::SetHttpThreadPoolSize). Where `perf stat` works, the context
# switches and CPU migrations of each side are counted too. Then both sides
# once more with the platform callback as a fourth exchange per file: the
# library one file at a time, each registered through one UploadClient kept
# for the run (pool of HTTP_THREADS), and one curl process posting the same
# callback after each file's POST.
#
#   bench/scale/run.sh [BUILD_DIR] [N]      (defaults: build, 10000; env HTTP_THREADS [1])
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

http_threads="${HTTP_THREADS:-1}"
work="$(mktemp -d)"
trap 'stop_devserver; rm -rf "$work"' EXIT

# counted NAME COMMAND...: runs it, under `perf stat` where that works, and
# leaves NAME's context switches and migrations in $work/NAME.perf.
perf_works=0
if command -v perf >/dev/null && perf stat -x, -e context-switches true >/dev/null 2>&1; then perf_works=1; fi
counted() {
    local name="$1"; shift
    if (( perf_works )); then
        perf stat -x, -e context-switches,cpu-migrations -o "$work/$name.perf" "$@"
    else
        "$@"
    fi
}
# per_file NAME EVENT N: the event's count over N files, from counted's record.
per_file() {
    [[ -f "$work/$1.perf" ]] || return 0
    awk -F, -v e="$2" -v n="$3" '$3 == e { printf "%.1f", $1 / n }' "$work/$1.perf"
}

# Starts a fresh emulator (empty store) and sets $store. Each side gets one of
# its own, so neither finds the other's objects stored already.
start_emulator() {
    start_devserver "$devserver" "$work/emulator-$1" "$work/emulator-$1.log"
    store="$devserver_base/store"
    echo "$1: emulator at $devserver_base, $count files of 4 KiB"
}

# TCP connections to the emulator's port that a client opened and that are
# still known to the kernel: the client's end in any state, plus the
# emulator's end in TIME-WAIT where the emulator closed first (the client's
# end is then gone). Run it after the client has exited.
connections_to() {
    local port="$1" client server
    client="$(ss -tanH "( dport = :$port )" | wc -l)"
    server="$(ss -tanH state time-wait "( sport = :$port )" | wc -l)"
    echo $((client + server))
}
port_of() { sed -n 's#^http://127\.0\.0\.1:\([0-9]*\).*#\1#p' <<<"$1"; }

# --- the library -------------------------------------------------------------
start_emulator library
port="$(port_of "$devserver_base")"
before="$(connections_to "$port")"
counted agent "$bench" agent --files "$count" --store "$store" | tee "$work/agent.txt"
agent_seconds="$(awk '$1 == "agent_seconds" {print $2}' "$work/agent.txt")"
agent_connections=$(( $(connections_to "$port") - before ))
stop_devserver

start_emulator "library, $http_threads HTTP threads"
counted pool "$bench" agent --files "$count" --store "$store" --http-threads "$http_threads" \
    | sed 's/^agent_/agent_pool_/' | tee "$work/pool.txt"
pool_seconds="$(awk '$1 == "agent_pool_seconds" {print $2}' "$work/pool.txt")"
stop_devserver

start_emulator "library with the callback on a kept client, $http_threads HTTP threads"
counted callback "$bench" agent --files "$count" --store "$store" --http-threads "$http_threads" \
    --callback "$devserver_base" | sed 's/^agent_/agent_callback_/' | tee "$work/callback.txt"
callback_seconds="$(awk '$1 == "agent_callback_seconds" {print $2}' "$work/callback.txt")"
stop_devserver

# --- one curl process over keep-alive ---------------------------------------------
mkdir "$work/files" "$work/policies"
for ((i = 0; i < count; i++)); do
    printf 'curl-%011d' "$i" >"$work/files/curl-$i.kdc"
    head -c $((4096 - 16)) /dev/zero | tr '\0' 'k' >>"$work/files/curl-$i.kdc"
done

start_emulator curl
port="$(port_of "$devserver_base")"
# The form of each POST comes from the policy's answer, which one curl process
# cannot read between its requests: the policies are fetched beforehand, out
# of the timing, and the timed run asks for them again as the library does.
md5sum "$work"/files/*.kdc > "$work/md5-untimed.txt"
node "$here/curl-config.js" fetch "$work/md5-untimed.txt" "$store" "$work/policies" "$work/policies/fetch.cfg"
curl -sf -K "$work/policies/fetch.cfg"
before="$(connections_to "$port")"

start=$(now)
md5sum "$work"/files/*.kdc > "$work/md5.txt"
node "$here/curl-config.js" upload "$work/md5.txt" "$store" "$work/policies" "$work/upload.cfg"
counted curl curl -s -K "$work/upload.cfg" > "$work/statuses.txt"
curl_seconds="$(elapsed "$start" "$(now)")"
curl_connections=$(( $(connections_to "$port") - before ))
stop_devserver
stored="$(grep -c '^200$' "$work/statuses.txt" || true)"
(( stored == count )) || { echo "only $stored of $count curl uploads answered 200" >&2; exit 1; }

# --- one curl process over keep-alive, with the callback after each POST ------------
start_emulator "curl with the callback"
mkdir "$work/callback-policies" "$work/callback-answers"
node "$here/curl-config.js" fetch "$work/md5-untimed.txt" "$store" "$work/callback-policies" \
    "$work/callback-policies/fetch.cfg"
curl -sf -K "$work/callback-policies/fetch.cfg"

start=$(now)
md5sum "$work"/files/*.kdc > "$work/md5-callback.txt"
node "$here/curl-config.js" upload "$work/md5-callback.txt" "$store" "$work/callback-policies" "$work/callback.cfg" \
    "$devserver_base" "$work/callback-answers"
counted curl_callback curl -s -K "$work/callback.cfg"
curl_callback_seconds="$(elapsed "$start" "$(now)")"
stop_devserver
registered="$(grep -l '"componentId"' "$work"/callback-answers/*.json | wc -l)"
(( registered == count )) || { echo "only $registered of $count curl callbacks registered" >&2; exit 1; }

awk -v n="$count" -v s="$curl_seconds" 'BEGIN {
    printf "curl_files %d\ncurl_seconds %.3f\ncurl_files_per_second %.1f\ncurl_ms_per_file %.3f\n", n, s, n / s, 1000 * s / n }'
awk -v n="$count" -v s="$curl_callback_seconds" -v a="$callback_seconds" 'BEGIN {
    printf "curl_callback_seconds %.3f\ncurl_callback_files_per_second %.1f\ncurl_callback_ms_per_file %.3f\n", s, n / s, 1000 * s / n
    printf "ratio_library_callback_to_curl_speed %.2f\n", s / a }'
awk -v a="$agent_seconds" -v c="$curl_seconds" 'BEGIN { printf "ratio_library_to_curl_speed %.2f\n", c / a }'
echo "agent_pool_threads $http_threads"
awk -v a="$pool_seconds" -v c="$curl_seconds" 'BEGIN { printf "ratio_library_pool_to_curl_speed %.2f\n", c / a }'
for side in agent pool callback curl curl_callback; do
    cs="$(per_file "$side" context-switches "$count")"
    mig="$(per_file "$side" cpu-migrations "$count")"
    [[ -n "$cs" ]] && echo "${side}_context_switches_per_file $cs"
    [[ -n "$mig" ]] && echo "${side}_cpu_migrations_per_file $mig"
done
awk -v n="$count" -v a="$agent_connections" -v c="$curl_connections" 'BEGIN {
    printf "agent_connections %d\nagent_connections_per_file %.4f\ncurl_connections %d\ncurl_connections_per_file %.4f\n",
           a, a / n, c, c / n }'

# --- kaduhoz-upload over the same files: the library loop plus the callback and the worker pipe ---
cli="$build/tools/kaduhoz-upload/kaduhoz-upload"
if [[ -x "$cli" ]]; then
    for jobs in 1 8; do
        start_emulator "kaduhoz-upload --jobs $jobs"
        start=$(now)
        XDG_CACHE_HOME="$work/cli-cache" "$cli" --quiet --no-cache --platform "$devserver_base" --store "$store" \
            --token dev-token --jobs "$jobs" "$work"/files/*.kdc
        seconds="$(elapsed "$start" "$(now)")"
        stop_devserver
        awk -v j="$jobs" -v n="$count" -v s="$seconds" -v a="$pool_seconds" -v c="$curl_seconds" 'BEGIN {
            printf "cli_jobs%d_ms_per_file %.3f\ncli_jobs%d_files_per_second %.1f\n", j, 1000 * s / n, j, n / s
            printf "ratio_cli_jobs%d_to_library_pool_cost %.2f\nratio_cli_jobs%d_to_curl_speed %.2f\n", j, s / a, j, c / s }'
    done
fi

# --- the queue alone -----------------------------------------------------------
"$bench" queue --tasks 10000 --tasks 100000
