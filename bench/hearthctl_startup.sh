#!/usr/bin/env bash
# Start-up cost of hearthctl: `hearthctl version` and `hearthctl --help` (runtime, logging
# set-up with its log file, parse, print, exit), against `podman --version` in the same run.
# Wall time per process, measured with bash's $EPOCHREALTIME (no helper process per sample).
#
# Usage (as root): bench/hearthctl_startup.sh [path/to/hearthctl] [runs]
# The tool writes its log file under /var/lib/hearthserver/logs. The script re-runs itself in
# a private mount namespace and lays a throw-away overlay over /var/lib there, so the host's
# /var/lib is never written and nothing needs cleaning up afterwards.
set -euo pipefail

HEARTHCTL=${1:-build/default/hearthctl}
RUNS=${2:-200}
PODMAN=${PODMAN:-/usr/bin/podman}
HEARTHCTL=$(realpath "$HEARTHCTL")

if [[ -z "${HEARTH_BENCH_IN_NS:-}" ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "run as root (needs a private mount namespace)" >&2; exit 1; }
    exec env HEARTH_BENCH_IN_NS=1 unshare --mount --propagation private "$0" "$HEARTHCTL" "$RUNS"
fi

scratch=$(mktemp -d /dev/shm/hearthctl-bench.XXXXXX)
trap 'umount /var/lib 2>/dev/null || true; umount "$scratch" 2>/dev/null || true; rm -rf "$scratch"' EXIT
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$scratch/upper,workdir=$scratch/work" /var/lib

# Median and 90th percentile in milliseconds of a list of microsecond samples.
stats() {
    sort -n | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median %.2f ms  p90 %.2f ms  min %.2f ms  (n=%d)\n", m / 1000, v[int(NR * 0.9)] / 1000, v[1] / 1000, NR }'
}

sample() {  # command... ; prints one sample per line in microseconds
    local i t0 t1
    "$@" >/dev/null 2>&1 || true  # warm the page cache
    for ((i = 0; i < RUNS; i++)); do
        t0=${EPOCHREALTIME/./}
        "$@" >/dev/null 2>&1
        t1=${EPOCHREALTIME/./}
        echo $((t1 - t0))
    done
}

median_us() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# The loader floor: a program that prints one line, linked with the same shared libraries as
# hearthctl, so it pays the same loading and relocation and nothing of hearthctl's own work.
echo 'int main() { return __builtin_puts("5.1.42") < 0; }' >"$scratch/loader_floor.c"
cc -O2 -o "$scratch/loader_floor" "$scratch/loader_floor.c" -Wl,--no-as-needed \
    -lboost_json -lssl -lcrypto -lz -lfmt -lminizip -lstdc++ -lm

declare -A med
for name in floor loader version help podman; do
    case $name in
        floor) cmd=(/bin/true) ;;  # what starting any process costs on this machine
        loader) cmd=("$scratch/loader_floor") ;;
        version) cmd=("$HEARTHCTL" version) ;;
        help) cmd=("$HEARTHCTL" --help) ;;
        podman) cmd=("$PODMAN" --version) ;;
    esac
    data=$(sample "${cmd[@]}")
    printf '%-22s %s\n' "${cmd[*]##*/}" "$(stats <<<"$data")"
    med[$name]=$(median_us <<<"$data")
done

status=0
for name in version help; do
    ratio=$(awk -v p="${med[podman]}" -v h="${med[$name]}" 'BEGIN { printf "%.1f", p / h }')
    verdict=ok
    if ((med[$name] >= 5000)) || awk -v r="$ratio" 'BEGIN { exit !(r < 5) }'; then verdict=FAIL; status=1; fi
    echo "hearthctl $name: median ${med[$name]} us, podman --version is ${ratio}x slower: $verdict"
done
awk -v l="${med[loader]}" -v v="${med[version]}" \
    'BEGIN { printf "hearthctl version: %.2f times the loader floor\n", v / l }'
test -f /var/lib/hearthserver/logs/hearthserver.log || { echo "no log file was written" >&2; status=1; }
exit $status
