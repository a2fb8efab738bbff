#!/usr/bin/env bash
# Upload benchmark against a real S3-compatible store: a throw-away Ceph
# (scripts/ceph-up) takes the uploads, kaduhoz-devserver in external store
# mode hands out its policies. bench_upload (one DoWork: read, MD5, lookup,
# policy, POST) against `md5sum FILE` then `curl -F` posting the same policy's
# fields to the same store. Prints the store's set-up time and the time ratio
# (ours / md5sum+curl).
#   bench/ceph/run.sh [BUILD_DIR]   (env: SIZE_MIB=512 ROUNDS=3)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/bench/lib.sh"
build="${1:-${KADUHOZ_BUILD_DIR:-$root/build}}"
size_mib="${SIZE_MIB:-512}"
rounds="${ROUNDS:-3}"
bench="$build/bench/upload/bench_upload"
devserver="$build/DevServer/kaduhoz-devserver"
require_executables "$bench" "$devserver"

work="$(mktemp -d)"
store="$work/store"
cleanup() {
    stop_devserver
    "$root/scripts/ceph-down" "$store" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

t0="$(now)"
"$root/scripts/ceph-up" "$store" >&2
t1="$(now)"
setup_seconds="$(elapsed "$t0" "$t1")"
source "$store/store.env"

# The emulator in external store mode; the secret key reaches it through the
# environment, never through its command line.
rm -rf "$work/data" && mkdir -p "$work/data"
KADUHOZ_S3_SECRET_KEY="$(cat "$KADUHOZ_S3_SECRET_KEY_FILE")" "$devserver" --data-dir "$work/data" \
    --s3-endpoint "$KADUHOZ_S3_ENDPOINT" --s3-bucket "$KADUHOZ_S3_BUCKET" --s3-region "$KADUHOZ_S3_REGION" \
    --s3-access-key "$KADUHOZ_S3_ACCESS_KEY" >"$work/server.out" 2>&1 &
devserver_pid=$!
for _ in $(seq 200); do
    grep -q "listening on" "$work/server.out" 2>/dev/null && break
    sleep 0.05
done
base="$(sed -n 's/^kaduhoz-devserver listening on \(http:[^ ]*\).*/\1/p' "$work/server.out")"
[[ -n "$base" ]] || { echo "the emulator did not start:" >&2; cat "$work/server.out" >&2; exit 1; }

file="$work/component.kdz"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"
cat "$file" > /dev/null  # both sides read from the page cache

# Removes what a round stored, so the store's memory holds one file at a time.
drop_bucket_objects() {
    local key
    for key in $(curl -s --aws-sigv4 "aws:amz:$KADUHOZ_S3_REGION:s3" \
                     --user "$KADUHOZ_S3_ACCESS_KEY:$(cat "$KADUHOZ_S3_SECRET_KEY_FILE")" \
                     -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$KADUHOZ_S3_ENDPOINT/$KADUHOZ_S3_BUCKET" \
                 | grep -o '<Key>[^<]*</Key>' | sed 's/<[^>]*>//g'); do
        curl -s -o /dev/null -X DELETE --aws-sigv4 "aws:amz:$KADUHOZ_S3_REGION:s3" \
            --user "$KADUHOZ_S3_ACCESS_KEY:$(cat "$KADUHOZ_S3_SECRET_KEY_FILE")" \
            -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$KADUHOZ_S3_ENDPOINT/$KADUHOZ_S3_BUCKET/$key"
    done
}

ours_times=() base_times=()
for round in $(seq "$rounds"); do
    t0="$(now)"
    out="$("$bench" "$base/store" "$file")"
    t1="$(now)"
    ours_times+=("$(elapsed "$t0" "$t1")")
    drop_bucket_objects

    t0="$(now)"
    status="$(curl_upload "$base/store" "$file" component.kdz "$work")"
    t1="$(now)"
    [[ "$status" == 200 ]] || { echo "curl upload to the store answered $status" >&2; exit 1; }
    base_times+=("$(elapsed "$t0" "$t1")")
    drop_bucket_objects
    printf 'round %d: ours %.3f s (%s), md5sum+curl %.3f s\n' "$round" "${ours_times[-1]}" "$out" "${base_times[-1]}"
done

ours="$(median "${ours_times[@]}")"
basel="$(median "${base_times[@]}")"
printf 'store set-up: %.1f s\n' "$setup_seconds"
printf 'file %d MiB, %d rounds (medians)\n' "$size_mib" "$rounds"
printf 'time: ours %.3f s, md5sum+curl %.3f s, ratio %.3f\n' "$ours" "$basel" \
    "$(awk -v a="$ours" -v b="$basel" 'BEGIN { printf "%.6f", a / b }')"
