#!/usr/bin/env bash
# What proving the stored bytes costs: bytes on the wire per file and CPU per
# file, against storage hosts that answer with an ETag and without one, fast
# (loopback, as fast as it goes) and slow (SLOW_MIB_S). The hosts are
# bench/sink/receiver.js, which keeps nothing and counts the bytes that reach
# it; the emulator in external mode hands out their policies.
#
# Ours is bench_upload: a first upload to the host ("new host"), and one after a
# small file the host proved already ("known host"). Beside each, in the same
# round: md5sum FILE, then curl -F posting the same policy's form. CPU is user +
# system time: of DoWork for ours, of the md5sum and curl processes for theirs.
#   bench/proof/run.sh [BUILD_DIR]   (env: SIZE_MIB=512 ROUNDS=5 SLOW_MIB_S=200 KINDS="etag-fast ...")
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/bench/lib.sh"
build="${1:-${KADUHOZ_BUILD_DIR:-$root/build}}"
size_mib="${SIZE_MIB:-512}"
rounds="${ROUNDS:-5}"
slow="${SLOW_MIB_S:-200}"
kinds="${KINDS:-etag-fast noetag-fast etag-slow noetag-slow}"
bench="$build/bench/upload/bench_upload"
devserver="$build/DevServer/kaduhoz-devserver"
require_executables "$bench" "$devserver" /usr/bin/time

work="$(mktemp -d)"
sink_pid=""
stop_sink() {
    if [[ -n "$sink_pid" ]]; then kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; sink_pid=""; fi
}
trap 'stop_devserver; stop_sink; rm -rf "$work"' EXIT

file="$work/component.kdz"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null
file_bytes="$(stat -c %s "$file")"
warm="$work/warm.kdz"
head -c 65536 /dev/urandom > "$warm"

fcalc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
wire_bytes() { curl -sf "$sink/stats" | sed -n 's/.*"bytes":\([0-9]*\).*/\1/p'; }
wire_posts() { curl -sf "$sink/stats" | sed -n 's/.*"posts":\([0-9]*\).*/\1/p'; }
cpu_ms_of() { awk '{ printf "%.1f", ($1 + $2) * 1000 }' "$1"; }
minmax() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }

for kind in $kinds; do
    sink_args=()
    [[ "$kind" == noetag-* ]] && sink_args+=(--no-etag)
    [[ "$kind" == *-slow ]] && sink_args+=(--mib-per-second "$slow")
    node "$root/bench/sink/receiver.js" "${sink_args[@]}" > "$work/sink.out" 2>&1 &
    sink_pid=$!
    for _ in $(seq 200); do grep -q "listening on" "$work/sink.out" 2>/dev/null && break; sleep 0.05; done
    sink="$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$work/sink.out")"
    rm -rf "$work/data" && mkdir -p "$work/data"
    KADUHOZ_S3_SECRET_KEY=bench-secret "$devserver" --data-dir "$work/data" --s3-endpoint "$sink" --s3-bucket bench \
        --s3-access-key bench-access >"$work/server.out" 2>&1 &
    devserver_pid=$!
    for _ in $(seq 200); do grep -q "listening on" "$work/server.out" 2>/dev/null && break; sleep 0.05; done
    base="$(sed -n 's/^kaduhoz-devserver listening on \(http:[^ ]*\).*/\1/p' "$work/server.out")/store"

    wire_new=() wire_known=() posts_new=() cpu_new=() cpu_known=() cpu_base=() time_new=() time_base=()
    for round in $(seq "$rounds"); do
        b0="$(wire_bytes)"; p0="$(wire_posts)"
        out="$("$bench" "$base" "$file")"
        b1="$(wire_bytes)"; p1="$(wire_posts)"
        wire_new+=("$(fcalc "($b1 - $b0) / $file_bytes")")
        posts_new+=("$((p1 - p0))")
        cpu_new+=("$(sed -n 's/.*cpu_ms=\([0-9.]*\).*/\1/p' <<<"$out")")
        time_new+=("$(sed -n 's/.*dowork_ms=\([0-9]*\).*/\1/p' <<<"$out")")

        out="$("$bench" "$base" "$warm" "$file")"
        b2="$(wire_bytes)"
        wire_known+=("$(fcalc "($b2 - $b1) / ($file_bytes + 65536)")")
        cpu_known+=("$(sed -n '2s/.*cpu_ms=\([0-9.]*\).*/\1/p' <<<"$out")")

        # Theirs: md5sum, the lookup and policy, curl -F; CPU of md5sum and curl -F.
        t0="$(now)"
        /usr/bin/time -f '%U %S' -o "$work/md5.cpu" md5sum "$file" > "$work/md5.out"
        md5="$(cut -d' ' -f1 "$work/md5.out")"
        curl -sf "$base/objects?md5=$md5" > /dev/null
        curl -sf "$base/policy?md5=$md5&name=component.kdz" > "$work/policy.json"
        mapfile -t form < <(node -e '
const p = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
console.log(p.host);
for (const f of p.formParameters) console.log("--form-string\n" + f.name + "=" + f.value);
' "$work/policy.json")
        status="$(/usr/bin/time -f '%U %S' -o "$work/curl.cpu" curl -s -o /dev/null -w '%{http_code}' "${form[@]:1}" \
            -F "file=@$file;filename=component.kdz" "${form[0]}")"
        t1="$(now)"
        [[ "$status" == 200 ]] || { echo "curl upload answered $status" >&2; exit 1; }
        cpu_base+=("$(fcalc "$(cpu_ms_of "$work/md5.cpu") + $(cpu_ms_of "$work/curl.cpu")")")
        time_base+=("$(fcalc "($t1 - $t0) * 1000")")
        printf '%s round %d: new host %s x file on the wire (%s POSTs), CPU %s ms (%s ms); known host %s x, CPU %s ms; md5sum+curl CPU %s ms (%s ms)\n' \
            "$kind" "$round" "${wire_new[-1]}" "${posts_new[-1]}" "${cpu_new[-1]}" "${time_new[-1]}" "${wire_known[-1]}" \
            "${cpu_known[-1]}" "${cpu_base[-1]}" "${time_base[-1]}"
    done
    ratios_new=() ratios_known=() ratios_time=()
    for i in "${!cpu_base[@]}"; do
        ratios_new+=("$(fcalc "${cpu_new[$i]} / ${cpu_base[$i]}")")
        ratios_known+=("$(fcalc "${cpu_known[$i]} / ${cpu_base[$i]}")")
        ratios_time+=("$(fcalc "${time_new[$i]} / ${time_base[$i]}")")
    done
    echo "$kind wire_per_file_new $(median "${wire_new[@]}") $(minmax "${wire_new[@]}")"
    echo "$kind wire_per_file_known $(median "${wire_known[@]}") $(minmax "${wire_known[@]}")"
    echo "$kind posts_new $(median "${posts_new[@]}") $(minmax "${posts_new[@]}")"
    echo "$kind cpu_ratio_new $(median "${ratios_new[@]}") $(minmax "${ratios_new[@]}")"
    echo "$kind cpu_ratio_known $(median "${ratios_known[@]}") $(minmax "${ratios_known[@]}")"
    echo "$kind time_ratio_new $(median "${ratios_time[@]}") $(minmax "${ratios_time[@]}")"
    stop_devserver
    stop_sink
done
echo "load_average $(cut -d' ' -f1-3 /proc/loadavg)"
