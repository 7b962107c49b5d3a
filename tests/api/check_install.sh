#!/bin/sh
# Installs the build into a temporary prefix and builds a small program
# against the package twice: through find_package(tovra) and through
# pkg-config. Both programs must run, create a pose estimator, print the
# library's version and list the BLAS environment that the installed back-end
# module gives.
# Usage: check_install.sh <build dir> <cmake>
set -eu
build=$1
cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

mkdir -p "$work/src"
cat >"$work/src/consumer.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <tovra.h>
#include <tovra_audio.h>
#include <tovra_pose_estimate.h>

int main(void) {
    TOVRANetwork* net = NULL;
    if (tovraCreate(&net, 0, 1) != 0) return 1;
    TOVRAPoseEstimator* pose = NULL;
    if (tovraCreatePoseEstimator(&pose, net, TOVRA_POSE_ESTIMATOR_ALGORITHM_PAF_IMAGE_SIZE) != 0) return 6;
    tovraDestroyPoseEstimator(pose);
    tovraDestroy(net);
    if (tovraFinalize() != 0) return 2;
    if (strcmp(tovraGetStatusString(-1), "Argument is invalid.") != 0) return 3;
    printf("%s\n", tovraGetVersion());
    int count = 0;
    if (tovraGetEnvironmentCount(&count) != 0) return 4;
    for (int i = 0; i < count; ++i) {
        _TOVRAEnvironment* env = NULL;
        if (tovraGetEnvironment(&env, (unsigned)i, 2) != 0) return 5;
        printf("environment %d: %s\n", env->id, env->name);
    }
    return 0;
}
C
cat >"$work/src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(tovra REQUIRED)
foreach(_target tovra_audio tovra_pose_estimate)
  if(NOT TARGET tovra::${_target})
    message(FATAL_ERROR "tovra::${_target} missing")
  endif()
endforeach()
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE tovra::tovra tovra::tovra_audio tovra::tovra_pose_estimate)
CM
"$cmake" -S "$work/src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$work/cmake" >/dev/null
expected=1.3.0.1685-r4277313a9
# The version, then the environments: the BLAS one, id 1, from the module
# installed beside the core library.
check_output() {
    out=$("$1") || { echo "$2 consumer failed"; exit 1; }
    [ "$(echo "$out" | head -n 1)" = "$expected" ] || { echo "$2 consumer printed:"; echo "$out"; exit 1; }
    echo "$out" | grep -qx "environment 1: CPU-IntelMKL" || { echo "$2 consumer lists no CPU-IntelMKL:"; echo "$out"; exit 1; }
}
check_output "$work/cmake/consumer" find_package

pc=$(dirname "$(find "$prefix" -name tovra.pc | head -n 1)")
[ -n "$pc" ] || { echo "no tovra.pc installed"; exit 1; }
export PKG_CONFIG_PATH="$pc"
libdir=$(pkg-config --variable=libdir tovra)
cc "$work/src/consumer.c" -o "$work/pc_consumer" $(pkg-config --cflags --libs tovra tovra_audio tovra_pose_estimate) \
    -Wl,-rpath,"$libdir"
check_output "$work/pc_consumer" pkg-config
[ -f "$libdir/libtovra_blas.so" ] || { echo "libtovra_blas.so is not installed beside libtovra"; exit 1; }
echo "installed package usable through find_package and pkg-config"
