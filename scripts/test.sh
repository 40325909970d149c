#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ tests, the
# JavaScript tests, the tests again under ASan+UBSan, the concurrency tests
# under TSan, and the fuzz targets over their corpora.
#   SKIP_SANITIZERS=1  only the plain tree (quick local runs)
#   TAMSEL_CPU_LOG=FILE  build without ccache and sum each stage's compile and
#                        link CPU time (per step in FILE; see scripts/env.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/env.sh"
T0=$(date +%s)

# list_tests BINARY FILTER: the binary's tests that match, one
# `Suite.Test` a line, sorted.
list_tests() {
  "$1" --gtest_list_tests --gtest_filter="$2" |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | sort
}

# run_sharded BINARY ARGS...: runs a test binary as $JOBS shards at once (the
# tests already run side by side under ctest), each shard's output shown
# after it ends; fails if any shard fails.
run_sharded() {
  local dir i rc=0 pids=()
  dir=$(mktemp -d)
  for ((i = 0; i < JOBS; i++)); do
    GTEST_TOTAL_SHARDS=$JOBS GTEST_SHARD_INDEX=$i "$@" > "$dir/$i.txt" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < JOBS; i++)); do
    wait "${pids[$i]}" || rc=1
    cat "$dir/$i.txt"
  done
  rm -rf "$dir"
  return $rc
}

stage_start "install dependencies"
bash "$here/install-deps.sh"
stage_end

# The release tree without the C++ benchmarks, which no test runs
# (`bash scripts/build.sh` builds them).
stage_start "release build"
configure_and_build release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSEL_WERROR=ON -DTAMSEL_BUILD_BENCH=OFF --
stage_end

stage_start "C++ tests"
logs=$(mktemp -d)
ctest --test-dir "$ROOT/build/release" -j "$JOBS" --output-on-failure --no-tests=error | tee "$logs/ctest.txt"
stage_end

stage_start "JavaScript tests"
# The tests load the shipped addon and, for their hooks, the testing build
# beside it (built by the release build above, never installed).
(cd "$ROOT" && TAMSEL_NODE_ADDON="$ROOT/build/release/tamsel-node/tamsel_node.node" \
  TAMSEL_NODE_TESTING_ADDON="$ROOT/build/release/tamsel-node/tamsel_node_testing.node" \
  node --test --test-reporter=spec tamsel-node/test/) | tee "$logs/node.txt"
stage_end

if [ -z "${SKIP_SANITIZERS:-}" ]; then
  test_targets=(kelvane_common_tests)
  if find "$ROOT/client" -name '*_test.cc' | grep -q .; then test_targets+=(tamsel_client_tests); fi

  # One tree for ASan+UBSan: the tests and, built with libFuzzer's hooks in
  # the same tree, the fuzz targets; nothing else of the tree runs here.
  stage_start "ASan+UBSan build and tests"
  configure_tree asan -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_SANITIZE=address -DTAMSEL_BUILD_BENCH=OFF -DTAMSEL_BUILD_ADDON=OFF
  fuzzers=($(cut -d ' ' -f 1 "$ROOT/build/asan/fuzzers.txt"))
  ninja -C "$ROOT/build/asan" -j "$JOBS" "${test_targets[@]}" "${fuzzers[@]}"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp"
  for t in "${test_targets[@]}"; do
    bin=$(find "$ROOT/build/asan" -name "$t" -type f -perm -u+x | head -n 1)
    run_sharded "$bin" --gtest_brief=1
  done
  stage_end

  stage_start "fuzz targets over their corpora"
  while read -r fuzzer corpus; do
    [ -n "$fuzzer" ] || continue
    bin=$(find "$ROOT/build/asan" -name "$fuzzer" -type f -perm -u+x | head -n 1)
    work=$(mktemp -d)
    # Replay the committed corpus, then a short run from it with a fixed
    # seed and count, so that CI stays deterministic.
    "$bin" -runs=0 "$corpus" 2>&1 | tail -n 1
    "$bin" -seed=1 -runs="${FUZZ_RUNS:-5000}" -max_total_time=120 -rss_limit_mb=2048 "$work" "$corpus" 2>&1 | tail -n 1
    rm -rf "$work"
  done < "$ROOT/build/asan/fuzzers.txt"
  stage_end

  # Tests whose suite name contains "Concurrency" exercise threads. The TSan
  # tree builds, for each test binary, one of only the test files that hold
  # such suites (`*_concurrency_tests`, see cmake/Library.cmake).
  stage_start "TSan build and concurrency tests"
  concurrency_filter='*Concurrency*.*'
  concurrency_targets=("${test_targets[@]/%_tests/_concurrency_tests}")
  configure_and_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSEL_SANITIZE=thread -DTAMSEL_BUILD_BENCH=OFF -DTAMSEL_BUILD_ADDON=OFF -- "${concurrency_targets[@]}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  for t in "${test_targets[@]}"; do
    full=$(find "$ROOT/build/release" -name "$t" -type f -perm -u+x | head -n 1)
    bin=$(find "$ROOT/build/tsan" -name "${t%_tests}_concurrency_tests" -type f -perm -u+x | head -n 1)
    # The selection must miss no concurrency test of the full binary.
    if ! diff <(list_tests "$full" "$concurrency_filter") <(list_tests "$bin" "$concurrency_filter"); then
      echo "test.sh: $(basename "$bin") lacks the concurrency tests above (< only in $t)" >&2
      exit 1
    fi
    "$bin" --gtest_brief=1 --gtest_filter="$concurrency_filter"
  done
  stage_end
fi

cxx=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$logs/ctest.txt")
js=$(sed -n 's/^ℹ pass \([0-9]*\)$/\1/p' "$logs/node.txt")
rm -rf "$logs"
echo "==> all tests passed in $(( $(date +%s) - T0 ))s (C++: ${cxx:-0}, JavaScript: ${js:-0})"
echo "tests: $(( ${cxx:-0} + ${js:-0} )) passed, 0 failed"
