#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan and runs every test under them. Any report from our own code
# fails the run; only reports wholly inside Qt or system libraries are
# suppressed (tests/lsan.supp, each line says why; no report of the
# undefined behaviour checks has needed one).
#   tools/sanitize.sh            configure, build, run ctest (non-zero on any failure)
# Environment: CC/CXX choose the compiler (default: the system's c++),
# JOBS the parallel build and test jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-asan
jobs=${JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$jobs"

# abort_on_error: a report ends the test with a signal, never with a pass.
# detect_stack_use_after_return catches pointers to a finished call's locals
# (the reply buffers of the waits); strict_string_checks looks at whole strings.
# fast_unwind_on_malloc=0: Qt is built without frame pointers, so only the slow
# unwinder gives whole allocation stacks, which the suppressions match on and
# which show whether our code is in them.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
export QT_QPA_PLATFORM=offscreen

cd "$build"
ctest --output-on-failure -j"$jobs"
