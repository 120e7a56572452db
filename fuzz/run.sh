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
summary="$build/summary.txt"
: > "$summary"
# FUZZ_JOBS targets run at once (default 2, one per core of a small machine).
jobs=${FUZZ_JOBS:-2}

# fuzz_one NAME: runs one target, writes its summary line to BUILD/NAME.result.
fuzz_one() {
  local name=$1 bin="$build/${1}_fuzz" seeds="$here/corpus/$1" work="$build/corpus/$1" log="$build/$1.log"
  local start status took runs line
  mkdir -p "$work"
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
    line="$name: FAILED after ${took} s (exit $status), see $log"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|property broken|.*runtime error)|Test unit written" "$log" | head -5
  fi
  echo "$line" > "$build/$name.result"
  echo "$line"
}

running=0
for name in "${names[@]}"; do
  rm -f "$build/$name.result"
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait
failed=0
for name in "${names[@]}"; do
  cat "$build/$name.result" >> "$summary" 2>/dev/null || echo "$name: FAILED (no result)" >> "$summary"
  grep -q ": clean for" "$build/$name.result" 2>/dev/null || failed=1
done
exit $failed
