#!/bin/sh
# The shared core exports exactly the functions its public header declares,
# as many as given, and the type information of the exception classes.
# Usage: check_exports.sh <libtovra.so> <tovra.h> <function count>
set -eu
lib=$1
header=$2
count=$3
declared=$(sed -n 's/^TOVRA_API [^(]*[ *]\(tovra[A-Za-z0-9]*\)(.*/\1/p' "$header" | sort -u)
[ -n "$declared" ] || { echo "no declarations found in $header"; exit 1; }
status=0
exported=$(nm -D --defined-only "$lib" | awk '{print $3}')
for sym in $exported; do
    case $sym in
    _ZTIN5tovra4Util10Exceptions* | _ZTSN5tovra4Util10Exceptions*) ;;
    tovra*)
        echo "$declared" | grep -qx "$sym" || { echo "exported but not declared: $sym"; status=1; } ;;
    *) echo "unexpected export: $sym"; status=1 ;;
    esac
done
for sym in $declared; do
    echo "$exported" | grep -qx "$sym" || { echo "declared but not exported: $sym"; status=1; }
done
n=$(echo "$declared" | wc -l)
[ "$n" -eq "$count" ] || { echo "$n functions declared, $count expected"; status=1; }
exit $status
