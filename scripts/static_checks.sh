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

echo "== clang-tidy (${#SOURCES[@]} fichiers)"
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
# One process per file, JOBS at a time; every warning counts as a finding.
if ! printf '%s\n' "${SOURCES[@]}" |
    xargs -P "$JOBS" -n 1 "$CLANG_TIDY" -p "$BUILD_DIR" --quiet --warnings-as-errors='*' >"$LOG" 2>&1; then
    grep -E 'warning:|error:' -A3 "$LOG" >&2 || cat "$LOG" >&2
    echo "static_checks: clang-tidy a signalé des problèmes" >&2
    status=1
fi

echo "== cppcheck"
if ! cppcheck --quiet --std=c++20 --language=c++ -I include -I src \
    --enable=warning,performance,portability --inline-suppr \
    --suppressions-list=.cppcheck-suppressions --error-exitcode=1 \
    --template='{file}:{line}: {severity} ({id}): {message}' -j "$JOBS" src; then
    echo "static_checks: cppcheck a signalé des problèmes" >&2
    status=1
fi
if [ ${#APP_SOURCES[@]} -gt 0 ]; then
    echo "== clazy (${#APP_SOURCES[@]} fichiers)"
    command -v "$CLAZY" >/dev/null || { echo "static_checks: $CLAZY introuvable" >&2; exit 1; }
    # Qt's headers are system headers: only our own sources are reported.
    if ! printf '%s\n' "${APP_SOURCES[@]}" |
        xargs -P "$JOBS" -n 1 "$CLAZY" -p "$BUILD_DIR" --checks=level0,level1,no-qstring-ref \
            --ignore-dirs='(moc_|autogen|/usr/)' >"$LOG" 2>&1 ||
        grep -qE 'warning:|error:' "$LOG"; then
        grep -E 'warning:|error:' -A3 "$LOG" >&2 || cat "$LOG" >&2
        echo "static_checks: clazy a signalé des problèmes" >&2
        status=1
    fi
fi
exit "$status"
