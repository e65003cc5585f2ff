#!/usr/bin/env bash
# Regenerates docs/window.png: the real window after a flash programming and
# verification run against the stand-alone fake device, on a virtual X server.
#   tools/screenshot.sh            uses (and builds) ./build
#   BUILD_DIR=build-x tools/screenshot.sh
# Needs xvfb, xauth, imagemagick and xdotool; they are installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
out=$root/docs/window.png

if [ "${1:-}" != "--inside-x" ]; then
    if ! command -v xdotool >/dev/null || ! command -v xvfb-run >/dev/null \
        || ! command -v xauth >/dev/null || ! command -v import >/dev/null; then
        sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            xdotool xvfb xauth imagemagick
    fi
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$build" -j"$(nproc)" --target quorvel quorvel-fakedevice >/dev/null
    mkdir -p docs
    exec xvfb-run -a -s "-screen 0 640x520x24 -nolisten tcp" "$0" --inside-x
fi

# From here on we run on the virtual display.
work=$(mktemp -d)
device_pid=""
program_pid=""
cleanup() {
    [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
    [ -n "$device_pid" ] && kill "$device_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "screenshot: $*" >&2
    exit 1
}

# A 7168-byte flash image (the whole application area) as Intel HEX.
awk 'BEGIN {
    for (address = 0; address < 7168; address += 16) {
        line = sprintf(":10%04X00", address)
        sum = 16 + int(address / 256) + address % 256
        for (i = 0; i < 16; ++i) {
            byte = ((address + i) * 7 + int((address + i) / 256)) % 256
            line = line sprintf("%02X", byte)
            sum += byte
        }
        print line sprintf("%02X", (256 - sum % 256) % 256)
    }
    print ":00000001FF"
}' >"$work/firmware.hex"

mkdir "$work/com"
"$root/$build/tools/fakedevice/quorvel-fakedevice" --dir "$work/com" --port 3 --model 1 >"$work/device.log" &
device_pid=$!
for _ in $(seq 100); do
    [ -e "$work/com/COM3" ] && break
    sleep 0.05
done
[ -e "$work/com/COM3" ] || fail "the fake device did not start"

QUORVEL_COM_DIR="$work/com" QT_QPA_PLATFORM=xcb "$root/$build/programmer/quorvel" >"$work/program.log" 2>&1 &
program_pid=$!
window=$(xdotool search --sync --onlyvisible --name '^Quorvel$' | head -n 1)
[ -n "$window" ] || fail "the window did not appear"
xdotool windowmove --sync "$window" 0 0
xdotool windowfocus --sync "$window"
sleep 0.5

# Keyboard only, along the window's focus chain: the port list has the focus
# first; a disabled button is skipped, so the chain grows as the run goes on.
key() { xdotool key --window "$window" --delay 80 "$@"; sleep 0.4; }
key Tab space                  # port button: open COM3, the device identifies itself
sleep 1
key Tab Tab space              # flash "Файл": the file dialog opens
sleep 1
xdotool type --delay 10 "$work/firmware.hex"
key Return
sleep 1
key Tab space                  # flash "Записать"
sleep 2
key Tab space                  # flash "Проверить"
sleep 2

# The whole screen, cut to the window (there is no window manager, so no frame).
eval "$(xdotool getwindowgeometry --shell "$window")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out"
echo "screenshot: wrote $out"
