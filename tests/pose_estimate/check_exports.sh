#!/bin/sh
# The pose library exports exactly the nine functions its public header
# declares, and nothing else of its own.
# Usage: check_exports.sh <libtovra_pose_estimate.so> <tovra_pose_estimate.h>
set -eu
lib=$1
header=$2
declared=$(sed -n 's/^TOVRA_POSE_API [^(]*[ *]\(tovra[A-Za-z0-9]*\)(.*/\1/p' "$header" | sort -u)
[ "$(echo "$declared" | wc -l)" -eq 9 ] || { echo "expected nine declarations in $header"; exit 1; }
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
status=0
for sym in $exported; do
    echo "$declared" | grep -qx "$sym" || { echo "unexpected export: $sym"; status=1; }
done
for sym in $declared; do
    echo "$exported" | grep -qx "$sym" || { echo "declared but not exported: $sym"; status=1; }
done
exit $status
