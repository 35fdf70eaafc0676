#!/usr/bin/env bash
# Time and peak memory of `veldran-cli list` over the clear header of a
# container with many entries (60-byte paths, as the writer lays them out).
# Only the header is written: listing reads nothing else.
#   bench/list_scale.sh [ENTRIES...]      (default 1000000)
# Environment: BENCH_DIR (default /tmp/veldran-bench), VDR_CLI (default build/cli/veldran-cli).
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_DIR=${BENCH_DIR:-/tmp/veldran-bench}
CLI=${VDR_CLI:-$PWD/build/cli/veldran-cli}
[ -x "$CLI" ] || { echo "build veldran-cli first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "install the time package" >&2; exit 1; }
mkdir -p "$BENCH_DIR"
[ $# -gt 0 ] || set -- 1000000

for n in "$@"; do
    c="$BENCH_DIR/list_$n.orxh"
    if [ ! -f "$c" ]; then
        python3 - "$n" "$c" <<'PY'
import struct, sys
n, out = int(sys.argv[1]), sys.argv[2]
head = ('{"version": 2, "format": "stream_v2", "backup_id": "bench", "created_at": '
        '"2026-01-01T00:00:00", "created_at_local": "2026-01-01T00:00:00", '
        '"created_at_utc": "2026-01-01T00:00:00Z", "created_at_epoch": 1767225600, '
        '"source": "/home/bench", "archive": "tar", "algo": "AES-256-GCM-CHUNKED", '
        '"kdf": "PBKDF2-HMAC-SHA256", "iterations": 300000, "salt_b64": "AAAAAAAAAAAAAAAAAAAAAA==", '
        '"nonce_prefix_b64": "AAAAAAAAAAA=", "files_count": %d, "plain_size": %d, '
        '"chunk_size": 4194304, "manifest": [' % (n, n * 4096))
parts = [head]
for i in range(n):
    path = "photos/%04d/%02d/IMG_%08d_projet-vacances-ete.jpeg" % (i // 10000, (i // 100) % 100, i)
    path = path[:60].ljust(60, "x")
    parts.append('%s{"path": "%s", "size": %d, "mtime": %d}' % (", " if i else "", path, 4096 + i % 9000, 1700000000 + i))
parts.append("]}")
body = "".join(parts).encode()
with open(out, "wb") as f:
    f.write(b"ORXBK2S1" + struct.pack(">HI", 2, len(body)) + body)
PY
    fi
    bytes=$(stat -c %s "$c")
    for mode in "" "--long" "--json"; do
        # best of three runs, warm cache
        best=""
        for _ in 1 2 3; do
            r=$(/usr/bin/time -f "%e %M" "$CLI" list $mode "$c" 2>&1 >/dev/null | tail -1)
            if [ -z "$best" ] || awk -v a="${r% *}" -v b="${best% *}" 'BEGIN{exit !(a<b)}'; then best=$r; fi
        done
        printf 'entries=%s header=%d MiB mode=%-6s time=%ss peak=%d MiB\n' "$n" \
            $((bytes >> 20)) "${mode:-plain}" "${best% *}" $(( ${best#* } >> 10 ))
    done
done
