#!/usr/bin/env bash
# Checks that every C++ source of the repository follows .clang-format (no file is
# changed). `scripts/format_check.sh --fix` rewrites them in place instead.
# Needs clang-format (installed with apt when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang-format
fi
mapfile -t FILES < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${FILES[@]}"
    echo "format: ${#FILES[@]} files formatted"
    exit 0
fi
clang-format --dry-run -Werror "${FILES[@]}"
echo "format: ${#FILES[@]} files follow .clang-format"
