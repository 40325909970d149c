# Shared settings of the build scripts (sourced).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# ccache hits across checkouts in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
JOBS="${JOBS:-$(nproc)}"
# clang: g++ 12 destroys aggregate and closure temporaries of a co_await
# expression twice, which corrupts coroutine code that captures owning values.
export CC="${CC:-clang-14}"
export CXX="${CXX:-clang++-14}"

# configure_and_build TREE [cmake args...] -- [ninja targets...]
configure_and_build() {
  local tree="$1"; shift
  local cmake_args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  targets=("$@")
  configure "$tree" "${cmake_args[@]}"
  ninja -C "$ROOT/build/$tree" -j "$JOBS" "${targets[@]}"
}

# configure TREE [cmake args...]
configure() {
  local tree="$1"; shift
  # A tree keeps the compiler it was configured with; start afresh on a change.
  if [ -f "$ROOT/build/$tree/CMakeCache.txt" ] && \
     ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$(basename "$CXX")\$" "$ROOT/build/$tree/CMakeCache.txt"; then
    rm -rf "$ROOT/build/$tree"
  fi
  cmake -S "$ROOT" -B "$ROOT/build/$tree" -G Ninja "$@" >/dev/null
}

stage_start() { STAGE_NAME="$1"; STAGE_T0=$(date +%s); echo "==> $1"; }
stage_end() { echo "==> $STAGE_NAME took $(( $(date +%s) - STAGE_T0 ))s"; }
