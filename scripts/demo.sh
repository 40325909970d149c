#!/usr/bin/env bash
# The main job: install what is missing, build, and run the demo program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/install-deps.sh"
bash "$here/build.sh" tamsel_node tamsel_local_file_server
cd "$here/.."
node demo/main.js
