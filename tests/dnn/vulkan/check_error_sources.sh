#!/bin/sh
# Every source path the module's error texts name ("library/dnn/vulkan/X",
# reported with a line) is one of its own source files.
set -u
folder=$1
status=0
for name in $(grep -oh '"library/dnn/vulkan/[A-Za-z0-9_]*"' "$folder"/*.cpp "$folder"/*.h | tr -d '"' | sort -u); do
  base=${name#library/dnn/vulkan/}
  if [ ! -f "$folder/$base.cpp" ] && [ ! -f "$folder/$base.h" ]; then
    echo "an error text names $name, which is no source file"; status=1
  fi
done
[ $status -eq 0 ] && echo "error texts name the module's own sources"
exit $status
