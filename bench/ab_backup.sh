#!/usr/bin/env bash
# Backup time of two builds of veldran-cli on one source, alternating runs,
# warm cache; the dirty pages of a run are written out before the next one.
#   bench/ab_backup.sh OLD_CLI NEW_CLI SOURCE [RUNS]      (default 5 runs each)
# Environment: WORK (default /tmp/veldran-bench/ab).
set -euo pipefail
OLD=$(realpath "$1") NEW=$(realpath "$2") SRC=$(realpath "$3") RUNS=${4:-5}
WORK=${WORK:-/tmp/veldran-bench/ab}
mkdir -p "$WORK"
printf '%s\n' "benchmark-password-0123456789" > "$WORK/password"
find "$SRC" -type f -exec cat {} + > /dev/null

one() {  # prints the seconds of one backup
    rm -f "$WORK/ab.orxh"
    sync
    local t0 t1
    t0=$(date +%s.%N)
    (cd "$WORK" && "$1" backup "$SRC" "$WORK/ab.orxh" --password-file "$WORK/password" --quiet) || exit 1
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }

old=() new=()
for ((i = 0; i < RUNS; i++)); do
    if ((i % 2)); then new+=("$(one "$NEW")"); old+=("$(one "$OLD")")
    else old+=("$(one "$OLD")"); new+=("$(one "$NEW")"); fi
done
rm -f "$WORK/ab.orxh"
printf 'old: %s\nnew: %s\n' "${old[*]}" "${new[*]}"
printf 'median old %.3f s, new %.3f s (load %s)\n' "$(printf '%s\n' "${old[@]}" | median)" \
    "$(printf '%s\n' "${new[@]}" | median)" "$(cut -d' ' -f1-3 /proc/loadavg)"
