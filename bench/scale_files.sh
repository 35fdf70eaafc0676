#!/usr/bin/env bash
# Backup, list, verify and restore of a source of many files with 60-character
# paths (100 files per folder), with the time and peak memory of each step and
# the size of the container's clear header.
#   bench/scale_files.sh [FILES...]        (default 1000000)
# Files are empty or a few bytes long, so that a run of millions of them needs
# inodes rather than disk blocks (5,000,000 files: about 10 million inodes with
# the restored copy, freed at the end).
# Environment: BENCH_DIR (default /tmp/veldran-bench), VDR_CLI (default build/cli/veldran-cli),
#              KEEP=1 keeps the source trees for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_DIR=${BENCH_DIR:-/tmp/veldran-bench}
CLI=${VDR_CLI:-$PWD/build/cli/veldran-cli}
[ -x "$CLI" ] || { echo "build veldran-cli first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "install the time package" >&2; exit 1; }
[ $# -gt 0 ] || set -- 1000000
WORK="$BENCH_DIR/scale"
mkdir -p "$WORK"
printf '%s\n' "benchmark-password-0123456789" >"$WORK/password"
# The history of these runs stays out of the user's own.
export XDG_DATA_HOME="$WORK/xdg"
HIST=(--history "$WORK/history.json")

make_source() {
    local n=$1 d=$2
    [ -f "$d.complete" ] && return
    rm -rf "$d"
    python3 - "$n" "$d" <<'PY'
import os, sys
n, root = int(sys.argv[1]), sys.argv[2]
os.makedirs(root)
made = set()
for i in range(n):
    # 60 characters from the source folder on, as a photo library names them.
    rel = "photos/%04d/%02d/IMG_%08d_projet-vacances-ete.jpeg" % (i // 10000, (i // 100) % 100, i)
    rel = rel[:60].ljust(60, "x")
    folder = os.path.join(root, os.path.dirname(rel))
    if folder not in made:
        os.makedirs(folder, exist_ok=True)
        made.add(folder)
    fd = os.open(os.path.join(root, rel), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    if i % 16 == 0:
        os.write(fd, b"%d\n" % i)
    os.close(fd)
PY
    touch "$d.complete"
}

# Runs a command; prints "seconds peak_MiB"; fails with its output when it does.
step() {
    /usr/bin/time -o "$WORK/time.out" -f '%e %M' "$@" >"$WORK/out.txt" 2>"$WORK/err.txt" || {
        echo "failed: $*" >&2; tail -5 "$WORK/err.txt" >&2; tail -5 "$WORK/out.txt" >&2; exit 1; }
    read -r s kib <"$WORK/time.out"
    echo "$s $((kib >> 10))"
}

header_bytes() {  # the length field after the 8-byte magic and the 2-byte version
    od -An -tu1 -j10 -N4 "$1" | awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}'
}

printf '| files | header | backup | list | verify | restore |\n|---|---|---|---|---|---|\n'
for n in "$@"; do
    src="$WORK/src_$n"
    make_source "$n" "$src"
    c="$WORK/c_$n.orxh"
    rm -f "$c" "$c.tmp"
    read -r bs bm < <(step "$CLI" backup "$src" "$c" --password-file "$WORK/password" --quiet "${HIST[@]}")
    read -r ls lm < <(step "$CLI" list "$c")
    listed=$(wc -l <"$WORK/out.txt")
    read -r vs vm < <(step "$CLI" verify "$c" --password-file "$WORK/password" --quiet)
    out="$WORK/restore_$n"
    rm -rf "$out"
    mkdir -p "$out"
    read -r rs rm_ < <(step "$CLI" restore "$c" "$out" --password-file "$WORK/password" --quiet)
    restored=$(find "$out" -type f | wc -l)
    hb=$(header_bytes "$c")
    printf '| %d | %.1f MiB | %s s, %s MiB | %s s, %s MiB (%d lines) | %s s, %s MiB | %s s, %s MiB (%d files) |\n' \
        "$n" "$(echo "$hb / 1048576" | bc -l)" "$bs" "$bm" "$ls" "$lm" "$listed" "$vs" "$vm" "$rs" "$rm_" "$restored"
    [ "$restored" -eq "$n" ] || { echo "restored $restored files of $n" >&2; exit 1; }
    rm -rf "$out" "$c"
    [ "${KEEP:-0}" = 1 ] || rm -rf "$src" "$src.complete"
done
