#!/usr/bin/env bash
# Full-screen recording of a 1920x1080 X screen at 25 fps for 10 s: our
# capture library (plain, with application masking over 30 windows, and its
# X11 back-end alone) against ffmpeg's x11grab, one after the other on the
# same private Xvfb. Reports user+sys CPU per frame of
# each grabber's process, and what the X server spent meanwhile. The screen
# is still, so damage tracking reads next to nothing after the first frame;
# radidido-sc-whole is the capture with it off (a whole read every frame).
#
#   bench/x11/run_x11_bench.sh [path/to/x11_capture_bench] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${1:-${RADIDIDO_BUILD_DIR:-$root/build}/x86-64/bin/x11_capture_bench}
seconds=${2:-10}
fps=25
size=1920x1080
[ -x "$bench" ] || { echo "run_x11_bench: $bench not built (scripts/build x86-64)" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "run_x11_bench: Xvfb not installed" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "run_x11_bench: ffmpeg not installed" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to fd 3 when it is ready.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "run_x11_bench: Xvfb did not start" >&2; exit 1; }
display=":$(head -n1 "$work/display")"
export DISPLAY=$display
ticks=$(getconf CLK_TCK)

xvfb_cpu() { awk '{print $14 + $15}' "/proc/$xvfb_pid/stat"; }

# run NAME FRAMES_FILE COMMAND...: whole-process user+sys via bash's time.
run() {
  local name=$1 frames_file=$2
  shift 2
  local before after
  before=$(xvfb_cpu)
  local TIMEFORMAT='%U %S'
  { time "$@" >"$work/$name.out" 2>"$work/$name.err"; } 2>"$work/$name.time"
  after=$(xvfb_cpu)
  local frames
  frames=$("$frames_file" "$work/$name")
  read -r user sys <"$work/$name.time"
  awk -v n="$name" -v u="$user" -v s="$sys" -v f="$frames" -v xs="$((after - before))" -v t="$ticks" 'BEGIN {
    printf "%-18s frames=%-4d user=%6.2fs sys=%6.2fs cpu_per_frame=%7.3f ms   Xvfb_per_frame=%7.3f ms\n",
           n, f, u, s, f ? (u + s) * 1000 / f : 0, f ? xs / t * 1000 / f : 0 }'
}

ours_frames() { sed -n 's/.*frames=\([0-9]*\).*/\1/p' "$1.out"; }
ffmpeg_frames() { sed -n 's/^frame=\([0-9]*\)/\1/p' "$1.progress" | tail -n1; }

echo "display $display, ${size} at ${fps} fps for ${seconds} s"
run radidido-sc ours_frames "$bench" --mode sc --seconds "$seconds" --fps "$fps"
sed 's/^/  steady state: /' "$work/radidido-sc.out"
run radidido-sc-whole ours_frames "$bench" --mode sc --seconds "$seconds" --fps "$fps" --damage off
sed 's/^/  steady state: /' "$work/radidido-sc-whole.out"
run radidido-mask ours_frames "$bench" --mode mask --windows 30 --seconds "$seconds" --fps "$fps"
sed 's/^/  steady state: /' "$work/radidido-mask.out"
run radidido-backend ours_frames "$bench" --mode backend --seconds "$seconds" --fps "$fps"
sed 's/^/  steady state: /' "$work/radidido-backend.out"
run ffmpeg-x11grab ffmpeg_frames ffmpeg -hide_banner -nostdin -loglevel error -progress "$work/ffmpeg-x11grab.progress" \
  -f x11grab -framerate "$fps" -video_size "$size" -i "$display" -t "$seconds" -f rawvideo -y /dev/null
