#!/usr/bin/env bash
# A rerun of kaduhoz-upload over files the store holds already, with and
# without its digest cache: without it (--no-cache) every byte is read and
# hashed again to upload nothing; with it an unchanged file is not read.
# A first run stores the files and fills the cache; then ROUNDS reruns each
# way against the same embedded emulator data (medians).
#
#   bench/rerun/run.sh [BUILD_DIR]
#   env: SIZE_MIB [2048] of random bytes, in FILES [1] files; ROUNDS [3]
# Prints "key value" lines; bench/run reads them.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../lib.sh"
build="${1:-$here/../../build}"
size_mib="${SIZE_MIB:-2048}"
count="${FILES:-1}"
rounds="${ROUNDS:-3}"
cli="$build/tools/kaduhoz-upload/kaduhoz-upload"
require_executables "$cli"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"

per_file=$((size_mib * 1024 * 1024 / count))
files=()
for i in $(seq "$count"); do
    head -c "$per_file" /dev/urandom > "$work/part-$i.kdz"
    files+=("$work/part-$i.kdz")
done
cat "${files[@]}" > /dev/null  # both ways read from the page cache
# The cache trusts a file's times only once they lie a moment in the past.
sleep 0.5

cli_run() { "$cli" --quiet --jobs 1 --data-dir "$work/emulator" "$@" "${files[@]}"; }
cli_run
[[ -s "$work/cache/kaduhoz-upload/digests" ]] || { echo "the first run left no digest cache" >&2; exit 1; }

read_times=() cached_times=()
for round in $(seq "$rounds"); do
    t0="$(now)"; cli_run --no-cache; t1="$(now)"
    read_times+=("$(elapsed "$t0" "$t1")")
    # The files are minutes young: without the window their stored answer
    # would be confirmed by reading them, which is what --no-cache measures.
    t0="$(now)"; cli_run --cache-window 0; t1="$(now)"
    cached_times+=("$(elapsed "$t0" "$t1")")
    echo "round $round: read ${read_times[-1]} s, cached ${cached_times[-1]} s" >&2
done
read_s="$(median "${read_times[@]}")"
cached_s="$(median "${cached_times[@]}")"
echo "size_mib $size_mib"
echo "files $count"
printf "rerun_read_seconds %.3f\n" "$read_s"
printf "rerun_cached_seconds %.3f\n" "$cached_s"
awk -v a="$cached_s" -v b="$read_s" 'BEGIN { printf "ratio_cached_to_read %.3f\n", a / b }'
