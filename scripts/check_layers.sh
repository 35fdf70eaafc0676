#!/usr/bin/env bash
# Checks that engine includes run one way, from the top layer down:
#
#   platform < crypto < format < stream < archive < legacy < operations
#
# A file may include headers of its own layer and of the layers below it.
# src/backup_manager/ may include platform/ only.
#
# Checks too that the front ends (cli/, app/, src/plans/, integrations/) include
# nothing of the engine or of the history store but the public headers of
# include/veldran/, and that those include no other header of the engine.
# Benchmarks, fuzz targets and tests may use the internals. (The build enforces
# the same rules: see the include roots in CMakeLists.txt.)
#
# The window's own folders run one way too, from the top down:
#
#   model < theme < widgets < views (and plans/, a page) < workflows < shell
#
# (app/main.cpp and app/tools/ stand above them all.)
#
# Every finding is printed; the exit status is 1 when there is any.
#
#   scripts/check_layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

LAYERS=(platform crypto format stream archive legacy operations)

# The front ends' public surface: every header of include/veldran/.
mapfile -t PUBLIC_HEADERS < <(cd include && find veldran -name '*.hpp' | sort)
FRONT_ENDS=(cli app src/plans integrations)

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

findings=0
report() {  # file header reason
    echo "upward include: $1 -> $2 ($3)"
    findings=$((findings + 1))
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
        own_rank=$(rank_of "$own")
        rank=$(rank_of "$layer")
        if [ "$own_rank" -lt 0 ] || [ "$rank" -lt 0 ]; then
            report "$file" "$header" "outside the known layers"
        elif [ "$rank" -gt "$own_rank" ]; then
            report "$file" "$header" "$own uses $layer"
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"backup_core\/\([^"]*\)".*/\1/p' "$file")
done < <(find src/backup_core src/backup_manager -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)

is_public() {
    local h
    for h in "${PUBLIC_HEADERS[@]}"; do
        [ "$h" = "$1" ] && return 0
    done
    return 1
}

while IFS= read -r file; do
    while IFS= read -r header; do
        echo "internal include: $file -> $header (public headers include public headers only)"
        findings=$((findings + 1))
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\(\(backup_core\|backup_manager\)\/[^">]*\)[">].*/\1/p' "$file")
done < <(find include -type f -name '*.hpp' | sort)

while IFS= read -r file; do
    while IFS= read -r header; do
        is_public "$header" || {
            echo "internal include: $file -> $header (front ends include the public headers only)"
            findings=$((findings + 1))
        }
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]\(\(src\/\|include\/\)\?\(backup_core\|backup_manager\|veldran\)\/[^">]*\)[">].*/\1/p' "$file")
done < <(find "${FRONT_ENDS[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

APP_LAYERS=(model theme widgets views workflows shell)
app_rank_of() {
    local i
    [ "$1" = plans ] && { app_rank_of views; return; }
    for i in "${!APP_LAYERS[@]}"; do
        if [ "${APP_LAYERS[$i]}" = "$1" ]; then
            echo "$i"
            return
        fi
    done
    echo -1
}
while IFS= read -r file; do
    own=${file#app/}
    own=${own%%/*}
    own_rank=$(app_rank_of "$own")
    [ "$own_rank" -lt 0 ] && continue  # main.cpp, tools/
    while IFS= read -r layer; do
        rank=$(app_rank_of "$layer")
        if [ "$rank" -gt "$own_rank" ]; then
            echo "upward include: $file -> $layer/ (window: $own uses $layer)"
            findings=$((findings + 1))
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(model\|theme\|widgets\|views\|plans\|workflows\|shell\)\/.*/\1/p' "$file")
done < <(find app -mindepth 2 -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)

echo "check_layers: $findings finding(s)"
[ "$findings" -eq 0 ]
