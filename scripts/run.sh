#!/usr/bin/env bash
# Set-up, build, and launch VELDRAN's window.
# The window keeps its history file (backups.json) in its working directory, so it is
# started in its own data folder: $XDG_DATA_HOME/veldran (default ~/.local/share/veldran).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
root="$(pwd)"
if [ -x build/app/veldran ]; then
    data="${XDG_DATA_HOME:-$HOME/.local/share}/veldran"
    mkdir -p "$data"
    cd "$data"
    exec "$root/build/app/veldran" "$@"
fi
# Built without Qt 6: only the command-line tool is available.
exec build/cli/veldran-cli "${@:---help}"
