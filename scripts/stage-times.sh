#!/usr/bin/env bash
# Stage times of a make run, kept in a file of "name<TAB>start<TAB>end" lines:
#   scripts/stage-times.sh run FILE NAME COMMAND...   runs COMMAND, records its start and end
#   scripts/stage-times.sh print FILE                 prints the table
# `run` exits with COMMAND's status, so a failed stage still stops make.
# Stages may overlap (unit tests beside the end-to-end suite): the total is the
# time from the first start to the last end.
set -uo pipefail
mode=${1:?usage: stage-times.sh run FILE NAME COMMAND... | print FILE}; file=${2:?times file}
case "$mode" in
  run)
    name=${3:?stage name}; shift 3
    start=$EPOCHREALTIME
    "$@"
    status=$?
    printf '%s\t%s\t%s\n' "$name" "$start" "$EPOCHREALTIME" >> "$file"
    exit $status
    ;;
  print)
    [ -f "$file" ] || exit 0
    echo "stage times:"
    awk -F'\t' '
      { printf "  %-16s %7.1f s\n", $1, $3 - $2
        if (NR == 1 || $2 < first) first = $2
        if ($3 > last) last = $3 }
      END { printf "  %-16s %7.1f s\n", "total", last - first }' "$file"
    ;;
  *) echo "stage-times.sh: unknown mode $mode" >&2; exit 2 ;;
esac
