#!/usr/bin/env bash
# Starts the window under a virtual X server on a chosen page and writes a screenshot.
#   scripts/screenshot.sh [PAGE] OUT.png
# PAGE: 0 backup, 1 restore, 2 journal, 3 settings, 4 history (default 0).
# SIZE=WIDTHxHEIGHT sets the screen, and so the window (default 1178x800).
# VDR_BIN overrides the program (default build/app/veldran, built when missing).
# SCENE=history|verifying|cancelled|contents|warnings|failed|restored|plans|planform starts the window in a prepared state instead
# (program build/app/veldran_scenes; PAGE is then ignored).
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 [PAGE] OUT.png" >&2
    exit 2
fi
page=0
if [ $# -eq 2 ]; then page="$1"; shift; fi
out="$(realpath -m "$1")"
size="${SIZE:-1178x800}"
root="$(cd "$(dirname "$0")/.." && pwd)"
scene="${SCENE:-}"
target=veldran
[ -n "$scene" ] && target=veldran_scenes
bin="${VDR_BIN:-$root/build/app/$target}"

need_packages=()
command -v Xvfb >/dev/null || need_packages+=(xvfb)
command -v xwininfo >/dev/null || need_packages+=(x11-utils)
command -v import >/dev/null || need_packages+=(imagemagick)
if [ ${#need_packages[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${need_packages[@]}"
fi
if [ ! -x "$bin" ]; then
    cmake --build "$root/build" --target "$target" -j2
fi

data="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$data"
}
trap cleanup EXIT

# The X server picks a free display itself and writes its number, so that several
# screenshots taken at once never share a server.
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$data/display" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 100); do
    display="$(tr -dc '0-9' <"$data/display")"
    [ -n "$display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
display=":$display"
export DISPLAY="$display"

# The window starts in a scratch folder so that no history file lands elsewhere.
(cd "$data" && VDR_START_PAGE="$page" VDR_SCENE="$scene" QT_QPA_PLATFORM=xcb \
    exec "$bin" -geometry "${size}+0+0") >/dev/null 2>&1 &
app_pid=$!

window=""
for _ in $(seq 150); do
    window="$(xwininfo -root -tree 2>/dev/null | awk '/"VELDRAN — /{print $1; exit}')"
    [ -n "$window" ] && break
    kill -0 "$app_pid" 2>/dev/null || { echo "the window did not start" >&2; exit 1; }
    sleep 0.1
done
[ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
# Let the first paints and the journal timer settle (a scene prepares containers first).
settle=1.5
[ -n "$scene" ] && settle=6
sleep "$settle"
import -window root "$out"
echo "$out"
