#!/usr/bin/env bash
# Whole-process upload benchmark: bench_upload (one DoWork of a file) against
# the kaduhoz-devserver executable in a process of its own, next to
# `md5sum FILE` followed by `curl -F` posting the same form fields to the same
# emulator. Prints the time ratio (ours / md5sum+curl) and the peak resident
# memory of the uploading process in MiB. Targets: ratio <= 1.0, memory
# <= 64 MiB whatever the file's size.
#   bench/upload/run.sh [BUILD_DIR]   (env: SIZE_MIB=512 ROUNDS=3 SPARSE=0)
# SPARSE=1 makes a sparse file with random MiBs at its start, middle and end
# instead of writing SIZE_MIB of random bytes: for sizes of several GiB.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/bench/lib.sh"
build="${1:-${KADUHOZ_BUILD_DIR:-$root/build}}"
size_mib="${SIZE_MIB:-512}"
rounds="${ROUNDS:-3}"
sparse="${SPARSE:-0}"
bench="$build/bench/upload/bench_upload"
devserver="$build/DevServer/kaduhoz-devserver"
require_executables "$bench" "$devserver"

work="$(mktemp -d)"
trap 'stop_devserver; rm -rf "$work"' EXIT

file="$work/component.kdz"
size_bytes=$((size_mib * 1024 * 1024))
if [[ "$sparse" == 1 ]]; then
    truncate -s "$size_bytes" "$file"
    for at in 0 $((size_mib / 2)) $((size_mib - 1)); do
        head -c $((1024 * 1024)) /dev/urandom | dd of="$file" bs=1M seek="$at" conv=notrunc status=none
    done
else
    head -c "$size_bytes" /dev/urandom > "$file"
fi
cat "$file" > /dev/null  # both sides read from the page cache

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# A fresh emulator for every run, so the file is never stored already.
start_server() {
    start_devserver "$devserver" "$work/data" "$work/server.out"
    base="$devserver_base"
}

ours_times=() base_times=() rss_values=()
for round in $(seq "$rounds"); do
    # Ours: the whole process, a fresh emulator so the file is not stored yet.
    start_server
    t0="$(now)"
    out="$("$bench" "$base/store" "$file")"
    t1="$(now)"
    stop_devserver
    rss_kib="$(sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p' <<<"$out")"
    dowork_ms="$(sed -n 's/.*dowork_ms=\([0-9]*\).*/\1/p' <<<"$out")"
    ours_times+=("$(calc "$t1 - $t0")")
    rss_values+=("$rss_kib")

    # Baseline: digest, lookup, policy, then curl posting the policy's fields
    # in order and the file.
    start_server
    t0="$(now)"
    status="$(curl_upload "$base/store" "$file" component.kdz "$work")"
    t1="$(now)"
    stop_devserver
    [[ "$status" == 200 ]] || { echo "curl upload answered $status" >&2; exit 1; }
    base_times+=("$(calc "$t1 - $t0")")
    printf 'round %d: ours %.3f s (DoWork %d ms, maxrss %d KiB), md5sum+curl %.3f s\n' \
        "$round" "${ours_times[-1]}" "$dowork_ms" "$rss_kib" "${base_times[-1]}"
done

ours="$(median "${ours_times[@]}")"
basel="$(median "${base_times[@]}")"
rss="$(median "${rss_values[@]}")"
ratio="$(calc "$ours / $basel")"
printf 'file %d MiB%s, %d rounds (medians)\n' "$size_mib" "$([[ "$sparse" == 1 ]] && echo ", sparse")" "$rounds"
printf 'time: ours %.3f s, md5sum+curl %.3f s, ratio %.3f (target <= 1.0)\n' "$ours" "$basel" "$ratio"
printf 'peak memory: %.1f MiB of the uploading process (target <= 64 MiB, whatever the size)\n' "$(calc "$rss / 1024")"
