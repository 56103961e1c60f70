#!/bin/sh
# The real game's frame rate where players see it: starts <build>/Bin/Release/torvik as scripts/run
# does, on an X server of its own (xvfb-run, 1920 x 1080, no window manager, as the end-to-end desktop
# test), pinned to the given CPUs, with window_frames preloaded. Focused, the game goes full screen;
# Enter skips the splash into the four-player round (and with "pause", Escape then opens the pause menu
# over it), and 20 s of that screen from 8 s on (before the first flood) are summed: frames that reached
# the window per second, and CPU-ms per frame of the process and of the game's thread. The X server
# itself is not pinned and not counted.
# Usage: bench/graphics/window_frames.sh [build folder, default build/dev] [CPUs, default 0,1] [pause]
set -eu
build=$(cd "${1:-build/dev}" && pwd)
cpus=${2:-0,1}
screen=${3:-round}
case $screen in round | pause) ;; *) echo "the screen is round or pause, not $screen" >&2; exit 1 ;; esac
shim="$build/bench/graphics/libwindow_frames.so"
for tool in xvfb-run xdotool taskset; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/bootstrap installs it" >&2; exit 1; }
done
[ -f "$shim" ] || { echo "$shim is missing: build the window_frames target" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cd "$build/Bin/Release"
# shellcheck disable=SC2016
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" sh -c '
    SDL_AUDIODRIVER=dummy LD_PRELOAD="$1" taskset -c "$2" ./torvik >/dev/null 2>"$3" &
    game=$!
    window=$(timeout 60 xdotool search --sync --name "^Torvik\$" | head -n 1)
    xdotool windowfocus --sync "$window"
    sleep 3
    xdotool keydown Return; sleep 0.5; xdotool keyup Return
    # The level loads first: on a busy machine that takes seconds, and Escape during it only skips.
    sleep 8
    if [ "$4" = pause ]; then xdotool keydown Escape; sleep 0.5; xdotool keyup Escape; sleep 3; fi
    from=$(grep -c "^window " "$3" || true)
    sleep 20
    to=$(grep -c "^window " "$3" || true)
    kill "$game"; wait "$game" || true
    echo "$from $to" >>"$3"
' sh "$shim" "$cpus" "$log" "$screen"
range=$(tail -n 1 "$log")
from=${range% *} to=${range#* }
grep '^window ' "$log" | sed -n "$((from + 1)),${to}p" | awk -v cpus="$cpus" -v screen="$screen" '
    { size = substr($2, 1, length($2) - 1); frames += $3; seconds += $6; cpu += $8; game += $12 }
    END {
        if (frames == 0) { print "no frames reached the window"; exit 1 }
        printf "window %s on CPUs %s, %s: %d frames in %.1f s: %.1f fps, %.2f CPU-ms a frame (game thread %.2f)\n",
               size, cpus, screen, frames, seconds, frames / seconds, cpu / frames, game / frames
    }'
