#!/usr/bin/env bash
# Installs the system packages VELDRAN needs (only those missing), then
# configures and builds into ./build. Used by run.sh and test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(build-essential cmake pkg-config ccache libssl-dev libarchive-dev nlohmann-json3-dev
              libsimdjson-dev
              libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev qt6-svg-dev
              qtkeychain-qt6-dev gnome-keyring dbus systemd qt6-translations-l10n
              libzxcvbn-dev rclone openssh-server)

install_debian() {
    local missing=()
    for p in "${DEB_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installation des paquets manquants : ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_macos() {
    command -v brew >/dev/null || { echo "Homebrew est requis : https://brew.sh" >&2; exit 1; }
    brew list --versions ccache cmake openssl@3 libarchive nlohmann-json simdjson googletest google-benchmark qt >/dev/null 2>&1 ||
        brew install ccache cmake openssl@3 libarchive nlohmann-json simdjson googletest google-benchmark qt
    export CMAKE_PREFIX_PATH="$(brew --prefix openssl@3);$(brew --prefix libarchive);$(brew --prefix qt)${CMAKE_PREFIX_PATH:+;$CMAKE_PREFIX_PATH}"
}

case "$(uname -s)" in
    Linux) command -v dpkg-query >/dev/null && install_debian ;;
    Darwin) install_macos ;;
esac

# shellcheck source=scripts/ccache_env.sh
. scripts/ccache_env.sh

BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
JOBS=${JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" ${CMAKE_EXTRA_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
