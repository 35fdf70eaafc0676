#!/usr/bin/env bash
# Builds the Debian package from a configured build folder, installs it with apt,
# and checks the installed programs: `veldran-cli selftest` passes, the window
# starts under Xvfb and finds its icons, the desktop entry and the AppStream
# metainfo validate, the man page and completions are where the system looks.
#
#   scripts/package_test.sh [BUILD_DIR]      (default: build; needs root or sudo)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
need=()
command -v desktop-file-validate >/dev/null || need+=(desktop-file-utils)
command -v appstreamcli >/dev/null || need+=(appstream)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
command -v xvfb-run >/dev/null || need+=(xvfb xauth)
if [ "${#need[@]}" -gt 0 ]; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

echo "-- desktop entry and metainfo (sources)"
desktop-file-validate packaging/veldran.desktop
appstreamcli validate --no-net packaging/io.veldran.veldran.metainfo.xml

echo "-- package"
cmake --build "$build" -j 2
rm -f "$build"/veldran_*.deb
(cd "$build" && cpack -G DEB)
deb="$(ls "$build"/veldran_*.deb)"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb" | awk '{print $6}'

echo "-- install"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "./$deb"
trap 'DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq veldran >/dev/null || true' EXIT

for f in /usr/bin/veldran /usr/bin/veldran-cli \
         /usr/share/applications/veldran.desktop \
         /usr/share/metainfo/io.veldran.veldran.metainfo.xml \
         /usr/share/icons/hicolor/scalable/apps/veldran.svg \
         /usr/share/icons/hicolor/48x48/apps/veldran.png \
         /usr/share/icons/hicolor/256x256/apps/veldran.png \
         /usr/share/veldran/assets/icons/shield-lock.svg \
         /usr/share/veldran/resources/branding/veldran_shield.png \
         /usr/share/bash-completion/completions/veldran-cli \
         /usr/share/zsh/site-functions/_veldran-cli; do
    if [ ! -e "$f" ]; then
        echo "missing after install: $f" >&2
        exit 1
    fi
done
ls /usr/share/man/man1/veldran-cli.1* >/dev/null || { echo "missing after install: man page" >&2; exit 1; }
desktop-file-validate /usr/share/applications/veldran.desktop
appstreamcli validate --no-net /usr/share/metainfo/io.veldran.veldran.metainfo.xml

echo "-- installed programs"
work="$(mktemp -d)"
trap 'rm -rf "$work"; DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq veldran >/dev/null || true' EXIT
(cd "$work" && /usr/bin/veldran-cli selftest)
# The window as the menu starts it: in its data folder, on a real X server.
(cd "$work" && HOME="$work" XDG_DATA_HOME="$work/data" \
    xvfb-run -a /usr/bin/veldran --in-data-folder --self-check)
[ -d "$work/data/veldran" ] || { echo "the window did not create its data folder" >&2; exit 1; }
echo "package test passed: $(basename "$deb")"
