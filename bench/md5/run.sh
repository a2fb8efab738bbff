#!/usr/bin/env bash
# MD5 of a file: bench_md5 (read whole + CipherUtils::GetBytesMd5, as the
# worker does) against `md5sum FILE`, both from the page cache. Medians of
# ROUNDS runs; prints "key value" lines.
#   bench/md5/run.sh [BUILD_DIR]   (env: SIZE_MIB=512 ROUNDS=5)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/bench/lib.sh"
build="${1:-${KADUHOZ_BUILD_DIR:-$root/build}}"
size_mib="${SIZE_MIB:-512}"
rounds="${ROUNDS:-5}"
bench="$build/bench/md5/bench_md5"
require_executables "$bench"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/component.kdz"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"
cat "$file" > /dev/null


sums=() hashes=() totals=()
expected="$(md5sum "$file" | cut -d' ' -f1)"
for _ in $(seq "$rounds"); do
    t0="$(now)"
    md5sum "$file" > /dev/null
    t1="$(now)"
    sums+=("$(elapsed "$t0" "$t1")")

    t0="$(now)"
    out="$("$bench" "$file")"
    t1="$(now)"
    [[ "$(awk '$1 == "md5" {print $2}' <<<"$out")" == "$expected" ]] || { echo "digests differ" >&2; exit 1; }
    hashes+=("$(awk '$1 == "hash_seconds" {print $2}' <<<"$out")")
    totals+=("$(elapsed "$t0" "$t1")")
done

md5sum_s="$(median "${sums[@]}")"
hash_s="$(median "${hashes[@]}")"
total_s="$(median "${totals[@]}")"
awk -v n="$size_mib" -v r="$rounds" -v m="$md5sum_s" -v h="$hash_s" -v t="$total_s" 'BEGIN {
    printf "md5_size_mib %d\nmd5_rounds %d\nmd5sum_seconds %.3f\nours_hash_seconds %.3f\nours_process_seconds %.3f\n", n, r, m, h, t
    printf "ratio_hash_to_md5sum %.3f\nratio_process_to_md5sum %.3f\n", h / m, t / m }'
