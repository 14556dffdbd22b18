#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, ASan and UBSan
# into build-fuzz/ ($FUZZ_BUILD_DIR) and runs each for a fixed time from its
# seed corpus in fuzz/corpus/<target>/, as many at a time as there are cores.
# New inputs go to build-fuzz/corpus/<target>/, a crash, leak or time-out to
# build-fuzz/artifacts/.
#   scripts/fuzz.sh [SECONDS [TARGET...]]     default 20 s each, every target
# Exits non-zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
root=$(pwd)
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
if grep -qx 'COURIO_FUZZ:BOOL=ON' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
  # A tree already configured with the fuzz targets (scripts/test.sh's
  # build-asan/) keeps its settings; only the targets are brought up to date.
  cmake --build "$BUILD_DIR" -j2 --target "${targets[@]}"
else
  launcher=()
  command -v ccache >/dev/null 2>&1 && [ -n "${CCACHE_DIR:-}" ] && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CC=clang CXX=clang++ BUILD_DIR="$BUILD_DIR" BUILD_TARGETS="${targets[*]}" scripts/build.sh -DCOURIO_FUZZ=ON -DCOURIO_TESTS=OFF \
    -DCOURIO_BENCH=OFF -DCOURIO_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
fi

# The targets that keep a local store write it with synchronous=FULL; on a
# memory file system its syncs cost nothing, so they run many times faster.
fuzz_tmp=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && fuzz_tmp=/dev/shm
case $BUILD_DIR in /*) out=$BUILD_DIR ;; *) out="$root/$BUILD_DIR" ;; esac

# Runs one target; its verdict goes to $out/<target>.verdict.
run_target() {
  local target=$1
  local corpus="$out/corpus/$target" artifacts="$out/artifacts/$target/" log="$out/$target.log"
  mkdir -p "$corpus" "$artifacts" "fuzz/corpus/$target"
  # Run inside the build folder, so anything a target writes stays out of the tree.
  if (cd "$out" && TMPDIR="$fuzz_tmp" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$corpus" "$root/fuzz/corpus/$target") >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "$target: $runs executions in ${seconds} s, nothing found" >"$out/$target.verdict"
  else
    { echo "$target: FOUND SOMETHING (see $log and $artifacts)"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -5 || true; } >"$out/$target.verdict"
    return 1
  fi
}

# As many targets at a time as the machine has cores (each is one process).
jobs=$(nproc 2>/dev/null || echo 2)
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait || true

failed=()
for target in "${targets[@]}"; do
  cat "$out/$target.verdict"
  grep -q "FOUND SOMETHING" "$out/$target.verdict" && failed+=("$target")
done
((${#failed[@]} == 0)) || { echo "fuzz findings: ${failed[*]}"; exit 1; }
