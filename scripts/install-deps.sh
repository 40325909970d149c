#!/usr/bin/env bash
# Installs what the build and tests need, and nothing that is already there.
# Safe to run again: each step checks first.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  g++ cmake ninja-build pkg-config ccache openssl ca-certificates
  libasio-dev libssl-dev libprotobuf-dev protobuf-compiler libisal-dev
  nlohmann-json3-dev libspdlog-dev libexpected-dev
  libtinyxml2-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js comes with the machine image; never pull Debian's npm or node-gyp
# (they conflict with it). Only ask apt for node when there is none at all.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -gt 0 ]; then
  echo "install-deps: installing ${filtered[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${filtered[@]}"
else
  echo "install-deps: all Debian packages present"
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: npm is missing; it ships with the machine's Node.js" >&2
  exit 1
fi

# The addon's build headers, pinned by the lock file.
cd "$here"
if [ ! -d node_modules/node-addon-api ] || [ ! -d node_modules/node-api-headers ] \
   || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
