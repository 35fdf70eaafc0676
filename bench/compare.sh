#!/usr/bin/env bash
# Compares veldran-cli with tar and age on two data sets, warm cache.
#   bench/compare.sh [RUNS]        (default 5 alternating runs per pair)
# Environment: BENCH_DIR (default /tmp/veldran-bench), VDR_CLI (default build/cli/veldran-cli),
#              SETS ("large small" by default; "tiny": 200,000 files of 1 to 100 bytes).
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
BENCH_DIR=${BENCH_DIR:-/tmp/veldran-bench}
CLI=${VDR_CLI:-$PWD/build/cli/veldran-cli}
SETS=${SETS:-large small}

need() { command -v "$1" >/dev/null 2>&1; }
if ! need age || ! need age-keygen || ! need bc || [ ! -x /usr/bin/time ]; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq age time bc
fi
[ -x "$CLI" ] || { echo "build the tool first (scripts/setup.sh)" >&2; exit 1; }

mkdir -p "$BENCH_DIR"
DATA="$BENCH_DIR/data"
WORK="$BENCH_DIR/work"
mkdir -p "$DATA" "$WORK"

make_large() {
    local d="$DATA/large"
    [ -f "$d/.complete" ] && return
    rm -rf "$d"; mkdir -p "$d"
    for i in 1 2 3 4; do head -c $((200 * 1024 * 1024)) /dev/urandom > "$d/random_$i.bin"; done
    # 200 MiB of text: base64 of pseudo-random bytes, in lines.
    # The last head stops reading early, so base64 ends on SIGPIPE: not a failure here.
    (set +o pipefail
     head -c $((150 * 1024 * 1024)) /dev/urandom | base64 -w 100 | head -c $((200 * 1024 * 1024)) > "$d/text.txt")
    [ "$(stat -c %s "$d/text.txt")" -eq $((200 * 1024 * 1024)) ]
    touch "$d/.complete"
}

make_small() {
    local d="$DATA/small"
    [ -f "$d/.complete" ] && return
    rm -rf "$d"; mkdir -p "$d"
    python3 - "$d" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(42)
for f in range(500):
    folder = os.path.join(root, f"dir_{f:03d}")
    os.makedirs(folder)
    for i in range(100):
        size = rnd.randint(1024, 8192)
        with open(os.path.join(folder, f"file_{i:03d}.dat"), "wb") as fh:
            fh.write(rnd.randbytes(size))
PY
    touch "$d/.complete"
}

make_tiny() {
    local d="$DATA/tiny"
    [ -f "$d/.complete" ] && return
    rm -rf "$d"; mkdir -p "$d"
    python3 - "$d" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
for f in range(1000):
    folder = os.path.join(root, f"dir_{f:03d}")
    os.makedirs(folder)
    for i in range(200):
        size = rnd.randint(1, 100)
        with open(os.path.join(folder, f"file_{i:03d}.dat"), "wb") as fh:
            fh.write(rnd.randbytes(size))
PY
    touch "$d/.complete"
}

printf '%s\n' "benchmark-password-0123456789" > "$WORK/password"
[ -f "$WORK/age.key" ] || age-keygen -o "$WORK/age.key" 2>/dev/null
AGE_RECIPIENT=$(grep -o 'age1[0-9a-z]*' "$WORK/age.key" | head -1)

# Runs a command, prints "seconds peak_kib". Dirty pages left by the previous
# command are written out first (not timed), so that no command pays for the
# write-back of another.
measure() {
    sync
    /usr/bin/time -o "$WORK/time.out" -f '%e %M' "$@" >/dev/null 2>"$WORK/stderr.out" || {
        echo "failed: $*" >&2; cat "$WORK/stderr.out" >&2; exit 1; }
    tail -1 "$WORK/time.out"
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }

warm() { find "$1" -type f -exec cat {} + > /dev/null; }

results=()
runs=()
report() { results+=("$(printf '| %-30s | %8.3f s | %8.3f s | %6.2f× | %s |' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)" "$4")"); }

for set in $SETS; do
    "make_$set"
    src="$DATA/$set"
    warm "$src"
    c="$WORK/$set.orxh"; t="$WORK/$set.tar"; a="$WORK/$set.tar.age"
    rm -f "$c" "$t" "$a"
    declare -a vb=() tb=() ts=() vr=() tr=() vv=() ad=() mem=() rmem=()
    # One step of each pair. A step clears only what its own command writes, so
    # both commands of a pair start from the same state.
    backup_v() {
        rm -f "$c"
        read -r s m < <(measure "$CLI" backup "$src" "$c" --password-file "$WORK/password" --quiet)
        vb+=("$s"); mem+=("$m")
    }
    backup_t() {
        rm -f "$t"
        read -r s m < <(measure tar -cf "$t" -C "$DATA" "$set")
        tb+=("$s")
        # The same archive made durable like a backup is (flushed before it counts as done).
        rm -f "$t"
        read -r s m < <(measure sh -c 'tar -cf "$1" -C "$2" "$3" && sync "$1"' sh "$t" "$DATA" "$set")
        ts+=("$s")
    }
    restore_v() {
        rm -rf "$WORK/restore_v"; mkdir -p "$WORK/restore_v"
        read -r s m < <(measure "$CLI" restore "$c" "$WORK/restore_v" --password-file "$WORK/password" --quiet)
        vr+=("$s"); rmem+=("$m")
    }
    restore_t() {
        rm -rf "$WORK/restore_t"; mkdir -p "$WORK/restore_t"
        read -r s m < <(measure tar -xf "$t" -C "$WORK/restore_t")
        tr+=("$s")
    }
    verify_v() {
        read -r s m < <(measure "$CLI" verify "$c" --password-file "$WORK/password" --quiet)
        vv+=("$s")
    }
    verify_t() {
        read -r s m < <(measure age -d -i "$WORK/age.key" -o /dev/null "$a")
        ad+=("$s")
    }
    for ((i = 0; i < RUNS; i++)); do
        # Alternating runs: veldran first, then the reference first, and so on.
        first=v; second=t
        if ((i % 2)); then first=t; second=v; fi
        backup_$first; backup_$second
        restore_$first; restore_$second
        [ -f "$a" ] || age -r "$AGE_RECIPIENT" -o "$a" "$t"
        verify_$first; verify_$second
    done
    rm -rf "$WORK/restore_v" "$WORK/restore_t"
    report "backup, $set (vs tar -cf)" "$(printf '%s\n' "${vb[@]}" | median)" "$(printf '%s\n' "${tb[@]}" | median)" ""
    report "backup, $set (vs tar -cf + sync)" "$(printf '%s\n' "${vb[@]}" | median)" "$(printf '%s\n' "${ts[@]}" | median)" ""
    report "restore, $set (vs tar -xf)" "$(printf '%s\n' "${vr[@]}" | median)" "$(printf '%s\n' "${tr[@]}" | median)" ""
    report "verify, $set (vs age -d)" "$(printf '%s\n' "${vv[@]}" | median)" "$(printf '%s\n' "${ad[@]}" | median)" ""
    results+=("$(printf '| %-30s | %s KiB peak (backup), %s KiB peak (restore) | | | |' "memory, $set" \
        "$(printf '%s\n' "${mem[@]}" | sort -n | tail -1)" "$(printf '%s\n' "${rmem[@]}" | sort -n | tail -1)")")
    runs+=("$set: backup ${vb[*]} | tar -cf ${tb[*]} | tar -cf+sync ${ts[*]}")
    runs+=("$set: restore ${vr[*]} | tar -xf ${tr[*]} | verify ${vv[*]} | age -d ${ad[*]}")
    rm -f "$c" "$t" "$a"
done

echo
echo "Medians of $RUNS alternating runs, warm cache, $(nproc) cores ($(date -u +%Y-%m-%d))"
echo
echo "| measure | veldran | reference | ratio | |"
echo "|---|---|---|---|---|"
printf '%s\n' "${results[@]}"
echo
echo "Each run, in seconds, in the order measured:"
printf '  %s\n' "${runs[@]}"
