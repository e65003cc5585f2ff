#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds Quorvel, and runs it or its tests.
#   ./build.sh run     install what is missing, build, start the program
#   ./build.sh test    install what is missing, build, run the whole test suite
set -euo pipefail
cd "$(dirname "$0")"

# The fonts make the offscreen window look as it does on a desktop; clang and
# its runtime build the fuzz targets; binutils brings objcopy for the HEX tests.
packages=(cmake g++ make qtbase5-dev fonts-dejavu-core clang libclang-rt-14-dev binutils)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # Without recommends: they bring modemmanager, which grabs serial ports.
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() { # build-dir [cmake options...]
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}

case "${1:-}" in
run)
    install_missing
    build build
    exec ./build/programmer/quorvel
    ;;
test)
    install_missing
    build build
    (cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)")
    # The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
    tools/sanitize.sh
    # Each fuzz target for 20 s from its seed corpus.
    tools/fuzz.sh 20
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
