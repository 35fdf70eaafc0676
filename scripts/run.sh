#!/usr/bin/env bash
# Set-up, build, and launch VELDRAN.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -x build/app/veldran ]; then
    exec build/app/veldran "$@"
fi
# No window yet on this build: show the command-line tool.
exec build/cli/veldran-cli "${@:---help}"
