#!/bin/sh
# The compiler launcher of a gcc tree's tests (CMakeLists.txt, CAM_TEST_CLANG): runs the compile line
# CMake gives it, after its other launchers (ccache), with clang++ in the tree's compiler's place.
# Usage: test_cxx.sh CLANG TREE_COMPILER COMMAND...
clang=$1 tree=$2
shift 2
swapped="" out="" next=""
for word; do
  shift
  [ -n "$next" ] && out=$word
  next=""
  [ "$word" = "-o" ] && next=1
  if [ -z "$swapped" ] && [ "$word" = "$tree" ]; then
    set -- "$@" "$clang"
    swapped=1
  else
    set -- "$@" "$word"
  fi
done
# The precompiled header is built with -include of its own header, where clang takes a .gch beside it
# as the header's precompiled form: an old one (gcc's, or clang's of other options) would fail the build.
case $out in *.gch) rm -f "$out" ;; esac
exec "$@"
