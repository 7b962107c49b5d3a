#!/bin/sh
# A DLL's export table, read with the cross binutils' objdump: exactly the
# functions the header declares (or the plain names a version script lets
# out), as many as given, the shared C++ runtime (and winpthread, where
# threads are used) imported rather than linked in, and none of the DLLs
# named after the count imported.
# Usage: check_pe_exports.sh <objdump> <dll> <header or .map> <function count> [<unwanted import>...]
set -eu
objdump=$1
dll=$2
header=$3
count=$4
shift 4
case $header in
    *.map) declared=$(sed -n 's/^\s*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$header" | sort -u) ;;
    *) declared=$(sed -n 's/^TOVRA_API [^(]*[ *]\(tovra[A-Za-z0-9]*\)(.*/\1/p' "$header" | sort -u) ;;
esac
[ -n "$declared" ] || { echo "no declarations found in $header"; exit 1; }
table=$("$objdump" -p "$dll")
exported=$(echo "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p')
status=0
for sym in $exported; do
    echo "$declared" | grep -qx "$sym" || { echo "exported but not declared: $sym"; status=1; }
done
for sym in $declared; do
    echo "$exported" | grep -qx "$sym" || { echo "declared but not exported: $sym"; status=1; }
done
n=$(echo "$declared" | wc -l)
[ "$n" -eq "$count" ] || { echo "$n functions declared, $count expected"; status=1; }
runtimes="libstdc++-6.dll libgcc_s_seh-1.dll"
# winpthread only where the DLL uses threads at all (its symbols name them).
"$objdump" -t "$dll" | grep -q 'pthread_' && runtimes="$runtimes libwinpthread-1.dll"
for runtime in $runtimes; do
    echo "$table" | grep -q "DLL Name: $runtime" || { echo "does not import $runtime"; status=1; }
done
for unwanted in "$@"; do
    echo "$table" | grep -qi "DLL Name: $unwanted" && { echo "imports $unwanted"; status=1; }
done
exit $status
