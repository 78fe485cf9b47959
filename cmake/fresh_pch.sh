#!/bin/sh
# Compiler launcher of the precompiled headers' carriers: removes the
# precompiled header the compile writes (-o NAME.gch or NAME.pch) before
# running it. A header left from an earlier build would otherwise be found by
# the compile of its successor and keyed into the compile cache's entry for
# it, so that a tree built before would never share its headers, and every
# unit using them, with a fresh clone.
prev=""
for a in "$@"; do
  if [ "$prev" = "-o" ]; then
    case "$a" in *.gch | *.pch) rm -f "$a" ;; esac
  fi
  prev="$a"
done
exec "$@"
