#!/usr/bin/env bash
# Restore and verification times of two builds of veldran-cli on one
# container, against `tar -xf` and `age -d` of the same files, alternating
# runs (each run takes the commands in a different order), warm cache; the
# dirty pages of a command are written out (untimed) before the next one.
#   bench/ab_restore.sh OLD_CLI NEW_CLI SOURCE [RUNS]     (default 5 runs each)
# The container is made once by NEW_CLI. Environment: WORK (default
# /tmp/veldran-bench/ab-restore). Needs age (apt-get install age).
set -euo pipefail
OLD=$(realpath "$1") NEW=$(realpath "$2") SRC=$(realpath "$3") RUNS=${4:-5}
WORK=${WORK:-/tmp/veldran-bench/ab-restore}
mkdir -p "$WORK"
printf '%s\n' "benchmark-password-0123456789" > "$WORK/password"
find "$SRC" -type f -exec cat {} + > /dev/null

c="$WORK/ab.orxh" t="$WORK/ab.tar" a="$WORK/ab.tar.age"
rm -f "$c" "$t" "$a"
"$NEW" backup "$SRC" "$c" --password-file "$WORK/password" --quiet
tar -cf "$t" -C "$(dirname "$SRC")" "$(basename "$SRC")"
[ -f "$WORK/age.key" ] || age-keygen -o "$WORK/age.key" 2>/dev/null
age -r "$(grep -o 'age1[0-9a-z]*' "$WORK/age.key" | head -1)" -o "$a" "$t"

seconds() {  # runs a command, prints its wall time in seconds
    sync
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null 2> "$WORK/stderr.out" || { cat "$WORK/stderr.out" >&2; exit 1; }
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}
fresh() { rm -rf "$WORK/out"; mkdir -p "$WORK/out"; sync; }

restore_old() { fresh; ro+=("$(seconds "$OLD" restore "$c" "$WORK/out" --password-file "$WORK/password" --quiet)"); }
restore_new() { fresh; rn+=("$(seconds "$NEW" restore "$c" "$WORK/out" --password-file "$WORK/password" --quiet)"); }
restore_tar() { fresh; rt+=("$(seconds tar -xf "$t" -C "$WORK/out")"); }
verify_old() { vo+=("$(seconds "$OLD" verify "$c" --password-file "$WORK/password" --quiet)"); }
verify_new() { vn+=("$(seconds "$NEW" verify "$c" --password-file "$WORK/password" --quiet)"); }
verify_age() { va+=("$(seconds age -d -i "$WORK/age.key" -o /dev/null "$a")"); }

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }

ro=() rn=() rt=() vo=() vn=() va=()
orders=("old new ref" "new ref old" "ref old new")
for ((i = 0; i < RUNS; i++)); do
    for who in ${orders[i % 3]}; do
        case $who in old) restore_old ;; new) restore_new ;; ref) restore_tar ;; esac
    done
    for who in ${orders[i % 3]}; do
        case $who in old) verify_old ;; new) verify_new ;; ref) verify_age ;; esac
    done
done
rm -rf "$WORK/out" "$c" "$t" "$a"

m() { printf '%s\n' "$@" | median; }
row() { printf '| %-8s | %7.3f s | %7.3f s | %7.3f s | %5.2f× | %5.2f× |\n' "$1" "$2" "$3" "$4" \
    "$(echo "$2 / $4" | bc -l)" "$(echo "$3 / $4" | bc -l)"; }
echo "Medians of $RUNS alternating runs, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $SRC"
echo "| measure | old | new | reference | old/ref | new/ref |"
echo "|---|---|---|---|---|---|"
row restore "$(m "${ro[@]}")" "$(m "${rn[@]}")" "$(m "${rt[@]}")"
row verify "$(m "${vo[@]}")" "$(m "${vn[@]}")" "$(m "${va[@]}")"
printf 'restore old: %s\nrestore new: %s\ntar -xf:     %s\n' "${ro[*]}" "${rn[*]}" "${rt[*]}"
printf 'verify old:  %s\nverify new:  %s\nage -d:      %s\n' "${vo[*]}" "${vn[*]}" "${va[*]}"
