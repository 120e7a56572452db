#!/usr/bin/env bash
# Runs a build folder's unit tests and its end-to-end suite (one ctest test per
# module, label e2e) side by side:
#   scripts/run-tests.sh BUILD_DIR JOBS TIMES_FILE [UNIT_TEST_REGEX]
# The suite's output follows the unit tests'. Each part's time goes to
# TIMES_FILE (see stage-times.sh); the exit status is non-zero when one failed.
set -uo pipefail
build=${1:?build folder}; jobs=${2:?jobs}; times=$(realpath -m "${3:?times file}"); unit=${4:-.}
here=$(cd "$(dirname "$0")" && pwd)
timed="bash $here/stage-times.sh run $times"
cd "$build" || exit 1
$timed e2e ctest --output-on-failure -j "$jobs" -L e2e > e2e-ctest.log 2>&1 &
e2e=$!
$timed "unit tests" ctest --output-on-failure -j "$jobs" -R "$unit" -LE e2e
status=$?
wait "$e2e" || status=1
cat e2e-ctest.log
exit $status
