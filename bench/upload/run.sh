#!/usr/bin/env bash
# Whole-process upload benchmark: bench_upload (one DoWork of a 512 MiB file)
# against the kaduhoz-devserver executable, next to `md5sum FILE` followed by
# `curl -F` posting the same form fields to the same emulator. Prints the
# time ratio (ours / md5sum+curl) and our peak resident memory over the file
# size. Targets: ratio <= 1.1, memory <= 2.0 x size + 64 MiB.
#   bench/upload/run.sh [BUILD_DIR]   (env: SIZE_MIB=512 ROUNDS=3)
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
trap 'stop_devserver; rm -rf "$work"' EXIT

file="$work/component.kdz"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"
size_bytes="$(stat -c %s "$file")"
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
    md5="$(md5sum "$file" | cut -d' ' -f1)"
    curl -sf "$base/store/objects?md5=$md5" > /dev/null
    curl -sf "$base/store/policy?md5=$md5&name=component.kdz" > "$work/policy.json"
    mapfile -t form < <(node -e '
const p = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
console.log(p.host);
for (const f of p.formParameters) console.log("--form-string\n" + f.name + "=" + f.value);
' "$work/policy.json")
    status="$(curl -s -o /dev/null -w '%{http_code}' "${form[@]:1}" -F "file=@$file;filename=component.kdz" "${form[0]}")"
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
memory="$(calc "$rss * 1024 / $size_bytes")"
limit="$(calc "2.0 + 64 * 1048576 / $size_bytes")"
printf 'file %d MiB, %d rounds (medians)\n' "$size_mib" "$rounds"
printf 'time: ours %.3f s, md5sum+curl %.3f s, ratio %.3f (target <= 1.1)\n' "$ours" "$basel" "$ratio"
printf 'peak memory: %.1f MiB = %.3f x file size (target <= %.3f x, i.e. 2.0 x + 64 MiB)\n' \
    "$(calc "$rss / 1024")" "$memory" "$limit"
