#!/usr/bin/env bash
# The GUI thread's event-loop latency (a 10 ms timer) while a file of
# SIZE_MIB is uploaded to the embedded emulator: the library on its own
# thread (ROUNDS runs, the worst of them) against the library on the GUI
# thread (one run). Prints "key value" lines.
#   bench/guilatency/run.sh [BUILD_DIR]   (env: SIZE_MIB=512 ROUNDS=3)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/bench/lib.sh"
build="${1:-${KADUHOZ_BUILD_DIR:-$root/build}}"
size_mib="${SIZE_MIB:-512}"
rounds="${ROUNDS:-3}"
bench="$build/bench/guilatency/bench_guilatency"
require_executables "$bench"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
file="$work/component.kdz"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"

worst=0 worst_p99=0 upload=()
for _ in $(seq "$rounds"); do
    out="$("$bench" thread "$file")"
    gap="$(awk '$1 == "longest_gap_ms" {print $2}' <<<"$out")"
    p99="$(awk '$1 == "p99_gap_ms" {print $2}' <<<"$out")"
    upload+=("$(awk '$1 == "upload_ms" {print $2 / 1000}' <<<"$out")")
    (( gap > worst )) && worst="$gap"
    (( p99 > worst_p99 )) && worst_p99="$p99"
done
gui="$("$bench" gui "$file")"
echo "size_mib $size_mib"
echo "rounds $rounds"
echo "thread_longest_gap_ms $worst"
echo "thread_p99_gap_ms $worst_p99"
echo "thread_upload_seconds $(median "${upload[@]}")"
echo "gui_longest_gap_ms $(awk '$1 == "longest_gap_ms" {print $2}' <<<"$gui")"
echo "gui_upload_seconds $(awk '$1 == "upload_ms" {printf "%.3f", $2 / 1000}' <<<"$gui")"
