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
  configure_tree "$tree" "${cmake_args[@]}"
  ninja -C "$ROOT/build/$tree" -j "$JOBS" "${targets[@]}"
}

# configure_tree TREE [cmake args...]
configure_tree() {
  local tree="$1"; shift
  # A tree keeps the compiler it was configured with; start afresh on a change.
  if [ -f "$ROOT/build/$tree/CMakeCache.txt" ] && \
     ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=.*$(basename "$CXX")\$" "$ROOT/build/$tree/CMakeCache.txt"; then
    rm -rf "$ROOT/build/$tree"
  fi
  # TAMSEL_CPU_LOG=FILE: every compile and link runs without ccache and
  # appends its CPU time to FILE; each stage prints the sum of its own.
  local launcher=(-UCCACHE_PROGRAM -UCMAKE_CXX_LINKER_LAUNCHER)
  if [ -n "${TAMSEL_CPU_LOG:-}" ]; then
    launcher=(-DCCACHE_PROGRAM="$ROOT/scripts/cpu-time-launcher.sh"
      -DCMAKE_CXX_LINKER_LAUNCHER="$ROOT/scripts/cpu-time-launcher.sh")
  fi
  cmake -S "$ROOT" -B "$ROOT/build/$tree" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

stage_start() {
  STAGE_NAME="$1"; STAGE_T0=$(date +%s); echo "==> $1"
  if [ -n "${TAMSEL_CPU_LOG:-}" ]; then touch "$TAMSEL_CPU_LOG"; STAGE_CPU_LINE=$(wc -l < "$TAMSEL_CPU_LOG"); fi
}
stage_end() {
  local cpu=""
  if [ -n "${TAMSEL_CPU_LOG:-}" ]; then
    cpu=$(tail -n +"$((STAGE_CPU_LINE + 1))" "$TAMSEL_CPU_LOG" |
      awk '{ s += $1; n++ } END { if (n) printf ", compile and link %.0fs CPU in %d steps", s, n }')
  fi
  echo "==> $STAGE_NAME took $(( $(date +%s) - STAGE_T0 ))s$cpu"
}
