#!/usr/bin/env bash
# Runs the pose bench and OpenCV's figures on the same planes.
# Usage: bench/pose_estimate/run.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
"$build/bin/pose_bench" --benchmark_min_time=0.3
/usr/bin/python3 "$here/reference_bench.py"
