#!/bin/sh
# Nothing in the simulator's library below preload/ calls one of the library's own entry points: such a
# call would reach the library's interposer again (the dynamic linker binds it there first), not the C
# library. Those layers reach the C library through the real-call table only.
# Usage: sim_own_calls.sh NM PRELOAD_OBJECTS -- OTHER_OBJECTS_OR_ARCHIVES
# Exits 77 (a skip) where there is no nm to list the symbols with.
set -eu
nm=$1
shift
if [ -z "$nm" ] || ! command -v "$nm" >/dev/null 2>&1; then
    echo "no nm here to list the symbols with"
    exit 77
fi
entry_points=$(mktemp)
trap 'rm -f "$entry_points"' EXIT
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    # The C names the preload objects define: the calls they take over, with their helpers.
    "$nm" --defined-only "$1" | awk '$2 ~ /^[TW]$/ && $3 !~ /^_Z/ { print $3 }' >>"$entry_points"
    shift
done
[ $# -gt 0 ] && shift
if [ ! -s "$entry_points" ]; then
    echo "the preload objects define no entry point: nothing to check against"
    exit 1
fi
status=0
for file in "$@"; do
    calls=$("$nm" -A -u "$file" | awk 'NR == FNR { own[$1] = 1; next } own[$NF] { print }' "$entry_points" -)
    if [ -n "$calls" ]; then
        echo "$calls" | sed 's/$/  <- one of the library'"'"'s own entry points; call it through sim_real()/'
        status=1
    fi
done
exit $status
