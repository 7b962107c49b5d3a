#!/bin/sh
# The module file exports its two entry points and no function of its own
# besides, and it needs OpenBLAS itself, never the generic libblas, in its
# pthread variant (the one that may be called from several threads at once).
# Usage: check_module_file.sh <libtovra_blas.so>
set -eu
module=$1
fail=0

exported=$(nm -D --defined-only "$module" | awk '$2 ~ /^[TtWwi]$/ { print $3 }' | sort)
expected=$(printf 'createBlasInstance\ndestroyBlasInstance\n')
if [ "$exported" != "$expected" ]; then
    echo "exported functions differ from the two entry points:"
    echo "$exported"
    fail=1
fi

needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "$needed" | grep -qx 'libopenblas\.so\.0' || { echo "libopenblas.so.0 is not needed:"; echo "$needed"; fail=1; }
if echo "$needed" | grep -q '^libblas\.'; then
    echo "the module needs the generic libblas:"
    echo "$needed"
    fail=1
fi
# The pthread variant, found through the module's own run path.
runpath=$(readelf -d "$module" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
if [ ! -e "$runpath/libopenblas.so.0" ] || [ "$(basename "$runpath")" != openblas-pthread ]; then
    echo "the run path does not lead to the pthread OpenBLAS: '$runpath'"
    fail=1
fi
[ "$fail" = 0 ] && echo "module file exports its entry points only and needs the pthread libopenblas.so.0"
exit "$fail"
