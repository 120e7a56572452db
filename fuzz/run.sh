#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR for SECONDS each:
#   fuzz/run.sh build/fuzz 600 [name...]
# New inputs go to BUILD_DIR/corpus/<name> (kept between runs), the committed
# seeds in fuzz/corpus/<name> are only read. A crash, a broken property, a leak
# or an input slower than 25 s stops that target; its input is saved as
# BUILD_DIR/artifacts/<name>-crash-* and the script exits 1 after the others ran.
set -uo pipefail
build=${1:?build folder}; seconds=${2:?seconds per target}; shift 2
here="$(cd "$(dirname "$0")" && pwd)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
mkdir -p "$build/artifacts"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in "$build"/*_fuzz; do names+=("$(basename "${bin%_fuzz}")"); done
fi
failed=0
summary="$build/summary.txt"
: > "$summary"
for name in "${names[@]}"; do
  bin="$build/${name}_fuzz"
  seeds="$here/corpus/$name"
  work="$build/corpus/$name"
  mkdir -p "$work"
  log="$build/$name.log"
  start=$(date +%s)
  # FUZZ_SEED fixes the mutation sequence (CI: the same inputs on every run).
  "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 ${FUZZ_SEED:+-seed=$FUZZ_SEED} \
    -artifact_prefix="$build/artifacts/$name-" "$work" "$seeds" > "$log" 2>&1
  status=$?
  took=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    line="$name: clean for ${took} s, ${runs:-?} inputs"
  else
    failed=1
    line="$name: FAILED after ${took} s (exit $status), see $log"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|property broken|.*runtime error)|Test unit written" "$log" | head -5
  fi
  echo "$line" | tee -a "$summary"
done
exit $failed
