#!/usr/bin/env bash
# Whole-run benchmark: `radidido record` of a 1920x1080 Xvfb screen with
# moving content at 25 fps on two cores, once per codec at its defaults.
# Prints, per codec, CPU time, frames and distinct pictures, the slots that
# repeat the picture before them, and peak memory.
#   bench/record/codecs_realtime.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/x86-64}
radidido=$build/bin/radidido
. "$here/common.sh"
require "$radidido" Xvfb ffmpeg ffprobe taskset cc bc /usr/bin/time
seconds=${2:-10}
fps=25
start_screen motion

for codec in h264 h265 vp9 av1; do
  ext=mp4
  [ "$codec" = vp9 ] && ext=webm
  measure "$codec" "$work/$codec.$ext" \
    "$radidido" record "$work/$codec.$ext" --display x11 --audio none --fps $fps --seconds "$seconds" --codec "$codec"
done

echo
verdict() { if [ "$(echo "$2" | bc -l)" = 1 ]; then echo "met  $1"; else echo "MISS $1"; fi; }
for codec in h264 h265 vp9 av1; do
  frames=${codec}_frames
  verdict "$codec: at least 99% of $((seconds * fps)) frames (${!frames})" "${!frames} >= 0.99 * $seconds * $fps"
done
verdict "av1: peak memory at most twice h264's ($av1_rss kB vs $h264_rss kB)" "$av1_rss <= 2 * $h264_rss"
