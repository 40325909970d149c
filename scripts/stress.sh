#!/usr/bin/env bash
# The long form of the concurrent stress workload (tamsel-node/testing/stress.js):
# every mix in its own process, at once, each bounded in time.
#
#   TAMSEL_STRESS_SEEDS=1-30 TAMSEL_STRESS_CALLS=3000 bash scripts/stress.sh [mix ...]
#
# Knobs (environment): TAMSEL_STRESS_SEEDS (default 1-30), TAMSEL_STRESS_CALLS
# (3000), TAMSEL_STRESS_CALLERS (16 per client), TAMSEL_STRESS_DEADLINE_MS
# (30000 per call), TAMSEL_STRESS_BUDGET_S (per mix, default 1200),
# TAMSEL_STRESS_VERBOSE (default 1 here: the log names each seed that passed,
# so a process that dies names the seed it died in), and the workload's
# knobs listed in stress.js.
# BUILD (default build/release) names the tree whose addon runs.
#
# TSAN=1 runs the addon under ThreadSanitizer: it builds the TSan tree of the
# addon (build/tsan-addon; with BUILD set, that tree is used as it is), starts
# each Node.js with the tree's TSan runtime preloaded (tsan-preload.txt in the
# tree, see cmake/Sanitizers.cmake), and fails a mix whose
# processes (Node and the local file server it starts) printed any TSan
# report; each process's reports are kept in the mix's log folder. Node's own
# code is not instrumented: scripts/tsan-node.supp silences what TSan sees in
# it. TSAN_SLOWDOWN (default 10) scales the default per-call deadline and
# per-mix budget; TSAN_OPTIONS given by the caller are added after ours (and
# win), e.g. TSAN_OPTIONS=halt_on_error=1 to stop at the first report.
set -euo pipefail
cd "$(dirname "$0")/.."
tsan=${TSAN:-}
if [ -n "$tsan" ]; then
  if [ -z "${BUILD:-}" ]; then
    build=build/tsan-addon
    (source scripts/env.sh && JOBS=${JOBS:-3} configure_and_build tsan-addon -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTAMSEL_SANITIZE=thread -DTAMSEL_TSAN_ADDON=ON -DTAMSEL_BUILD_BENCH=OFF -- \
      tamsel_node tamsel_node_testing tamsel_local_file_server tamsel_tsan_preload)
  else
    build=$BUILD
  fi
  if [ ! -f "$build/tsan-preload.txt" ]; then
    echo "stress.sh: $build is no TSan tree of the addon (configure it with -DTAMSEL_SANITIZE=thread -DTAMSEL_TSAN_ADDON=ON)" >&2
    exit 2
  fi
  tsan_preload=$(cat "$build/tsan-preload.txt")
  slowdown=${TSAN_SLOWDOWN:-10}
  export TAMSEL_STRESS_DEADLINE_MS=${TAMSEL_STRESS_DEADLINE_MS:-$((30000 * slowdown))}
  budget=${TAMSEL_STRESS_BUDGET_S:-$((1200 * slowdown))}
else
  build=${BUILD:-build/release}
  budget=${TAMSEL_STRESS_BUDGET_S:-1200}
fi
export TAMSEL_NODE_ADDON=${TAMSEL_NODE_ADDON:-$PWD/$build/tamsel-node/tamsel_node.node}
export TAMSEL_STRESS_SEEDS=${TAMSEL_STRESS_SEEDS:-1-30}
export TAMSEL_STRESS_CALLS=${TAMSEL_STRESS_CALLS:-3000}
export TAMSEL_STRESS_BUDGET_S=$budget
export TAMSEL_STRESS_VERBOSE=${TAMSEL_STRESS_VERBOSE:-1}
mixes=("$@")
[ ${#mixes[@]} -gt 0 ] || mixes=(held churn outside both forced)
logs=$(mktemp -d)
pids=()
for mix in "${mixes[@]}"; do
  run=(node tamsel-node/testing/stress.js)
  if [ -n "$tsan" ]; then
    # Reports go to $logs/$mix.tsan.<pid>, one file per process.
    run=(env LD_PRELOAD="$tsan_preload"
      TSAN_OPTIONS="log_path=$logs/$mix.tsan:second_deadlock_stack=1:history_size=4:suppressions=$PWD/scripts/tsan-node.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
      "${run[@]}")
  fi
  TAMSEL_STRESS_MIXES=$mix timeout --kill-after=30 $((budget + 120)) \
    "${run[@]}" >"$logs/$mix.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!mixes[@]}"; do
  mix=${mixes[$i]}
  code=0
  wait "${pids[$i]}" || code=$?
  [ "$code" -eq 0 ] || status=1
  echo "=== $mix ($logs/$mix.log)"
  if [ "$code" -gt 128 ]; then
    # Seeds run in order: it died in the one after the last that ended.
    last=$(grep -oE '^(ok|FAIL) mix [a-z]+,? seed [0-9]+' "$logs/$mix.log" | tail -n 1 | grep -oE '[0-9]+$' || true)
    echo "the process died by signal $((code - 128)) in the seed after ${last:-none} (seeds $TAMSEL_STRESS_SEEDS)"
  fi
  # Each failure with its first lines (what failed, and for a refused commit
  # the changes it may have carried); the calls around it are in the log.
  awk '/^(mix |time budget)/ { print; shown = 0; found = 1; next }
    /^FAIL / { print; shown = 12; found = 1; next }
    /^calls overlapping/ { shown = 0 }
    shown > 0 { print; shown-- }
    END { exit !found }' "$logs/$mix.log" || tail -n "$([ "$code" -gt 128 ] && echo 2 || echo 20)" "$logs/$mix.log"
  if [ -n "$tsan" ]; then
    reports=$(cat "$logs/$mix".tsan.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
    echo "TSan reports: $reports"
    if [ "$reports" -gt 0 ]; then
      status=1
      # Each report by its kind and, for each access (or lock) it names, the
      # first frame outside the runtime, the C++ library and the project's
      # lock plumbing (function and file:line); reports alike counted together.
      cat "$logs/$mix".tsan.* | awk '
        /^WARNING: ThreadSanitizer: / {
          kind = $0; sub(/^WARNING: ThreadSanitizer: /, "", kind); sub(/ \(pid=.*/, "", kind); frames = ""; want = 0
        }
        /^  (Previous )?(atomic )?([Rr]ead|[Ww]rite) of size|^  Mutex .* acquired here/ { want = 1 }
        want && /^    #[0-9]+ / &&
            !/libclang_rt\.tsan|\/c\+\+\/[0-9]+\/|__glibcxx_|common\/sync\/|cache\/engine\/|client\/locker\// {
          frame = $0; sub(/^ *#[0-9]+ /, "", frame)
          where = ""
          if (match(frame, / \/[^ ]*:[0-9]+/)) {
            where = substr(frame, RSTART + 1, RLENGTH - 1); sub(/.*\//, "", where); where = " " where
          }
          sub(/ (\/|<null>|\().*/, "", frame)
          frames = frames " | " frame where; want = 0
        }
        /^SUMMARY: ThreadSanitizer/ { print kind frames }' | sort | uniq -c | sort -rn
      ls "$logs/$mix".tsan.*
    fi
  fi
done
exit $status
