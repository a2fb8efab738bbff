#!/usr/bin/env bash
# kaduhoz-upload --limit-rate: SIZE_MIB of files posted under RATE_MIB MiB/s,
# once as one file with --jobs 1 and once as four files with --jobs 4 (one
# cap shared by the workers), against the embedded emulator. The run's time
# should be SIZE_MIB / RATE_MIB seconds, within 10 %.
#   bench/ratelimit/run.sh [BUILD_DIR]   (env: SIZE_MIB=64 RATE_MIB=8)
# Prints "key value" lines; bench/run reads them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/bench/lib.sh"
build="${1:-${KADUHOZ_BUILD_DIR:-$root/build}}"
size_mib="${SIZE_MIB:-64}"
rate_mib="${RATE_MIB:-8}"
cli="$build/tools/kaduhoz-upload/kaduhoz-upload"
require_executables "$cli"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/one.kdc"
quarter=$((size_mib * 1024 * 1024 / 4))
for i in 1 2 3 4; do head -c "$quarter" /dev/urandom > "$work/part$i.kdc"; done

timed() {  # timed ARGS...: seconds of one whole run of the command
    local t0 t1
    t0="$(now)"
    "$cli" --quiet --no-cache --limit-rate "${rate_mib}M" "$@" > /dev/null
    t1="$(now)"
    elapsed "$t0" "$t1"
}

expected="$(awk -v s="$size_mib" -v r="$rate_mib" 'BEGIN { printf "%.3f", s / r }')"
one="$(timed --jobs 1 "$work/one.kdc")"
four="$(timed --jobs 4 "$work"/part{1,2,3,4}.kdc)"
echo "expected_seconds $expected"
echo "one_job_seconds $(awk -v t="$one" 'BEGIN { printf "%.3f", t }')"
echo "four_jobs_seconds $(awk -v t="$four" 'BEGIN { printf "%.3f", t }')"
echo "one_job_ratio $(awk -v t="$one" -v e="$expected" 'BEGIN { printf "%.3f", t / e }')"
echo "four_jobs_ratio $(awk -v t="$four" -v e="$expected" 'BEGIN { printf "%.3f", t / e }')"
