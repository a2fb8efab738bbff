#!/usr/bin/env bash
# Upload benchmark against a storage host that keeps nothing
# (bench/sink/receiver.js: discards the body, answers 200 with the right
# ETag), so that the sender's own cost is measured and not the emulator's
# receive. kaduhoz-devserver in external store mode hands out the policies
# for it. bench_upload (one DoWork: read, MD5, lookup, policy, POST) against
# `md5sum FILE` then `curl -F` posting the same policy's fields to the same
# receiver. Prints the time ratio (ours / md5sum+curl).
#   bench/sink/run.sh [BUILD_DIR]   (env: SIZE_MIB=512 ROUNDS=3 SPARSE=0)
# SPARSE=1 makes a sparse file with random MiBs at its start, middle and end.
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
sink_pid=""
cleanup() {
    stop_devserver
    if [[ -n "$sink_pid" ]]; then kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

node "$root/bench/sink/receiver.js" > "$work/sink.out" 2>&1 &
sink_pid=$!
for _ in $(seq 200); do
    grep -q "listening on" "$work/sink.out" 2>/dev/null && break
    sleep 0.05
done
sink="$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$work/sink.out")"
[[ -n "$sink" ]] || { echo "the receiver did not start:" >&2; cat "$work/sink.out" >&2; exit 1; }

# Nothing is ever registered, so the lookup never finds the file: one
# emulator serves every round.
mkdir -p "$work/data"
KADUHOZ_S3_SECRET_KEY=bench-secret "$devserver" --data-dir "$work/data" --s3-endpoint "$sink" --s3-bucket bench \
    --s3-access-key bench-access >"$work/server.out" 2>&1 &
devserver_pid=$!
for _ in $(seq 200); do
    grep -q "listening on" "$work/server.out" 2>/dev/null && break
    sleep 0.05
done
base="$(sed -n 's/^kaduhoz-devserver listening on \(http:[^ ]*\).*/\1/p' "$work/server.out")"
[[ -n "$base" ]] || { echo "the emulator did not start:" >&2; cat "$work/server.out" >&2; exit 1; }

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
ours_times=() base_times=()
for round in $(seq "$rounds"); do
    t0="$(now)"
    out="$("$bench" "$base/store" "$file")"
    t1="$(now)"
    ours_times+=("$(calc "$t1 - $t0")")

    t0="$(now)"
    status="$(curl_upload "$base/store" "$file" component.kdz "$work")"
    t1="$(now)"
    [[ "$status" == 200 ]] || { echo "curl upload answered $status" >&2; exit 1; }
    base_times+=("$(calc "$t1 - $t0")")
    printf 'round %d: ours %.3f s (%s), md5sum+curl %.3f s\n' "$round" "${ours_times[-1]}" "$out" "${base_times[-1]}"
done

ours="$(median "${ours_times[@]}")"
basel="$(median "${base_times[@]}")"
printf 'file %d MiB%s, %d rounds (medians), keep-nothing storage\n' "$size_mib" "$([[ "$sparse" == 1 ]] && echo ", sparse")" "$rounds"
printf 'time: ours %.3f s, md5sum+curl %.3f s, ratio %.3f (target <= 1.10)\n' "$ours" "$basel" "$(calc "$ours / $basel")"
