#!/usr/bin/env bash
# The long form of the concurrent stress workload (tamsel-node/testing/stress.js):
# every mix in its own process, at once, each bounded in time.
#
#   TAMSEL_STRESS_SEEDS=1-30 TAMSEL_STRESS_CALLS=3000 bash scripts/stress.sh [mix ...]
#
# Knobs (environment): TAMSEL_STRESS_SEEDS (default 1-30), TAMSEL_STRESS_CALLS
# (3000), TAMSEL_STRESS_CALLERS (16 per client), TAMSEL_STRESS_DEADLINE_MS
# (30000 per call), TAMSEL_STRESS_BUDGET_S (per mix, default 1200),
# TAMSEL_STRESS_VERBOSE=1, and the workload's knobs listed in stress.js.
# BUILD (default build/release) names the tree whose addon runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/release}
export TAMSEL_NODE_ADDON=${TAMSEL_NODE_ADDON:-$PWD/$build/tamsel-node/tamsel_node.node}
export TAMSEL_STRESS_SEEDS=${TAMSEL_STRESS_SEEDS:-1-30}
export TAMSEL_STRESS_CALLS=${TAMSEL_STRESS_CALLS:-3000}
budget=${TAMSEL_STRESS_BUDGET_S:-1200}
export TAMSEL_STRESS_BUDGET_S=$budget
mixes=("$@")
[ ${#mixes[@]} -gt 0 ] || mixes=(held churn outside both forced)
logs=$(mktemp -d)
pids=()
for mix in "${mixes[@]}"; do
  TAMSEL_STRESS_MIXES=$mix timeout --kill-after=30 $((budget + 120)) \
    node tamsel-node/testing/stress.js >"$logs/$mix.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!mixes[@]}"; do
  wait "${pids[$i]}" || status=1
  echo "=== ${mixes[$i]} ($logs/${mixes[$i]}.log)"
  grep -E '^(mix |time budget|FAIL )' "$logs/${mixes[$i]}.log" || tail -n 20 "$logs/${mixes[$i]}.log"
done
exit $status
