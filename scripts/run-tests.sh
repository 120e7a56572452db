#!/usr/bin/env bash
# Runs a build folder's tests in two lanes side by side: the end-to-end suite
# (one ctest test per module, label e2e) in one, the unit tests and then the
# deployment tests of the folder's binary in the other:
#   scripts/run-tests.sh BUILD_DIR JOBS TIMES_FILE [UNIT_TEST_REGEX]
# DEPLOY_TESTS=0 leaves the deployment tests out. The suite's and the
# deployment tests' output follow the unit tests'. Each part's time goes to
# TIMES_FILE (see stage-times.sh); the exit status is non-zero when one failed.
set -uo pipefail
build=${1:?build folder}; jobs=${2:?jobs}; times=$(realpath -m "${3:?times file}"); unit=${4:-.}
here=$(cd "$(dirname "$0")" && pwd)
timed="bash $here/stage-times.sh run $times"
build=$(realpath "$build")
cd "$build" || exit 1
$timed e2e ctest --output-on-failure -j "$jobs" -L e2e > e2e-ctest.log 2>&1 &
e2e=$!
$timed "unit tests" ctest --output-on-failure -j "$jobs" -R "$unit" -LE e2e
status=$?
if [ "${DEPLOY_TESTS:-1}" != 0 ]; then
  $timed "deploy tests" bash "$here/test-deploy.sh" "$build/orlan-extension" > deploy-tests.log 2>&1 || status=1
fi
wait "$e2e" || status=1
cat e2e-ctest.log
[ "${DEPLOY_TESTS:-1}" = 0 ] || cat deploy-tests.log
exit $status
