#!/usr/bin/env bash
# Renders the brand shield (resources/branding/veldran_shield.svg) to the PNG that the
# sidebar shows, at four times its 42 x 48 display size. Run after editing the SVG.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
cmake --build "$build" --target render_svg -j2 >/dev/null
QT_QPA_PLATFORM=offscreen "$build/app/render_svg" resources/branding/veldran_shield.svg \
    resources/branding/veldran_shield.png 168 192
echo "resources/branding/veldran_shield.png written"
