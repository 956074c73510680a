#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in the Release
# build and in an AddressSanitizer + UndefinedBehaviorSanitizer build. Any
# failing test or sanitizer report fails the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# intercept_tls_get_addr=0: the sanitizer runtime of GCC 12 takes a heap block
# that happens to sit 16 bytes into a page for an old glibc's thread-local
# header and reads through it; its leak checker then dies at exit ("Tracer
# caught signal 11") after a test has passed. Dynamic thread-local blocks
# are then not scanned for pointers, which only system libraries use here.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp:print_suppressions=0"

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  # Tests that need a display get an X server of their own.
  xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --test-dir "$dir" -j "$jobs" --timeout 600 --output-on-failure
}

echo "== Release build and tests"
run_suite build -DCMAKE_BUILD_TYPE=Release
echo "== Sanitizer build and tests (ASan + UBSan)"
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DWQ_SANITIZE=ON
echo "== All tests passed in both builds"
