#!/usr/bin/env bash
# Whole-run benchmark: `radidido record` of a 1920x1080 Xvfb screen at 25 fps,
# through the stream maker and through the built-in sink, each next to
# `ffmpeg -f x11grab` + libx264 with the same settings (crf 23, the same
# key-frame interval and look-ahead, yuv420p, faststart), on two cores. Prints CPU
# time, frames written (and how many are distinct pictures) and peak memory
# of each.
#   bench/record/record_vs_ffmpeg.sh [BUILD_DIR] [motion|still] [SECONDS]
# motion (default, 10 s): boxes moving over half the screen every 20 ms.
# still (20 s): an xterm running top and an xclock ticking each second; the
#   stream maker with --vfr and the capture library alone are also measured
#   there, the latter with damage tracking on and off (every frame a whole read).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/x86-64}
scene=${2:-motion}
radidido=$build/bin/radidido
tools=(Xvfb ffmpeg ffprobe taskset cc /usr/bin/time)
[ "$scene" = still ] && tools+=(xterm xclock)
. "$here/common.sh"
require "$radidido" "${tools[@]}"

if [ "$scene" = still ]; then seconds=${3:-20}; else seconds=${3:-10}; fi
fps=25
start_screen "$scene"

# The default path (the host's stream maker: key frame every 2 s, a quarter
# second of look-ahead, fragments while recording, a remux at the end) and the
# module's built-in sink (key frame every 5 s), each next to ffmpeg set alike.
measure radidido "$work/radidido.mp4" \
  "$radidido" record "$work/radidido.mp4" --display x11 --audio none --fps $fps --seconds $seconds
measure ffmpeg "$work/ffmpeg.mp4" \
  ffmpeg -nostdin -y -loglevel error -f x11grab -framerate $fps -video_size 1920x1080 -draw_mouse 1 -i "$display" \
  -t $seconds -c:v libx264 -crf 23 -g $((2 * fps)) -rc-lookahead $((fps / 4)) -pix_fmt yuv420p \
  -movflags +faststart "$work/ffmpeg.mp4"
measure builtin "$work/builtin.mp4" \
  "$radidido" record "$work/builtin.mp4" --builtin-mp4 --display x11 --audio none --fps $fps --seconds $seconds
measure ffmpeg5s "$work/ffmpeg5s.mp4" \
  ffmpeg -nostdin -y -loglevel error -f x11grab -framerate $fps -video_size 1920x1080 -draw_mouse 1 -i "$display" \
  -t $seconds -c:v libx264 -crf 23 -g $((5 * fps)) -pix_fmt yuv420p -movflags +faststart "$work/ffmpeg5s.mp4"

if [ "$scene" = still ]; then
  # Only the pictures that changed are encoded: far fewer frames, the same duration.
  measure vfr "$work/vfr.mp4" \
    "$radidido" record "$work/vfr.mp4" --vfr --display x11 --audio none --fps $fps --seconds $seconds
  bench=$build/bin/x11_capture_bench
  for damage in on off; do
    taskset -c 0,1 "$bench" --mode sc --seconds "$seconds" --fps $fps --damage $damage | sed "s/^/capture alone, damage $damage: /"
  done
fi

echo
verdict() { if [ "$(echo "$2" | bc -l)" = 1 ]; then echo "met  $1"; else echo "MISS $1"; fi; }
verdict "CPU time at most ffmpeg's ($radidido_cpu s vs $ffmpeg_cpu s)" "$radidido_cpu <= $ffmpeg_cpu"
verdict "at least 99% of $((seconds * fps)) frames ($radidido_frames)" "$radidido_frames >= 0.99 * $seconds * $fps"
verdict "peak memory at most 1.2 x ffmpeg's ($radidido_rss kB vs $ffmpeg_rss kB)" "$radidido_rss <= 1.2 * $ffmpeg_rss"
verdict "built-in sink: CPU time at most ffmpeg's ($builtin_cpu s vs $ffmpeg5s_cpu s)" "$builtin_cpu <= $ffmpeg5s_cpu"
if [ "$scene" = still ]; then
  verdict "--vfr: CPU time at most 0.2 x ffmpeg's ($vfr_cpu s vs $ffmpeg_cpu s)" "$vfr_cpu <= 0.2 * $ffmpeg_cpu"
fi
