#!/usr/bin/env bash
# Whole-run benchmark: quality per bit beside ffmpeg. A still 1920x1080 Xvfb
# desktop (an xterm running top, an xclock ticking each second) recorded at
# the same bit rate by `radidido record` (h264, its defaults otherwise) and by
# `ffmpeg -f x11grab` + libx264 at its defaults, both at once on two cores;
# then by both at crf 23; ROUNDS times. Prints, per file, the mean PSNR
# of its decoded frames against a screenshot taken before the round, its bytes
# and where they go; then the means over the rounds.
#   bench/record/quality_vs_ffmpeg.sh [BUILD_DIR] [SECONDS] [BITRATE] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/x86-64}
seconds=${2:-10}
rate=${3:-1M}
rounds=${4:-4}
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
# report NAME FILE: its line, and NAME's sums over the rounds.
report() {
  local name=$1 file=$2 key=${1//-/_}
  local p bytes
  p=$(psnr "$file")
  bytes=$(stat -c %s "$file")
  printf '%-16s PSNR %9s dB  %9d bytes  %s\n' "$name" "$p" "$bytes" "$(grep -m1 -o 'h264 (libx264)[^;]*' "$work/$name.log" || true)"
  printf '%-16s   %s\n' "" "$(packets "$file")"
  local frames
  frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file")
  [ "$frames" -ge $((seconds * fps)) ] || printf '%-16s   fell behind: %d of %d frames\n' "" "$frames" $((seconds * fps))
  eval "${key}_psnr=\$(echo \"\${${key}_psnr:-0} + $p\" | bc -l) ${key}_bytes=\$(( \${${key}_bytes:-0} + bytes ))"
}
ours() { run "radidido-$1" "$radidido" record "$work/r_$1.mp4" -y --display x11 --audio none --fps $fps --seconds "$seconds" "${@:2}"; }
theirs() {
  run "ffmpeg-$1" ffmpeg -nostdin -y -loglevel error -f x11grab -framerate $fps -video_size 1920x1080 -i "$display" \
    -t "$seconds" -c:v libx264 "${@:2}" -pix_fmt yuv420p "$work/f_$1.mp4"
}

# top's lines and the clock differ between runs one after the other far more
# than the two encoders do: both record the same seconds of the screen at
# once, on the same two cores (together they take about a third of them on
# this screen; the frame counts show that neither fell behind). Each round
# takes a new screenshot.
for round in $(seq "$rounds"); do
  echo "round $round:"
  shot
  for mode in rate crf; do
    if [ $mode = rate ]; then mine=(--bitrate "$rate"); other=(-b:v "$rate"); else mine=(--crf 23); other=(-crf 23); fi
    ours $mode "${mine[@]}" &
    pid=$!
    theirs $mode "${other[@]}"
    wait $pid
    report "radidido-$mode" "$work/r_$mode.mp4"
    report "ffmpeg-$mode" "$work/f_$mode.mp4"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
mean() { echo "scale=3; $1 / $rounds" | bc -l; }
for name in radidido_rate ffmpeg_rate radidido_crf ffmpeg_crf; do
  eval "${name}_psnr=\$(mean \$${name}_psnr) ${name}_bytes=\$(( ${name}_bytes / rounds ))"
done
echo "means of $rounds rounds:"
verdict() { if [ "$(echo "$2" | bc -l)" = 1 ]; then echo "met  $1"; else echo "MISS $1"; fi; }
verdict "at $rate: PSNR no worse than ffmpeg's ($radidido_rate_psnr vs $ffmpeg_rate_psnr dB)" "$radidido_rate_psnr >= $ffmpeg_rate_psnr"
verdict "at $rate: bytes no more than ffmpeg's ($radidido_rate_bytes vs $ffmpeg_rate_bytes)" "$radidido_rate_bytes <= $ffmpeg_rate_bytes"
verdict "at crf 23: PSNR no worse than ffmpeg's ($radidido_crf_psnr vs $ffmpeg_crf_psnr dB)" "$radidido_crf_psnr >= $ffmpeg_crf_psnr"
verdict "at crf 23: bytes no more than ffmpeg's ($radidido_crf_bytes vs $ffmpeg_crf_bytes)" "$radidido_crf_bytes <= $ffmpeg_crf_bytes"
