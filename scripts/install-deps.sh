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

# A freshly booted machine often runs its own package updates: apt-get then
# finds the package lists' lock (or dpkg's) held. Wait for it, saying so,
# for at most APT_LOCK_WAIT seconds, then fail with a clear error.
lock_wait="${APT_LOCK_WAIT:-900}"
lock_deadline=$(( $(date +%s) + lock_wait ))

# apt_get ARGS...: apt-get, run again while another package manager holds a
# lock it needs. dpkg's lock apt-get waits for by itself (up to the time
# left); the lists and archives locks it does not wait for, so a refusal
# that names a lock is retried here.
apt_get() {
  local log rc left holder announced=0
  log=$(mktemp)
  while :; do
    left=$(( lock_deadline - $(date +%s) ))
    (( left > 0 )) || left=0
    rc=0
    apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>&1 | tee "$log" || rc=${PIPESTATUS[0]}
    if [ "$rc" -eq 0 ]; then rm -f "$log"; return 0; fi
    if ! grep -q 'Could not get lock' "$log"; then rm -f "$log"; return "$rc"; fi
    holder=$(sed -n 's/.*It is held by \(process [0-9]* ([^)]*)\).*/\1/p' "$log" | head -n 1)
    holder=${holder:-another package manager}
    left=$(( lock_deadline - $(date +%s) ))
    if (( left <= 0 )); then
      rm -f "$log"
      echo "install-deps: apt's lock is still held by $holder after waiting ${lock_wait}s;" \
        "run this script again once it has finished (APT_LOCK_WAIT sets the wait in seconds)" >&2
      return 1
    fi
    if (( announced == 0 || $(date +%s) - announced >= 30 )); then
      echo "install-deps: apt's lock is held by $holder; waiting for it (up to ${left}s more)"
      announced=$(date +%s)
    fi
    sleep 5
  done
}

if [ ${#filtered[@]} -gt 0 ]; then
  echo "install-deps: installing ${filtered[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${filtered[@]}"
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
