#!/usr/bin/env bash
# Static checks: clang-tidy with the repository's .clang-tidy over the engine
# (src/) and the tool (cli/); cppcheck with .cppcheck-suppressions over the
# engine; with --window, clang-tidy and clazy (Qt's own checks, levels 0 and 1)
# over the window (app/) too. Fails on any finding.
#
#   scripts/static_checks.sh [--window] [BUILD_DIR]
#
# BUILD_DIR must hold a compile_commands.json (any configuration of this
# repository writes one); default: build-static, configured here when missing.
# Needs clang-tidy, cppcheck and, with --window, clazy-standalone; installs
# nothing. --window needs a BUILD_DIR configured with the window.
set -euo pipefail
cd "$(dirname "$0")/.."

WINDOW=0
if [ "${1:-}" = --window ]; then
    WINDOW=1
    shift
fi
BUILD_DIR=${1:-build-static}
JOBS=${JOBS:-2}
CLANG_TIDY=${CLANG_TIDY:-clang-tidy}
for tool in "$CLANG_TIDY" cppcheck; do
    command -v "$tool" >/dev/null || { echo "static_checks: $tool introuvable" >&2; exit 1; }
done
CLAZY=${CLAZY:-clazy-standalone}
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
    cmake -S . -B "$BUILD_DIR" -DVDR_BUILD_APP=OFF -DVDR_BUILD_BENCH=OFF -DVDR_BUILD_TESTS=OFF >/dev/null
fi

status=0
mapfile -t SOURCES < <(find src cli -name '*.cpp' | sort)
APP_SOURCES=()
if [ "$WINDOW" = 1 ]; then
    mapfile -t APP_SOURCES < <(find app -name '*.cpp' | sort)
    SOURCES+=("${APP_SOURCES[@]}")
fi

# Sources found clean before, with the same text, headers, command and checker,
# are not checked again (scripts/lint_cache.py; cache outside the clone).
# VDR_LINT_CACHE=off checks everything.
CACHE=(python3 scripts/lint_cache.py)
[ "${VDR_LINT_CACHE:-}" = off ] && CACHE=()
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# Prints the sources still to check for the checker named $1 (a key of its
# version and options), among the following arguments.
pending() {
    local id=$1
    shift
    if [ ${#CACHE[@]} -gt 0 ]; then
        "${CACHE[@]}" pending "$BUILD_DIR" "$id" "$@"
    else
        printf '%s\n' "$@"
    fi
}
# Runs the checker given as arguments over every source read on stdin, JOBS at a
# time, one process per file. Each file's output goes to its own log; a file is
# clean when the checker exits 0 and prints no warning or error. Fills
# $WORK/clean with the clean files and $WORK/findings with the others' output.
run_checker() {
    : >"$WORK/clean"
    : >"$WORK/findings"
    # shellcheck disable=SC2016
    xargs -r -P "$JOBS" -n 1 sh -c '
        work=$1; shift
        file=$(eval "echo \${$#}")
        log=$(mktemp "$work/log.XXXXXX")
        if "$@" >"$log" 2>&1 && ! grep -qE "warning:|error:" "$log"; then
            echo "$file" >>"$work/clean"
        else
            { echo "-- $file"; cat "$log"; } >>"$work/findings"
        fi
        rm -f "$log"' sh "$WORK" "$@"
    [ ! -s "$WORK/findings" ]
}
# Records the clean files of the last run for the checker named $1.
remember() {
    [ ${#CACHE[@]} -gt 0 ] && [ -s "$WORK/clean" ] || return 0
    mapfile -t clean <"$WORK/clean"
    "${CACHE[@]}" record "$BUILD_DIR" "$1" "${clean[@]}"
}
report() {
    grep -E 'warning:|error:' -A3 "$WORK/findings" >&2 || cat "$WORK/findings" >&2
}

TIDY_ID="$("$CLANG_TIDY" --version | tr '\n' ' ') $(cat .clang-tidy app/.clang-tidy cli/.clang-tidy | sha256sum)"
mapfile -t TODO < <(pending "$TIDY_ID" "${SOURCES[@]}")
echo "== clang-tidy (${#TODO[@]} fichiers sur ${#SOURCES[@]}, les autres inchangés depuis un passage sans remarque)"
# Every warning counts as a finding.
if ! printf '%s\n' "${TODO[@]}" | sed '/^$/d' |
    run_checker "$CLANG_TIDY" -p "$BUILD_DIR" --quiet --warnings-as-errors='*'; then
    report
    echo "static_checks: clang-tidy a signalé des problèmes" >&2
    status=1
fi
remember "$TIDY_ID"

echo "== cppcheck"
if ! cppcheck --quiet --std=c++20 --language=c++ -I include -I src \
    --enable=warning,performance,portability --inline-suppr \
    --suppressions-list=.cppcheck-suppressions --error-exitcode=1 \
    --template='{file}:{line}: {severity} ({id}): {message}' -j "$JOBS" src; then
    echo "static_checks: cppcheck a signalé des problèmes" >&2
    status=1
fi
if [ ${#APP_SOURCES[@]} -gt 0 ]; then
    command -v "$CLAZY" >/dev/null || { echo "static_checks: $CLAZY introuvable" >&2; exit 1; }
    CLAZY_ARGS=(--checks=level0,level1,no-qstring-ref --ignore-dirs='(moc_|autogen|/usr/)')
    CLAZY_ID="$("$CLAZY" --version | tr '\n' ' ') ${CLAZY_ARGS[*]}"
    mapfile -t TODO < <(pending "$CLAZY_ID" "${APP_SOURCES[@]}")
    echo "== clazy (${#TODO[@]} fichiers sur ${#APP_SOURCES[@]})"
    # Qt's headers are system headers: only our own sources are reported.
    if ! printf '%s\n' "${TODO[@]}" | sed '/^$/d' |
        run_checker "$CLAZY" -p "$BUILD_DIR" "${CLAZY_ARGS[@]}"; then
        report
        echo "static_checks: clazy a signalé des problèmes" >&2
        status=1
    fi
    remember "$CLAZY_ID"
fi
exit "$status"
