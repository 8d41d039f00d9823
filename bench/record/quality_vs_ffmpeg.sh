#!/usr/bin/env bash
# Whole-run benchmark: quality per bit beside ffmpeg. A still 1920x1080 Xvfb
# desktop (an xterm running top, an xclock ticking each second) recorded at
# the same bit rate by `radidido record` (h264, its defaults otherwise) and by
# `ffmpeg -f x11grab` + libx264 at its defaults, one after the other, on two
# cores; then by both at crf 23. Prints, per file, the mean PSNR of its
# decoded frames against a screenshot taken between the runs, and its bytes.
#   bench/record/quality_vs_ffmpeg.sh [BUILD_DIR] [SECONDS] [BITRATE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/x86-64}
seconds=${2:-10}
rate=${3:-1M}
radidido=$build/bin/radidido
. "$here/common.sh"
require "$radidido" Xvfb ffmpeg ffprobe taskset cc xterm xclock bc
fps=25
start_screen still
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"

shot() { ffmpeg -nostdin -v error -y -f x11grab -video_size 1920x1080 -i "$display" -frames:v 1 "$work/shot.png"; }
# Mean PSNR (all planes, in yuv444p) of a file's frames against the screenshot.
psnr() {
  ffmpeg -nostdin -i "$1" -loop 1 -i "$work/shot.png" -filter_complex \
    "[0:v]format=yuv444p[d];[1:v]format=yuv444p[r];[d][r]psnr=shortest=1" -f null - 2>&1 |
    sed -n 's/.*PSNR .* average:\([0-9.inf]*\).*/\1/p' | tail -n1
}
# Where a file's video bytes go: key frames against the rest, the first
# second against the rest.
packets() {
  ffprobe -v error -select_streams v -show_entries packet=pts_time,size,flags -of csv=p=0 "$1" | awk -F, '
    { if ($3 ~ /K/) { keys++; keyBytes += $2 } else { other += $2; n++ }
      if ($1 < 1) first += $2; else rest += $2 }
    END { printf "%d key frames %d bytes, %d others %d bytes; first second %d bytes, after it %d\n",
          keys, keyBytes, n, other, first, rest }'
}
run() {
  local name=$1; shift
  taskset -c "$cores" "$@" >"$work/$name.log" 2>&1
}
report() {
  local name=$1 file=$2
  local p bytes
  p=$(psnr "$file")
  bytes=$(stat -c %s "$file")
  printf '%-16s PSNR %6s dB  %9d bytes  %s\n' "$name" "$p" "$bytes" "$(grep -m1 -o 'h264 (libx264)[^;]*' "$work/$name.log" || true)"
  printf '%-16s   %s\n' "" "$(packets "$file")"
  eval "${name//-/_}_psnr=$p ${name//-/_}_bytes=$bytes"
}

shot
for mode in rate crf; do
  if [ $mode = rate ]; then ours=(--bitrate "$rate"); theirs=(-b:v "$rate"); else ours=(--crf 23); theirs=(-crf 23); fi
  run "radidido-$mode" "$radidido" record "$work/r_$mode.mp4" --display x11 --audio none --fps $fps \
    --seconds "$seconds" "${ours[@]}"
  run "ffmpeg-$mode" ffmpeg -nostdin -y -loglevel error -f x11grab -framerate $fps -video_size 1920x1080 -i "$display" \
    -t "$seconds" -c:v libx264 "${theirs[@]}" -pix_fmt yuv420p "$work/f_$mode.mp4"
  report "radidido-$mode" "$work/r_$mode.mp4"
  report "ffmpeg-$mode" "$work/f_$mode.mp4"
done
# ffmpeg with our key-frame interval (2 s), to tell its share of the bytes.
run ffmpeg-rate-g2s ffmpeg -nostdin -y -loglevel error -f x11grab -framerate $fps -video_size 1920x1080 -i "$display" \
  -t "$seconds" -c:v libx264 -b:v "$rate" -g $((2 * fps)) -pix_fmt yuv420p "$work/f_g2s.mp4"
report ffmpeg-rate-g2s "$work/f_g2s.mp4"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
verdict() { if [ "$(echo "$2" | bc -l)" = 1 ]; then echo "met  $1"; else echo "MISS $1"; fi; }
verdict "at $rate: PSNR no worse than ffmpeg's ($radidido_rate_psnr vs $ffmpeg_rate_psnr dB)" "$radidido_rate_psnr >= $ffmpeg_rate_psnr"
verdict "at $rate: bytes no more than ffmpeg's ($radidido_rate_bytes vs $ffmpeg_rate_bytes)" "$radidido_rate_bytes <= $ffmpeg_rate_bytes"
verdict "at crf 23: PSNR no worse than ffmpeg's ($radidido_crf_psnr vs $ffmpeg_crf_psnr dB)" "$radidido_crf_psnr >= $ffmpeg_crf_psnr"
