#!/bin/sh
# Installs the build into a temporary prefix and builds a small program
# against the package twice: through find_package(tovra) and through
# pkg-config. Both programs must run and print the library's version.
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

int main(void) {
    TOVRANetwork* net = NULL;
    if (tovraCreate(&net, 0, 1) != 0) return 1;
    tovraDestroy(net);
    if (tovraFinalize() != 0) return 2;
    if (strcmp(tovraGetStatusString(-1), "Argument is invalid.") != 0) return 3;
    printf("%s\n", tovraGetVersion());
    return 0;
}
C
cat >"$work/src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(tovra REQUIRED)
if(NOT TARGET tovra::tovra_audio)
  message(FATAL_ERROR "tovra::tovra_audio missing")
endif()
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE tovra::tovra tovra::tovra_audio)
CM
"$cmake" -S "$work/src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$work/cmake" >/dev/null
expected=1.3.0.1685-r4277313a9
[ "$("$work/cmake/consumer")" = "$expected" ] || { echo "find_package consumer failed"; exit 1; }

pc=$(dirname "$(find "$prefix" -name tovra.pc | head -n 1)")
[ -n "$pc" ] || { echo "no tovra.pc installed"; exit 1; }
export PKG_CONFIG_PATH="$pc"
libdir=$(pkg-config --variable=libdir tovra)
cc "$work/src/consumer.c" -o "$work/pc_consumer" $(pkg-config --cflags --libs tovra tovra_audio) \
    -Wl,-rpath,"$libdir"
[ "$("$work/pc_consumer")" = "$expected" ] || { echo "pkg-config consumer failed"; exit 1; }
echo "installed package usable through find_package and pkg-config"
