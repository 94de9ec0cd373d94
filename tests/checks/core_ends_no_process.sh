#!/bin/sh
# The core (board/, sensor/, air/) returns every failure to its caller: none of its objects calls a function
# that ends the process or reports through perror, which only the front ends do.
# Usage: core_ends_no_process.sh NM OBJECTS_OR_ARCHIVES...
# Exits 77 (a skip) where there is no nm to list the symbols with.
set -eu
nm=$1
shift
if [ -z "$nm" ] || ! command -v "$nm" >/dev/null 2>&1; then
    echo "no nm here to list the symbols with"
    exit 77
fi
status=0
for file in "$@"; do
    calls=$("$nm" -A -u "$file" | awk '$NF ~ /^(exit|_exit|_Exit|quick_exit|abort|perror)(@.*)?$/ { print }')
    if [ -n "$calls" ]; then
        echo "$calls" | sed 's/$/  <- the core ends no process and prints no failure: return a zelk_failure/'
        status=1
    fi
done
[ $status -eq 0 ] && echo "board/, sensor/ and air/ end no process"
exit $status
