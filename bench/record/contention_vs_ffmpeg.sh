#!/usr/bin/env bash
# Whole-run benchmark of a busy machine: `radidido record` of a 1920x1080 Xvfb
# screen with moving content and a tone at 25 fps for 20 s, next to
# `ffmpeg -f x11grab` + libx264 (crf 23, key frame every 125 frames, yuv420p,
# faststart) with a 48 kHz mono AAC tone, each on two cores that two busy
# loops share. Prints each side's video and audio durations (where the streams
# end) and the distinct pictures its video shows.
#   bench/record/contention_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]   (default build/x86-64, 20)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/x86-64}
seconds=${2:-20}
radidido=$build/bin/radidido
. "$here/common.sh"
require "$radidido" Xvfb ffmpeg ffprobe taskset cc bc

fps=25
start_screen

# Two processes that spin on the recorders' two cores.
for _ in 1 2; do
  taskset -c 0,1 sh -c 'while :; do :; done' &
  load_pids="$load_pids $!"
done

# name, output, command...; fills <name>_video, <name>_audio, <name>_distinct
measure() {
  local name=$1; shift
  local out=$1; shift
  taskset -c 0,1 "$@" >"$work/$name.log" 2>&1
  local video audio pictures
  video=$(stream_end "$out" v)
  audio=$(stream_end "$out" a)
  pictures=$(distinct_pictures "$out")
  printf '%-9s video %7.3f s  audio %7.3f s  |video - audio| %6.3f s  distinct pictures %4d of %d slots\n' \
    "$name" "$video" "$audio" "$(echo "v = $video - $audio; if (v < 0) -v else v" | bc -l)" "$pictures" \
    $((seconds * fps))
  eval "${name}_video=$video ${name}_audio=$audio ${name}_distinct=$pictures"
}

measure radidido "$work/radidido.mp4" \
  "$radidido" record "$work/radidido.mp4" --display x11 --audio tone --fps $fps --seconds "$seconds"
measure ffmpeg "$work/ffmpeg.mp4" \
  ffmpeg -nostdin -y -loglevel error -f x11grab -framerate $fps -video_size 1920x1080 -draw_mouse 1 -i "$display" \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t "$seconds" \
  -c:v libx264 -crf 23 -g $((5 * fps)) -pix_fmt yuv420p -c:a aac -ac 1 -b:a 64k -movflags +faststart \
  "$work/ffmpeg.mp4"
sed -n 's/^recorded /radidido summary: /p' "$work/radidido.log"

echo
verdict() { if [ "$(echo "$2" | bc -l)" = 1 ]; then echo "met  $1"; else echo "MISS $1"; fi; }
gap=$(echo "v = $radidido_video - $radidido_audio; if (v < 0) -v else v" | bc -l)
verdict "|video - audio| at most one frame + 0.1 s ($gap s)" "$gap <= 1 / $fps + 0.1"
verdict "at least ffmpeg's distinct pictures ($radidido_distinct vs $ffmpeg_distinct)" \
  "$radidido_distinct >= $ffmpeg_distinct"
