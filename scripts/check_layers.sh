#!/usr/bin/env bash
# Checks that engine includes run one way, from the top layer down:
#
#   platform < crypto < format < stream < archive < operations
#
# A file may include headers of its own layer and of the layers below it.
# legacy/ may include every layer except the operations facade
# (operations/backup_core.hpp, operations/api.hpp). src/backup_manager/ may
# include platform/ only. Every finding is printed; the exit status is 1 when a
# finding is not in the allow-list below.
#
#   scripts/check_layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

LAYERS=(platform crypto format stream archive operations)
FACADE_HEADERS=(operations/backup_core.hpp operations/api.hpp)

# Known upward includes, as "including/file -> included/header", each waiting for a
# change of code (moving a declaration down or handing a value in) rather than of
# layout. Do not add to this list: fix the include instead.
ALLOWED=(
    # Key, IV and tag lengths live with the format constants.
    "src/backup_core/crypto/crypto.hpp -> format/constants.hpp"
    # The manifest's entries reuse a tar writer type; manifest and header helpers still
    # use declarations of the facade header.
    "src/backup_core/format/manifest.hpp -> archive/tar_writer.hpp"
    "src/backup_core/format/manifest.cpp -> operations/backup_core.hpp"
    # Reading a header back uses declarations of the facade header.
    "src/backup_core/format/stream_params.cpp -> operations/backup_core.hpp"
    # Frame I/O checks cancellation through the operation scope.
    "src/backup_core/stream/chunk_stream.cpp -> operations/operation_scope.hpp"
    "src/backup_core/stream/frame_peek.cpp -> operations/operation_scope.hpp"
    # The legacy paths are still members of the facade.
    "src/backup_core/legacy/legacy_create.cpp -> operations/backup_core.hpp"
    "src/backup_core/legacy/legacy_diagnostics.cpp -> operations/backup_core.hpp"
    "src/backup_core/legacy/legacy_verify.cpp -> operations/backup_core.hpp"
)

rank_of() {
    local i
    for i in "${!LAYERS[@]}"; do
        if [ "${LAYERS[$i]}" = "$1" ]; then
            echo "$i"
            return
        fi
    done
    echo -1
}

is_allowed() {
    local entry
    for entry in "${ALLOWED[@]}"; do
        [ "$entry" = "$1" ] && return 0
    done
    return 1
}

findings=0
failures=0
report() {  # file header reason
    local key="$1 -> $2"
    findings=$((findings + 1))
    if is_allowed "$key"; then
        echo "allowed: $key ($3)"
    else
        echo "upward include: $key ($3)"
        failures=$((failures + 1))
    fi
}

while IFS= read -r file; do
    if [[ $file == src/backup_manager/* ]]; then
        own=backup_manager
    else
        own=${file#src/backup_core/}
        own=${own%%/*}
    fi
    while IFS= read -r header; do
        layer=${header%%/*}
        if [ "$own" = backup_manager ]; then
            [ "$layer" = platform ] || report "$file" "$header" "the history store uses platform only"
            continue
        fi
        if [ "$own" = legacy ]; then
            for facade in "${FACADE_HEADERS[@]}"; do
                [ "$header" = "$facade" ] && report "$file" "$header" "legacy uses the facade"
            done
            continue
        fi
        if [ "$layer" = legacy ]; then
            report "$file" "$header" "$own uses legacy"
            continue
        fi
        own_rank=$(rank_of "$own")
        rank=$(rank_of "$layer")
        if [ "$own_rank" -lt 0 ] || [ "$rank" -lt 0 ]; then
            report "$file" "$header" "outside the known layers"
        elif [ "$rank" -gt "$own_rank" ]; then
            report "$file" "$header" "$own uses $layer"
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"backup_core\/\([^"]*\)".*/\1/p' "$file")
done < <(find src/backup_core src/backup_manager -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)

echo "check_layers: $findings finding(s), $failures not allowed"
[ "$failures" -eq 0 ]
