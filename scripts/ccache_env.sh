# Sourced by the build scripts: every CMake build folder configured afterwards
# compiles through ccache when it is installed. The cache lives outside the clone
# (ccache's own default, ~/.cache/ccache, or what CCACHE_DIR / ccache.conf say);
# paths are hashed relative to the clone, so two clones, or two build folders of
# one clone, share their objects.
if command -v ccache >/dev/null 2>&1; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
    CCACHE_BASEDIR="$(pwd -P)"
    export CCACHE_BASEDIR
    export CCACHE_NOHASHDIR=1
    export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
fi
