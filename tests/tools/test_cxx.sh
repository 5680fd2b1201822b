#!/bin/sh
# The compiler launcher of a gcc tree's tests (CMakeLists.txt, CAM_TEST_CLANG): runs the compile line
# CMake gives it, after its other launchers (ccache), with clang++ in the tree's compiler's place.
# Usage: test_cxx.sh CLANG TREE_COMPILER COMMAND...
clang=$1 tree=$2
shift 2
swapped=""
for word; do
  shift
  if [ -z "$swapped" ] && [ "$word" = "$tree" ]; then
    set -- "$@" "$clang"
    swapped=1
  else
    set -- "$@" "$word"
  fi
done
exec "$@"
