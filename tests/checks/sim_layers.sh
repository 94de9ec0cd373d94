#!/bin/sh
# Each folder of the simulator includes only its own headers and those of the folders below it, in this
# order from the bottom; the launcher, a program of its own, never includes the preload library's.
# Usage: sim_layers.sh SIM_DIR. Prints each folder with the folders it includes; fails on an include
# that goes up, or from a folder not in the order.
set -eu
cd "$1"
order="sys config model clock kernel run preload launcher"
rank() {
    i=0
    for layer in $order; do
        [ "$layer" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo -1
}
status=0
for file in *.h *.cpp; do
    [ -e "$file" ] && { echo "sim/$file: a source outside the layers' folders"; status=1; }
done
for dir in */; do
    dir=${dir%/}
    own=$(rank "$dir")
    [ "$own" -ge 0 ] || { echo "sim/$dir: a folder not in the layers ($order)"; status=1; continue; }
    used=$(sed -n 's|^#include "\([a-z_]*\)/[^"]*".*|\1|p' "$dir"/*.h "$dir"/*.cpp 2>/dev/null | sort -u |
           grep -vx "$dir" || true)
    echo "$dir:" $used
    for other in $used; do
        r=$(rank "$other")
        if [ "$r" -lt 0 ] || [ "$r" -gt "$own" ] || { [ "$dir" = launcher ] && [ "$other" = preload ]; }; then
            grep -n "^#include \"$other/" "$dir"/*.h "$dir"/*.cpp | sed "s|^|sim/|; s|\$|: $dir may not include $other|"
            status=1
        fi
    done
done
exit $status
