#!/usr/bin/env bash
# CPU time per picture of the MP4 sink against the ffmpeg program, encoding the
# same raw BGRA pictures with the same settings: libx264, crf 23, key-frame
# interval 5 x the frame rate, yuv420p, fast-bilinear scaling, faststart.
# Both sides run on the same cores, so libx264 picks the same thread count.
#
#   bench/mp4/compare.sh [BIN_DIR] [PICTURES] [WIDTH] [HEIGHT]
#   BIN_DIR defaults to build/x86-64/bin; CORES (default 0-3) and RUNS
#   (default 3; the fastest run counts) are read from the environment.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/x86-64/bin}
n=${2:-100}
w=${3:-1920}
h=${4:-1080}
fps=25
cores=${CORES:-0-3}
runs=${RUNS:-3}
feeder="$bin/mp4_encode_raw"
[ -x "$feeder" ] || { echo "compare.sh: $feeder not found (build x86-64 first)" >&2; exit 2; }

# The encoded size the sink chooses: fitted into 1920 x 1080, multiples of 8.
read -r ow oh < <(awk -v w="$w" -v h="$h" 'BEGIN {
  if (w > 1920 || h > 1080) { r = w / h; if (r < 16 / 9) { h2 = 1080; w2 = int(r * 1080) } else { w2 = 1920; h2 = int(1920 / r) } }
  else { w2 = w; h2 = h }
  print int(w2 / 8) * 8, int(h2 / 8) * 8 }')

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=${w}x${h}:rate=$fps" -frames:v "$n" -pix_fmt bgra -f rawvideo "$tmp/frames.bgra"

# User + system CPU seconds of one command and its threads.
cpu() {
  python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f" % (r.ru_utime + r.ru_stime))' "$@"
}
best() {  # fastest of $runs runs
  local b="" t
  for _ in $(seq "$runs"); do
    t=$(cpu "$@")
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
  done
  echo "$b"
}

ff=$(best taskset -c "$cores" ffmpeg -v error -nostdin -f rawvideo -pix_fmt bgra -s "${w}x${h}" -r "$fps" \
  -i "$tmp/frames.bgra" -sws_flags fast_bilinear -s "${ow}x${oh}" -pix_fmt yuv420p \
  -c:v libx264 -crf 23 -g $((5 * fps)) -movflags +faststart -y "$tmp/ffmpeg.mp4")
ours=$(best taskset -c "$cores" "$feeder" "$tmp/frames.bgra" "$w" "$h" "$fps" "$tmp/sink.mp4")

frames() { ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
awk -v n="$n" -v ff="$ff" -v ours="$ours" -v w="$w" -v h="$h" -v ow="$ow" -v oh="$oh" -v cores="$cores" \
    -v ffsize="$(stat -c %s "$tmp/ffmpeg.mp4")" -v oursize="$(stat -c %s "$tmp/sink.mp4")" \
    -v fff="$(frames "$tmp/ffmpeg.mp4")" -v ourf="$(frames "$tmp/sink.mp4")" 'BEGIN {
  printf "%d pictures %dx%d BGRA -> %dx%d H.264, cores %s\n", n, w, h, ow, oh, cores
  printf "  ffmpeg   %8.2f ms CPU/picture  %9d bytes  %d frames\n", ff * 1000 / n, ffsize, fff
  printf "  CMp4Record %6.2f ms CPU/picture  %9d bytes  %d frames\n", ours * 1000 / n, oursize, ourf
  printf "  ratio    %8.3f (sink / ffmpeg)\n", ours / ff }'
