#!/usr/bin/env bash
# kaduhoz-upload at scale and with one large file:
#  - N files of 64 KiB against an emulator that delays every store, storage
#    and platform answer by DELAY_MS, with --jobs 1 and --jobs 8, and the
#    same without delay (also with the emulator embedded in the command);
#  - one file of BIG_GIB GiB through the command against md5sum + curl -F
#    (lookup, policy, POST), and the command's peak memory.
#
#   bench/cli/run.sh [BUILD_DIR]
#   env: FILES [1000]  DELAY_MS [20]  BIG_GIB [4] (0 skips the large file)
# Prints "key value" lines; bench/run reads them.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../lib.sh"
build="${1:-$here/../../build}"
files="${FILES:-1000}"
delay="${DELAY_MS:-20}"
big_gib="${BIG_GIB:-4}"
cli="$build/tools/kaduhoz-upload/kaduhoz-upload"
emulator="$build/bench/cli/bench_cli_emulator"
require_executables "$cli" "$emulator"
for tool in curl md5sum node /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
emulator_pid=""
stop_emulator() {
    if [[ -n "$emulator_pid" ]]; then
        kill "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
        emulator_pid=""
    fi
    rm -rf "$work/data"
}
trap 'stop_emulator; rm -rf "$work"' EXIT

# start_emulator DELAY_MS: a fresh one, so nothing is stored yet; sets $base.
start_emulator() {
    stop_emulator
    mkdir -p "$work/data"
    "$emulator" --data-dir "$work/data" --delay-ms "$1" > "$work/emulator.log" 2>&1 &
    emulator_pid=$!
    local _
    for _ in $(seq 200); do
        grep -q "listening on" "$work/emulator.log" 2>/dev/null && break
        sleep 0.05
    done
    base="$(sed -n 's/^kaduhoz-devserver listening on \(http:[^ ]*\).*/\1/p' "$work/emulator.log")"
    [[ -n "$base" ]] || { echo "the emulator did not start:" >&2; cat "$work/emulator.log" >&2; exit 1; }
}

mkdir "$work/small"
head -c "$((files * 65536))" /dev/urandom | split -b 65536 -d -a 5 --additional-suffix=.kdc - "$work/small/f"
mapfile -t small < <(ls "$work/small"/*.kdc)

# files_per_second DELAY_MS JOBS: one run of the command over every small file.
files_per_second() {
    start_emulator "$1"
    local t0 t1
    t0="$(now)"
    "$cli" --quiet --platform "$base" --store "$base/store" --token dev-token --jobs "$2" "${small[@]}"
    t1="$(now)"
    stop_emulator
    awk -v n="${#small[@]}" -v s="$(elapsed "$t0" "$t1")" 'BEGIN { printf "%.1f", n / s }'
}

# embedded_files_per_second JOBS: the same with the emulator inside the command.
embedded_files_per_second() {
    local t0 t1
    t0="$(now)"
    "$cli" --quiet --jobs "$1" "${small[@]}"
    t1="$(now)"
    awk -v n="${#small[@]}" -v s="$(elapsed "$t0" "$t1")" 'BEGIN { printf "%.1f", n / s }'
}

echo "files $files"
echo "delay_ms $delay"
d1="$(files_per_second "$delay" 1)"; echo "delayed_jobs1_files_per_second $d1"
d8="$(files_per_second "$delay" 8)"; echo "delayed_jobs8_files_per_second $d8"
echo "delayed_speedup_jobs8 $(awk -v a="$d8" -v b="$d1" 'BEGIN { printf "%.2f", a / b }')"
for jobs in 1 4 8; do
    echo "nodelay_jobs${jobs}_files_per_second $(files_per_second 0 "$jobs")"
done
for jobs in 1 4; do
    echo "embedded_jobs${jobs}_files_per_second $(embedded_files_per_second "$jobs")"
done

if [[ "$big_gib" != 0 ]]; then
    big="$work/big.kdc"
    head -c "$((big_gib * 1024))M" /dev/urandom > "$big"
    cat "$big" > /dev/null  # both sides read from the page cache

    start_emulator 0
    t0="$(now)"
    /usr/bin/time -f '%M' -o "$work/rss" \
        "$cli" --quiet --platform "$base" --store "$base/store" --token dev-token "$big"
    t1="$(now)"
    stop_emulator
    cli_seconds="$(elapsed "$t0" "$t1")"
    # The largest resident set of the command and its worker process.
    cli_rss_kib="$(tail -n 1 "$work/rss")"

    start_emulator 0
    t0="$(now)"
    status="$(curl_upload "$base/store" "$big" big.kdc "$work")"
    t1="$(now)"
    stop_emulator
    [[ "$status" == 200 ]] || { echo "curl upload answered $status" >&2; exit 1; }
    curl_seconds="$(elapsed "$t0" "$t1")"

    echo "big_gib $big_gib"
    echo "big_cli_seconds $cli_seconds"
    echo "big_curl_seconds $curl_seconds"
    echo "big_ratio_cli_to_curl $(awk -v a="$cli_seconds" -v b="$curl_seconds" 'BEGIN { printf "%.3f", a / b }')"
    echo "big_cli_peak_rss_mib $(awk -v k="$cli_rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
fi
