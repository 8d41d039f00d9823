#!/usr/bin/env bash
# Whole-run benchmark: whether each codec's defaults keep up with a moving
# 1920x1080 Xvfb screen at 25 fps on two cores. Per codec, `radidido record`
# at its defaults (plus ffmpeg -f x11grab + libx264 at its defaults beside it):
# distinct pictures in the file, slots that repeat the picture before, pictures
# dropped at the encoder's input, CPU time, peak memory, and how long the run
# lasted beyond the recording (the stop's wait).
#   bench/record/realtime_codecs.sh [BUILD_DIR] [SECONDS] [CODEC...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/x86-64}
seconds=${2:-10}
shift $(($# > 2 ? 2 : $#))
codecs=("${@:-h264 h265 vp9 av1}")
read -r -a codecs <<<"${codecs[*]}"
radidido=$build/bin/radidido
. "$here/common.sh"
require "$radidido" Xvfb ffmpeg ffprobe taskset cc /usr/bin/time bc
fps=25
slots=$((seconds * fps))
start_screen motion
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"

# name, output, command...
measure() {
  local name=$1 out=$2; shift 2
  local t0 t1
  t0=$(date +%s.%N)
  taskset -c 0,1 /usr/bin/time -f "%U %S %M" -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1 || true
  t1=$(date +%s.%N)
  local user sys rss
  read -r user sys rss < <(tail -n1 "$work/$name.time")
  local repeated encdrop distinct duration
  repeated=$(sed -n 's/.*constant [0-9]* fps: \([0-9]*\) slots repeat.*/\1/p' "$work/$name.log")
  encdrop=$(sed -n "s/.* \([0-9]*\) pictures dropped at the encoder's input.*/\1/p" "$work/$name.log")
  distinct=$(distinct_pictures "$out")
  duration=$(stream_end "$out" v)
  # WebM keeps no stream duration: the file's then.
  [ "$(echo "$duration > 0.01" | bc -l)" = 1 ] ||
    duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out")
  printf '%-8s distinct %4d of %d  repeated %4s  encoder drops %4s  video %6.2f s  cpu %6.2f s  peak rss %7.1f MB  over %5.2f s  %7.2f MB\n' \
    "$name" "$distinct" "$slots" "${repeated:-0}" "${encdrop:-0}" "$duration" "$(echo "$user + $sys" | bc -l)" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$t1 - $t0 - $seconds" | bc -l)" "$(echo "$(stat -c %s "$out") / 1000000" | bc -l)"
  eval "${name}_distinct=$distinct ${name}_rss=$rss"
}

measure ffmpeg "$work/ffmpeg.mp4" \
  ffmpeg -nostdin -y -loglevel error -f x11grab -framerate $fps -video_size 1920x1080 -i "$display" \
  -t "$seconds" -c:v libx264 -pix_fmt yuv420p "$work/ffmpeg.mp4"
for codec in "${codecs[@]}"; do
  ext=mp4; [ "$codec" = vp9 ] && ext=webm
  measure "$codec" "$work/$codec.$ext" \
    "$radidido" record "$work/$codec.$ext" --codec "$codec" ${RADIDIDO_ARGS:-} --display x11 --audio none \
    --fps $fps --seconds "$seconds"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
verdict() { if [ "$(echo "$2" | bc -l)" = 1 ]; then echo "met  $1"; else echo "MISS $1"; fi; }
for codec in "${codecs[@]}"; do
  d=${codec}_distinct
  verdict "$codec: at least 95% of $slots slots distinct (${!d})" "${!d} >= 0.95 * $slots"
done
if [ -n "${h264_rss:-}" ] && [ -n "${av1_rss:-}" ]; then
  verdict "av1: peak memory at most twice h264's ($av1_rss kB vs $h264_rss kB)" "$av1_rss <= 2 * $h264_rss"
fi
