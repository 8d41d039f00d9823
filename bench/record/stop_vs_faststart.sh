#!/usr/bin/env bash
# Stop time of a long recording: what `radidido record` spends after the last
# picture turning its fragmented MP4 into an ordinary one (the remux that
# `radidido repair` runs too), next to ffmpeg's own faststart rewrite of the
# same file (`ffmpeg -c copy -movflags +faststart`). The file is a recording of
# MINUTES minutes (default 10) made the way the stream maker writes it
# (fragments of 250 ms), at 1920x1080 and 25 fps, by ffmpeg from a test pattern
# so that the benchmark does not take the recording's own ten minutes.
#   bench/record/stop_vs_faststart.sh [BUILD_DIR] [MINUTES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/x86-64}
minutes=${2:-10}
radidido=$build/bin/radidido
. "$here/common.sh"
require "$radidido" ffmpeg taskset bc

seconds=$((minutes * 60))
echo "making a fragmented ${minutes}-minute recording..."
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=25" -f lavfi -i "sine=frequency=440" \
  -t "$seconds" -c:v libx264 -preset ultrafast -crf 23 -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k \
  -movflags empty_moov+default_base_moof -frag_duration 250000 "$work/fragmented.mp4"
size=$(stat -c %s "$work/fragmented.mp4")

# Each from a cold file cache would measure the disk; both read the same warm file.
cat "$work/fragmented.mp4" >/dev/null
elapsed() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
# The copy's dirty pages are written out first, so neither side pays for them.
cp "$work/fragmented.mp4" "$work/ours.mp4"
sync
ours=$(elapsed taskset -c 0,1 "$radidido" repair "$work/ours.mp4")
sync
theirs=$(elapsed taskset -c 0,1 ffmpeg -nostdin -y -loglevel error -i "$work/fragmented.mp4" -c copy \
  -movflags +faststart "$work/faststart.mp4")

printf 'file %.1f MB, %d s\n' "$(echo "$size / 1000000" | bc -l)" "$seconds"
printf 'radidido (remux at stop)  %6.2f s\n' "$ours"
printf 'ffmpeg faststart rewrite  %6.2f s\n' "$theirs"
if [ "$(echo "$ours <= 1.5 * $theirs" | bc -l)" = 1 ]; then echo "met  stop time at most 1.5 x ffmpeg's"; else
  echo "MISS stop time at most 1.5 x ffmpeg's"; fi
