#!/usr/bin/env bash
# Whole-run benchmark of high rates: `radidido record --fps 60` of a source that
# moves every 5 ms (faster than the rate), next to `ffmpeg -f x11grab
# -framerate 60` + libx264 at the same settings (preset ultrafast, crf 23, the
# same key-frame interval and look-ahead, yuv420p, faststart): 1280x720 on two
# cores, 1920x1080 on four. Prints CPU time, frames, distinct pictures and peak
# memory of each, then the capture loop's deadline jitter at 25, 30 and 60 fps.
#   bench/record/rate_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/x86-64}
seconds=${2:-10}
radidido=$build/bin/radidido
. "$here/common.sh"
require "$radidido" Xvfb ffmpeg ffprobe taskset cc /usr/bin/time bc
fps=60
animator_ms=5
start_screen motion

# name, cores, output, command...; fills <name>_cpu, _frames, _distinct
measure() {
  local name=$1 cores=$2 out=$3
  shift 3
  taskset -c "$cores" /usr/bin/time -f "%U %S %M" -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1
  read -r user sys rss < <(tail -n1 "$work/$name.time")
  local frames distinct cpu
  frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$out")
  distinct=$(distinct_pictures "$out")
  cpu=$(echo "$user + $sys" | bc -l)
  printf '%-14s cpu %7.2f s  frames %5d of %d  distinct %5d (%5.1f%%)  peak rss %7.1f MB\n' "$name" "$cpu" "$frames" \
    $((seconds * fps)) "$distinct" "$(echo "100 * $distinct / ($seconds * $fps)" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
  eval "${name}_cpu=$cpu ${name}_frames=$frames ${name}_distinct=$distinct"
}

# The region reaches down to the screen's bottom, where the boxes move.
run_pair() {
  local tag=$1 cores=$2 w=$3 h=$4 y=$((1080 - $4))
  measure "radidido$tag" "$cores" "$work/r$tag.mp4" \
    "$radidido" record "$work/r$tag.mp4" --display x11 --audio none --fps $fps --seconds "$seconds" \
    --region "0,$y,$w,$h" --preset ultrafast
  measure "ffmpeg$tag" "$cores" "$work/f$tag.mp4" \
    ffmpeg -nostdin -y -loglevel error -f x11grab -framerate $fps -video_size "${w}x$h" -draw_mouse 1 -i "$display+0,$y" \
    -t "$seconds" -c:v libx264 -preset ultrafast -crf 23 -g $((2 * fps)) -rc-lookahead $((fps / 4)) -pix_fmt yuv420p \
    -movflags +faststart "$work/f$tag.mp4"
}

echo "1280x720 at $fps fps, 2 cores:"
run_pair 720 0,1 1280 720
echo "1920x1080 at $fps fps, 4 cores:"
run_pair 1080 0-3 1920 1080
echo "capture loop alone (2 cores):"
taskset -c 0,1 "$build/bin/capture_jitter_bench" --x11 --seconds 5

echo
verdict() { if [ "$(echo "$2" | bc -l)" = 1 ]; then echo "met  $1"; else echo "MISS $1"; fi; }
verdict "720p60: at least 99% distinct pictures ($radidido720_distinct of $((seconds * fps)))" \
  "$radidido720_distinct >= 0.99 * $seconds * $fps"
verdict "720p60: CPU time at most ffmpeg's ($radidido720_cpu s vs $ffmpeg720_cpu s)" "$radidido720_cpu <= $ffmpeg720_cpu"
verdict "1080p60 on 4 cores: at least 99% distinct pictures ($radidido1080_distinct of $((seconds * fps)))" \
  "$radidido1080_distinct >= 0.99 * $seconds * $fps"
