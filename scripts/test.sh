#!/usr/bin/env bash
# Installs what is needed, builds with -j2 and runs every test. Then builds
# the tests and the fuzz targets again with clang, AddressSanitizer and UBSan
# (build-asan/), runs every test there and every fuzz target for 20 s from its
# seed corpus, and repeats the threaded parts under ThreadSanitizer
# (build-tsan/). Last, the Windows stage (scripts/test-windows.sh): the
# Windows service built with mingw-w64, its unit tests and the installed
# service under Wine. COURIO_SKIP_SANITIZE=1 skips the sanitizer builds (the
# fuzz targets then get their own build-fuzz/), COURIO_SKIP_FUZZ=1 the fuzz
# runs, COURIO_SKIP_WINDOWS=1 the Windows stage.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# The Windows stage runs the tests labelled "wine" (they need its build).
(cd build && ctest --output-on-failure -j2 --timeout 300 -LE wine)
if [ "${COURIO_SKIP_SANITIZE:-0}" != 1 ]; then
  # One tree for the sanitized tests and the fuzz targets: the library is
  # compiled once, with libFuzzer's coverage hooks (no-ops outside the fuzz
  # targets). -O1 builds much faster than -O2 and runs much faster than -O0;
  # Debug keeps the asserts.
  CC=clang CXX=clang++ BUILD_DIR=build-asan scripts/build.sh -DCOURIO_SANITIZE=ON -DCOURIO_FUZZ=ON \
    -DCOURIO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
  (cd build-asan && ctest --output-on-failure -j2 --timeout 300 -LE wine)
  if [ "${COURIO_SKIP_FUZZ:-0}" != 1 ]; then
    FUZZ_BUILD_DIR=build-asan scripts/fuzz.sh 20
  fi
  threaded="common_tests store_tests trackers_tests service_tests uploader_tests console_tests actions_tests"
  BUILD_DIR=build-tsan BUILD_TARGETS="$threaded" \
    scripts/build.sh -DCOURIO_TSAN=ON -DCOURIO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/../scripts/tsan-suppressions.txt" \
    ctest --output-on-failure -j2 --timeout 300 \
    -L 'common|store|trackers|service|uploader|console|actions')
elif [ "${COURIO_SKIP_FUZZ:-0}" != 1 ]; then
  scripts/fuzz.sh 20
fi
if [ "${COURIO_SKIP_WINDOWS:-0}" != 1 ]; then
  start=$(date +%s)
  scripts/test-windows.sh
  echo "Windows stage: $(($(date +%s) - start)) s"
fi
