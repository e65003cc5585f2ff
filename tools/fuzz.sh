#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each for a
# bounded time on a copy of its seed corpus (fuzz/corpus/<name>), so that the
# fuzzer never writes into the repository.
#   tools/fuzz.sh [seconds]      seconds per target, default 60
# Exits non-zero when a target finds a failure; its input is kept as
# build-fuzz/artifacts/<target>/crash-... (replay: build-fuzz/fuzz/<target> FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
build=$root/build-fuzz
jobs=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_hexfile fuzz_exchange

export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen

work=$(mktemp -d /tmp/quorvel-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work

status=0
for name in hexfile exchange; do
    target=fuzz_$name
    corpus=$work/$name
    artifacts=$build/artifacts/$target
    mkdir -p "$artifacts"
    cp -r "$root/fuzz/corpus/$name" "$corpus"
    echo "== $target: $seconds s on $(ls "$corpus" | wc -l) seed inputs"
    # -timeout: an input that runs this long is a hang, reported like a crash.
    if (cd "$work" && "$build/fuzz/$target" "$corpus" \
            -max_total_time="$seconds" -timeout=20 -max_len=4096 \
            -dict="$root/fuzz/$name.dict" -artifact_prefix="$artifacts/" \
            -print_final_stats=1 >"$work/$name.log" 2>&1); then
        grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$work/$name.log" || true
        echo "== $target: no failure"
    else
        tail -n 60 "$work/$name.log"
        echo "== $target: FAILED; inputs kept in $artifacts/"
        status=1
    fi
done
exit $status
