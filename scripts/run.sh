#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. The edition
# is the name it is started by: KeloPro (default), KeloProLite, vKeloSuper, KeloWQS.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
edition=${1:-KeloPro}
if [ -x "build/$edition" ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display: set DISPLAY (or run under xvfb-run) to start $edition." >&2
    exit 1
  fi
  exec "build/$edition"
fi
echo "No edition named $edition: use KeloPro, KeloProLite, vKeloSuper or KeloWQS." >&2
exit 1
