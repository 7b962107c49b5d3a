#!/bin/sh
# A DLL exports each function of its module-definition file under the
# file's ordinal and nothing else; each importer given imports from it by
# ordinal only, each ordinal one of the file's. Read with the cross binutils'
# objdump.
# Usage: check_pe_ordinals.sh <objdump> <.def> <dll> [<importer>...]
set -eu
objdump=$1
def=$2
dll=$3
shift 3
defined=$(sed -n 's/^\s*\([A-Za-z_][A-Za-z0-9_]*\)\s\+@\([0-9]\+\).*/\2 \1/p' "$def" | sort -n)
[ -n "$defined" ] || { echo "no ordinals in $def"; exit 1; }
table=$("$objdump" -p "$dll")
base=$(echo "$table" | sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p')
[ -n "$base" ] || { echo "$dll has no export table"; exit 1; }
exported=$(echo "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[ *\([0-9]*\)\] \([A-Za-z_][A-Za-z0-9_]*\)$/\1 \2/p' |
    while read -r index name; do echo "$((base + index)) $name"; done | sort -n)
status=0
if [ "$exported" != "$defined" ]; then
    echo "export table of $dll differs from $def:"
    echo "$defined" > "${TMPDIR:-/tmp}/ordinals.def.$$"
    echo "$exported" | diff "${TMPDIR:-/tmp}/ordinals.def.$$" - || true
    rm -f "${TMPDIR:-/tmp}/ordinals.def.$$"
    status=1
fi
name=$(basename "$dll")
for importer in "$@"; do
    entries=$("$objdump" -p "$importer" | sed -n "/DLL Name: $name\$/,/^\$/p" | sed '1,2d' | sed '/^\s*$/d')
    [ -n "$entries" ] || { echo "$importer imports nothing from $name"; status=1; continue; }
    echo "$entries" | while read -r value ordinal member rest; do
        if [ "$member" != "<none>" ]; then
            echo "$importer imports $member from $name by name"
            exit 1
        fi
        echo "$defined" | grep -q "^$((0x$ordinal)) " || { echo "$importer imports ordinal $((0x$ordinal)), not in $def"; exit 1; }
    done || status=1
done
exit $status
