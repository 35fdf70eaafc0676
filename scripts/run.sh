#!/usr/bin/env bash
# Set-up, build, and launch VELDRAN's window.
# The window keeps its history file (backups.json) in its working directory, so it is
# started in its own data folder: $XDG_DATA_HOME/veldran (default ~/.local/share/veldran).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ -x build/app/veldran ]; then
    # --in-data-folder: the program creates and enters its data folder itself, as it
    # does when the desktop entry starts it.
    exec build/app/veldran --in-data-folder "$@"
fi
# Built without Qt 6: only the command-line tool is available.
exec build/cli/veldran-cli "${@:---help}"
