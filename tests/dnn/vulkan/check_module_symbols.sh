#!/bin/sh
# Both forms of libtovra_vulkan.so export the eleven entry points and the
# exception classes' type information, nothing else, and need no libvulkan;
# only the test variant carries the test seams.
set -u
status=0
expected="checkAcceleratorError
createDnnAcceleratorInstance
createDnnAcceleratorInstanceWithGraphicsInterop
destroyDnnAcceleratorInstance
getAcceleratorCount
getAcceleratorProviderID
getAcceleratorProviderName
getAcceleratorProviderType
getAcceleratorSpec
releaseResources
setAcceleratorCachePath"
for module in "$@"; do
  symbols=$(nm -D --defined-only "$module" | awk '{print $3}' | sort)
  entries=$(printf '%s\n' "$symbols" | grep -v '^_ZT[IS]N5tovra4Util10Exceptions')
  if [ "$entries" != "$expected" ]; then
    echo "$module: unexpected exported symbols:"; printf '%s\n' "$entries"; status=1
  fi
  if ! printf '%s\n' "$symbols" | grep -q '^_ZTIN5tovra4Util10Exceptions13TovraDnnErrorE$'; then
    echo "$module: no type information of TovraDnnError"; status=1
  fi
  if readelf -d "$module" | grep NEEDED | grep -q libvulkan; then
    echo "$module: needs libvulkan"; status=1
  fi
done
# The convolution failure switch is a seam of the test variant (the second
# module) alone.
seam=_ZN5tovra3dnn6vulkan25setConvolutionTestFailureEb
if nm "$1" | grep -q "$seam"; then
  echo "$1: the shipped module holds the test failure switch"; status=1
fi
if [ $# -ge 2 ] && ! nm "$2" | grep -q "$seam"; then
  echo "$2: the test variant lacks the test failure switch"; status=1
fi
[ $status -eq 0 ] && echo "module symbols as expected"
exit $status
