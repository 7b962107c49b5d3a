#!/bin/sh
# The module file exports its nine entry points and the type information of
# the exception classes, nothing else; it resolves every symbol; it needs
# cuDNN 9 and cuBLAS 13 and carries the CUDA runtime inside (no libcudart).
# Usage: check_module_file.sh <libtovra_cuda.so>
set -eu
module=$1
fail=0

exported=$(nm -D --defined-only "$module" | awk '{ print $3 }' \
    | grep -v '^_ZT[IS]N5tovra4Util10Exceptions' | sort)
expected=$(printf '%s\n' checkAcceleratorError createDnnAcceleratorInstance destroyDnnAcceleratorInstance \
    getAcceleratorCount getAcceleratorProviderID getAcceleratorProviderName getAcceleratorProviderType \
    getAcceleratorSpec setAcceleratorCachePath)
if [ "$exported" != "$expected" ]; then
    echo "exported symbols differ from the nine entry points:"
    echo "$exported"
    fail=1
fi
typeinfo=$(nm -D --defined-only "$module" | awk '{ print $3 }' | grep -c '^_ZTIN5tovra4Util10Exceptions' || true)
if [ "$typeinfo" -eq 0 ]; then
    echo "no type information of the exception classes is exported"
    fail=1
fi

# The module's libraries resolve through the dynamic linker's cache.
skipped=""
for lib in libcudnn.so.9 libcublas.so.13; do
    /sbin/ldconfig -p | grep -q "^[[:space:]]*$lib " || skipped="$skipped $lib"
done
if [ -n "$skipped" ]; then
    echo "ldd -r not run: ldconfig -p lacks$skipped"
else
    unresolved=$(ldd -r "$module" 2>&1 | grep -E 'undefined symbol|not found' || true)
    if [ -n "$unresolved" ]; then
        echo "ldd -r reports:"
        echo "$unresolved"
        fail=1
    fi
fi

needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libcudnn.so.9 libcublas.so.13; do
    echo "$needed" | grep -qx "$(echo "$lib" | sed 's/\./\\./g')" || { echo "$lib is not needed:"; echo "$needed"; fail=1; }
done
if echo "$needed" | grep -q '^libcudart'; then
    echo "the module needs a shared CUDA runtime:"
    echo "$needed"
    fail=1
fi
if readelf -d "$module" | grep -qE '\((RUNPATH|RPATH)\)'; then
    echo "the module has a run path:"
    readelf -d "$module" | grep -E '\((RUNPATH|RPATH)\)'
    fail=1
fi
[ "$fail" = 0 ] || exit 1
echo "module file exports its entry points only, needs cuDNN 9 and cuBLAS 13, no shared runtime"
[ -z "$skipped" ] || exit 77
