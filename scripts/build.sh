#!/usr/bin/env bash
# Builds the release tree: libraries, tests, benchmarks and the addon.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
configure_and_build release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSEL_BUILD_BENCH=ON ${TAMSEL_WERROR:+-DTAMSEL_WERROR=ON} -- "$@"
