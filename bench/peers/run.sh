#!/usr/bin/env bash
# kaduhoz-upload beside the tools a user would pick instead, on the same
# throw-away Ceph (scripts/ceph-up) and the same files, back to back in each
# round:
#   ours:   kaduhoz-upload --jobs N, its emulator in-process in external mode
#           (lookup, policy, POST to Ceph, callback), --no-cache so every
#           file is hashed;
#   rclone: rclone copy --transfers N;
#   aws:    aws s3 cp --recursive, max_concurrent_requests = N.
# Two sets: SMALL_FILES files of 4 KiB with N = JOBS, and one file of BIG_MIB
# MiB (N = 1 for ours, whose POST cannot be split; the peers use their own
# parallel multipart parts). Also md5sum of the big file, for the share of
# our time that is MD5. rclone and awscli are Debian packages installed here
# (scripts/peers-packages.txt), not by the tests.
#
#   bench/peers/run.sh [BUILD_DIR]
#   env: SMALL_FILES [2000]  JOBS [8]  BIG_MIB [2048]  ROUNDS [5]  BIG_ROUNDS [3]
#        CEPH_DIR [a new temporary dir]
# Prints a line per round and "key median min-max" lines.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/bench/lib.sh"
build="${1:-${KADUHOZ_BUILD_DIR:-$root/build}}"
small_files="${SMALL_FILES:-2000}"
jobs="${JOBS:-8}"
big_mib="${BIG_MIB:-2048}"
rounds="${ROUNDS:-5}"
big_rounds="${BIG_ROUNDS:-3}"
cli="$build/tools/kaduhoz-upload/kaduhoz-upload"
require_executables "$cli"
"$root/scripts/ensure-deps" "$root/scripts/peers-packages.txt" >&2
rclone=/usr/bin/rclone
aws=/usr/bin/aws
require_executables "$rclone" "$aws"

work="$(mktemp -d)"
store="${CEPH_DIR:-$work/store}"
cleanup() {
    "$root/scripts/ceph-down" "$store" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# A store of its own for each set of files: after thousands of small objects
# were written and removed, the memstore OSD has been seen to call itself
# full and stall the next large upload. Room for the big file twice over
# (memstore keeps about twice the bytes).
use_fresh_store() {
    [[ ! -s "$store/pids" ]] || "$root/scripts/ceph-down" "$store" --keep >/dev/null 2>&1 || true
    KADUHOZ_CEPH_BYTES="$(( (4 * big_mib + 2048) * 1024 * 1024 ))" "$root/scripts/ceph-up" "$store" >&2
    source "$store/store.env"
    # The peers take the keys from their environment and a config file of
    # this run, never from their command lines. The store speaks plain HTTP:
    # a CA bundle named for the machine's own use would only trip rclone's
    # S3 client.
    unset AWS_CA_BUNDLE
    export AWS_ACCESS_KEY_ID="$KADUHOZ_S3_ACCESS_KEY"
    AWS_SECRET_ACCESS_KEY="$(cat "$KADUHOZ_S3_SECRET_KEY_FILE")"
    export AWS_SECRET_ACCESS_KEY
    export AWS_CONFIG_FILE="$work/aws-config" AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_PAGER=""
    cat > "$AWS_CONFIG_FILE" <<CONF
[default]
region = $KADUHOZ_S3_REGION
s3 =
    max_concurrent_requests = $jobs
CONF
    export RCLONE_CONFIG="$work/rclone.conf"
    : > "$RCLONE_CONFIG"
    export RCLONE_CONFIG_CEPH_TYPE=s3 RCLONE_CONFIG_CEPH_PROVIDER=Ceph RCLONE_CONFIG_CEPH_ENDPOINT="$KADUHOZ_S3_ENDPOINT"
    export RCLONE_CONFIG_CEPH_REGION="$KADUHOZ_S3_REGION"
    export RCLONE_CONFIG_CEPH_ACCESS_KEY_ID="$AWS_ACCESS_KEY_ID" RCLONE_CONFIG_CEPH_SECRET_ACCESS_KEY="$AWS_SECRET_ACCESS_KEY"
    bucket="$KADUHOZ_S3_BUCKET"
}

mkdir -p "$work/small" "$work/big"
head -c "$((small_files * 4096))" /dev/urandom | split -b 4096 -d -a 5 --additional-suffix=.kdc - "$work/small/f"
head -c "$((big_mib * 1024 * 1024))" /dev/urandom > "$work/big/part.kdc"
cat "$work/big/part.kdc" > /dev/null

# Removes every object, so that each run starts from an empty bucket and the
# store's memory holds one set at a time; the gateway frees the space a few
# seconds later.
empty_bucket() {
    "$aws" --endpoint-url "$KADUHOZ_S3_ENDPOINT" s3 rm --recursive --quiet "s3://$bucket/" >/dev/null
    sleep "${1:-0}"
}

ours() {  # ours DIR JOBS
    "$cli" --quiet --no-cache --jobs "$2" -r "$1" --s3-endpoint "$KADUHOZ_S3_ENDPOINT" --s3-bucket "$bucket" \
        --s3-region "$KADUHOZ_S3_REGION" --s3-access-key "$KADUHOZ_S3_ACCESS_KEY" \
        --s3-secret-key-file "$KADUHOZ_S3_SECRET_KEY_FILE"
}
with_rclone() {  # with_rclone DIR JOBS PREFIX
    "$rclone" copy --transfers "$2" --checkers "$2" --no-check-dest --retries 1 "$1" "ceph:$bucket/$3"
}
with_aws() {  # with_aws DIR PREFIX
    "$aws" --endpoint-url "$KADUHOZ_S3_ENDPOINT" s3 cp --recursive --only-show-errors "$1" "s3://$bucket/$2"
}
timed() {  # timed COMMAND...: its seconds
    local t0 t1
    t0="$(now)"
    "$@"
    t1="$(now)"
    elapsed "$t0" "$t1"
}
stored_objects() {
    "$aws" --endpoint-url "$KADUHOZ_S3_ENDPOINT" s3 ls --recursive "s3://$bucket/" | wc -l
}
fcalc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
minmax() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }

# run_set NAME DIR OURS_JOBS PEER_JOBS ROUNDS GC_WAIT
run_set() {
    local name="$1" dir="$2" our_jobs="$3" peer_jobs="$4" n="$5" wait="$6" round t_ours t_rclone t_aws count
    local expect
    expect="$(find "$dir" -type f | wc -l)"
    local r_rclone=() r_aws=() s_ours=() s_rclone=() s_aws=()
    for round in $(seq "$n"); do
        t_ours="$(timed ours "$dir" "$our_jobs")"
        count="$(stored_objects)"; [[ "$count" == "$expect" ]] || { echo "ours stored $count of $expect" >&2; exit 1; }
        empty_bucket "$wait"
        t_rclone="$(timed with_rclone "$dir" "$peer_jobs" "rclone-$round")"
        count="$(stored_objects)"; [[ "$count" == "$expect" ]] || { echo "rclone stored $count of $expect" >&2; exit 1; }
        empty_bucket "$wait"
        t_aws="$(timed with_aws "$dir" "aws-$round")"
        count="$(stored_objects)"; [[ "$count" == "$expect" ]] || { echo "aws stored $count of $expect" >&2; exit 1; }
        empty_bucket "$wait"
        s_ours+=("$t_ours") s_rclone+=("$t_rclone") s_aws+=("$t_aws")
        r_rclone+=("$(fcalc "$t_ours / $t_rclone")") r_aws+=("$(fcalc "$t_ours / $t_aws")")
        printf '%s round %d: ours %.2f s, rclone %.2f s, aws %.2f s; load %s\n' "$name" "$round" "$t_ours" "$t_rclone" \
            "$t_aws" "$(cut -d' ' -f1 /proc/loadavg)"
    done
    echo "${name}_ours_seconds $(median "${s_ours[@]}") $(minmax "${s_ours[@]}")"
    echo "${name}_rclone_seconds $(median "${s_rclone[@]}") $(minmax "${s_rclone[@]}")"
    echo "${name}_aws_seconds $(median "${s_aws[@]}") $(minmax "${s_aws[@]}")"
    echo "${name}_ratio_ours_to_rclone $(median "${r_rclone[@]}") $(minmax "${r_rclone[@]}")"
    echo "${name}_ratio_ours_to_aws $(median "${r_aws[@]}") $(minmax "${r_aws[@]}")"
}

echo "load_average_start $(cut -d' ' -f1-3 /proc/loadavg)"
use_fresh_store
run_set small "$work/small" "$jobs" "$jobs" "$rounds" 0
use_fresh_store
run_set big "$work/big" 1 "$jobs" "$big_rounds" 12
md5_seconds="$(timed md5sum "$work/big/part.kdc" | tail -1)"
echo "big_md5sum_seconds $md5_seconds"
echo "load_average_end $(cut -d' ' -f1-3 /proc/loadavg)"
