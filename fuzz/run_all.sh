#!/usr/bin/env bash
# Builds the libFuzzer targets into build-fuzz (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer, LeakSanitizer) and runs each for SECONDS seconds
# on a copy of its seed corpus. Fails on the first crash, leak, timeout or
# sanitizer report. Needs clang-14 and libclang-rt-14-dev; installs nothing.
#
#   fuzz/run_all.sh 30            # every target, 30 s each
#   fuzz/run_all.sh 120 b64d      # one target
#
# Environment: BUILD_DIR (default build-fuzz), JOBS (default 2), CXX (default clang++),
# KEEP_CORPUS (a folder that receives each target's grown corpus).
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:?usage: fuzz/run_all.sh SECONDS [TARGET...]}
shift
BUILD_DIR=${BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-2}
CXX_COMPILER=${CXX:-clang++}
command -v "$CXX_COMPILER" >/dev/null || { echo "fuzz: $CXX_COMPILER introuvable (clang-14 requis)" >&2; exit 1; }

cmake -S . -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER="$CXX_COMPILER" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVDR_BUILD_FUZZ=ON -DVDR_BUILD_TESTS=OFF -DVDR_BUILD_APP=OFF -DVDR_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target fuzz_all -j "$JOBS"

if [ "$#" -gt 0 ]; then
    TARGETS=("$@")
else
    mapfile -t TARGETS < "$BUILD_DIR/fuzz_targets.txt"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vdr-fuzz-run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
ARTIFACTS="$BUILD_DIR/fuzz-artifacts"
mkdir -p "$ARTIFACTS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for t in "${TARGETS[@]}"; do
    bin="$BUILD_DIR/fuzz/fuzz_$t"
    [ -x "$bin" ] || { echo "fuzz: cible inconnue: $t" >&2; status=1; continue; }
    corpus="$WORK/corpus/$t"
    mkdir -p "$corpus" "$WORK/tmp/$t"
    if [ -d "fuzz/corpus/$t" ]; then cp -R "fuzz/corpus/$t/." "$corpus/"; fi
    dict=()
    [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
    echo "== fuzz_$t (${SECONDS_PER_TARGET}s)"
    # Each target gets its own TMPDIR, so nothing stays behind after a crash.
    if ! TMPDIR="$WORK/tmp/$t" "$bin" "$corpus" "${dict[@]}" \
        -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$t-" 2>"$WORK/$t.log"; then
        tail -n 60 "$WORK/$t.log" >&2
        echo "fuzz: fuzz_$t a échoué (reproduction: $bin $ARTIFACTS/$t-*)" >&2
        status=1
        continue
    fi
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$WORK/$t.log" || true
    if [ -n "${KEEP_CORPUS:-}" ]; then mkdir -p "$KEEP_CORPUS/$t" && cp -R "$corpus/." "$KEEP_CORPUS/$t/"; fi
done
exit "$status"
