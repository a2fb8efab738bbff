#!/usr/bin/env bash
# kaduhoz-upload's whole process tree (the command and its worker processes)
# for one large file, beside md5sum + curl -F to the same emulator in the same
# round: the sum of the tree's processes' peak resident memory
# (bench/tree/tree_peak.py), context switches and CPU time of the tree
# (perf stat, which counts every thread and child); and the context switches
# per file of `kaduhoz-upload --jobs 1` over FILES files of 4 KiB. Files up
# to 1 GiB are also sent to a storage that keeps nothing and keeps up with
# any sender (bench/sink/receiver.js, its policies from the emulator's external
# mode): the emulator hashes and writes what it takes, slower than the sender
# sends, and each time the sender waits for it is a context switch of ours.
#   bench/tree/run.sh [BUILD_DIR]
#   env: SIZES_MIB ["512 4096"]  ROUNDS [5]  BIG_ROUNDS [3] (sizes over 1 GiB, sparse files)  FILES [300]
# Prints a line per round and "key median min-max" lines.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../lib.sh"
build="${1:-$here/../../build}"
sizes="${SIZES_MIB:-512 4096}"
rounds="${ROUNDS:-5}"
big_rounds="${BIG_ROUNDS:-3}"
files="${FILES:-300}"
cli="$build/tools/kaduhoz-upload/kaduhoz-upload"
emulator="$build/bench/cli/bench_cli_emulator"
devserver="$build/DevServer/kaduhoz-devserver"
require_executables "$cli" "$emulator" "$devserver"
for tool in curl md5sum node perf python3; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d)"
emulator_pid=""
sink_pid=""
stop_sink() {
    if [[ -n "$sink_pid" ]]; then
        kill "$sink_pid" 2>/dev/null || true
        wait "$sink_pid" 2>/dev/null || true
        sink_pid=""
    fi
}
stop_emulator() {
    if [[ -n "$emulator_pid" ]]; then
        kill "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
        emulator_pid=""
    fi
    rm -rf "$work/data"
}
trap 'stop_emulator; stop_sink; rm -rf "$work"' EXIT
fresh_emulator() {  # fresh_emulator COMMAND...: nothing stored yet; sets $base
    stop_emulator
    mkdir -p "$work/data"
    "$@" --data-dir "$work/data" > "$work/emulator.log" 2>&1 &
    emulator_pid=$!
    base="$(listening_address "$work/emulator.log")" || exit 1
}
start_emulator() { fresh_emulator "$emulator" --delay-ms 0; }
start_sink() {  # the keep-nothing storage, once; sets $sink
    node "$here/../sink/receiver.js" > "$work/sink.log" 2>&1 &
    sink_pid=$!
    sink="$(listening_address "$work/sink.log")" || exit 1
}
start_external() {  # an emulator handing out policies for the sink
    fresh_emulator env KADUHOZ_S3_SECRET_KEY=bench-secret "$devserver" --s3-endpoint "$sink" --s3-bucket bench \
        --s3-access-key bench-access
}
fcalc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
minmax() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }
tree_mib() { awk '/^tree_peak_kib/ { printf "%.1f", $2 / 1024 }' "$1"; }
perf_value() { awk -F, -v e="$2" '$3 == e { print $1 }' "$1"; }

for size in $sizes; do
    file="$work/big-$size.kdc"
    if (( size > 1024 )); then
        n="$big_rounds"
        truncate -s "$((size * 1024 * 1024))" "$file"
        for at in 0 $((size / 2)) $((size - 1)); do
            head -c $((1024 * 1024)) /dev/urandom | dd of="$file" bs=1M seek="$at" conv=notrunc status=none
        done
    else
        n="$rounds"
        head -c "$((size * 1024 * 1024))" /dev/urandom > "$file"
    fi
    cat "$file" > /dev/null
    mem_ours=() mem_theirs=() cs_ours=() cs_theirs=() cpu_ratio=()
    for round in $(seq "$n"); do
        start_emulator
        python3 "$here/tree_peak.py" "$cli" --quiet --no-cache --jobs 1 --platform "$base" --store "$base/store" \
            --token dev-token "$file" 2> "$work/ours.mem"
        start_emulator
        perf stat -x, -e context-switches,task-clock -o "$work/ours.perf" \
            "$cli" --quiet --no-cache --jobs 1 --platform "$base" --store "$base/store" --token dev-token "$file"
        start_emulator
        python3 "$here/tree_peak.py" bash -c "source '$here/../lib.sh'; \
            [[ \"\$(curl_upload '$base/store' '$file' big.kdc '$work')\" == 200 ]]" 2> "$work/theirs.mem"
        start_emulator
        perf stat -x, -e context-switches,task-clock -o "$work/theirs.perf" bash -c "source '$here/../lib.sh'; \
            [[ \"\$(curl_upload '$base/store' '$file' big.kdc '$work')\" == 200 ]]"
        stop_emulator
        mem_ours+=("$(tree_mib "$work/ours.mem")") mem_theirs+=("$(tree_mib "$work/theirs.mem")")
        cs_ours+=("$(perf_value "$work/ours.perf" context-switches)")
        cs_theirs+=("$(perf_value "$work/theirs.perf" context-switches)")
        cpu_ratio+=("$(fcalc "$(perf_value "$work/ours.perf" task-clock) / $(perf_value "$work/theirs.perf" task-clock)")")
        printf '%d MiB round %d: tree peak ours %s MiB, md5sum+curl %s MiB; context switches ours %s, theirs %s; CPU ratio %s\n' \
            "$size" "$round" "${mem_ours[-1]}" "${mem_theirs[-1]}" "${cs_ours[-1]}" "${cs_theirs[-1]}" "${cpu_ratio[-1]}"
    done
    echo "big_${size}_tree_peak_mib $(median "${mem_ours[@]}") $(minmax "${mem_ours[@]}")"
    echo "big_${size}_theirs_tree_peak_mib $(median "${mem_theirs[@]}") $(minmax "${mem_theirs[@]}")"
    echo "big_${size}_context_switches $(median "${cs_ours[@]}") $(minmax "${cs_ours[@]}")"
    echo "big_${size}_theirs_context_switches $(median "${cs_theirs[@]}") $(minmax "${cs_theirs[@]}")"
    echo "big_${size}_cpu_ratio $(median "${cpu_ratio[@]}") $(minmax "${cpu_ratio[@]}")"
    if (( size <= 1024 )); then
        [[ -n "$sink_pid" ]] || start_sink
        cs_ours=() cs_theirs=()
        for round in $(seq "$n"); do
            # The whole command, registration included: the sink answers
            # the emulator's check of the object.
            start_external
            perf stat -x, -e context-switches -o "$work/ours.perf" \
                "$cli" --quiet --no-cache --jobs 1 --platform "$base" --store "$base/store" --token dev-token "$file"
            start_external
            perf stat -x, -e context-switches -o "$work/theirs.perf" bash -c "source '$here/../lib.sh'; \
                [[ \"\$(curl_upload '$base/store' '$file' big.kdc '$work')\" == 200 ]]"
            stop_emulator
            cs_ours+=("$(perf_value "$work/ours.perf" context-switches)")
            cs_theirs+=("$(perf_value "$work/theirs.perf" context-switches)")
            printf '%d MiB round %d, keep-nothing storage: context switches ours %s, theirs %s\n' \
                "$size" "$round" "${cs_ours[-1]}" "${cs_theirs[-1]}"
        done
        echo "big_${size}_sink_context_switches $(median "${cs_ours[@]}") $(minmax "${cs_ours[@]}")"
        echo "big_${size}_sink_theirs_context_switches $(median "${cs_theirs[@]}") $(minmax "${cs_theirs[@]}")"
    fi
    rm -f "$file"
done

if (( files > 0 )); then
    mkdir -p "$work/small"
    head -c "$((files * 4096))" /dev/urandom | split -b 4096 -d -a 5 --additional-suffix=.kdc - "$work/small/f"
    per_file=()
    for round in $(seq "$rounds"); do
        start_emulator
        perf stat -x, -e context-switches -o "$work/small.perf" \
            "$cli" --quiet --no-cache --jobs 1 --platform "$base" --store "$base/store" --token dev-token -r "$work/small"
        stop_emulator
        per_file+=("$(fcalc "$(perf_value "$work/small.perf" context-switches) / $files")")
    done
    echo "small_jobs1_context_switches_per_file $(median "${per_file[@]}") $(minmax "${per_file[@]}")"
fi
echo "load_average $(cut -d' ' -f1-3 /proc/loadavg)"
