#!/bin/sh
# The shared core exports only functions its public header declares, and the
# type information of the exception classes.
# Usage: check_exports.sh <libtovra.so> <tovra.h>
set -eu
lib=$1
header=$2
declared=$(sed -n 's/^TOVRA_API [^(]*[ *]\(tovra[A-Za-z0-9]*\)(.*/\1/p' "$header" | sort -u)
[ -n "$declared" ] || { echo "no declarations found in $header"; exit 1; }
status=0
for sym in $(nm -D --defined-only "$lib" | awk '{print $3}'); do
    case $sym in
    _ZTIN5tovra4Util10Exceptions* | _ZTSN5tovra4Util10Exceptions*) ;;
    tovra*)
        echo "$declared" | grep -qx "$sym" || { echo "exported but not declared: $sym"; status=1; } ;;
    *) echo "unexpected export: $sym"; status=1 ;;
    esac
done
exit $status
