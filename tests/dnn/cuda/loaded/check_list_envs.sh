#!/bin/sh
# tovra_run sees the CUDA module beside libtovra; without a device the
# environment list holds no cuDNN entry and the CPU is still listed.
# Usage: check_list_envs.sh <tovra_run>
set -eu
out=$("$1" --list-envs)
echo "$out"
echo "$out" | grep -q "CPU" || { echo "no CPU environment listed"; exit 1; }
if echo "$out" | grep -q "cuDNN"; then
    if [ -e /dev/nvidiactl ]; then
        echo "a CUDA device is present: the cuDNN entries are expected"
        exit 77
    fi
    echo "a cuDNN environment is listed without a device"
    exit 1
fi
