#!/usr/bin/env bash
# Whole-run benchmark of what the stream maker writes besides one file, on a
# 1920x1080 Xvfb screen with moving content at 25 fps, two cores:
#  - the replay ring's memory per minute held (from the summary), beside the
#    bytes a minute of the same recording takes in a file, ours and ffmpeg's;
#  - the extra CPU of a live copy to an rtmp listener on the loopback
#    interface (a file and a stream against the file alone), beside ffmpeg's
#    tee muxer doing the same.
#   bench/record/outputs_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/x86-64}
seconds=${2:-20}
radidido=$build/bin/radidido
. "$here/common.sh"
require "$radidido" Xvfb ffmpeg ffprobe taskset cc bc /usr/bin/time
fps=25
start_screen motion

# name command...: CPU seconds and peak RSS (kB) into ${name}_cpu, ${name}_rss
measure() {
  local name=$1; shift
  taskset -c 0,1 /usr/bin/time -f "%U %S %M" -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1
  read -r user sys rss < <(tail -n1 "$work/$name.time")
  eval "${name}_cpu=$(echo "$user + $sys" | bc -l) ${name}_rss=$rss"
}
# A listener that takes the stream and throws it away; its port.
listen() {
  local port=$((20000 + RANDOM % 20000))
  ffmpeg -nostdin -v error -listen 1 -i "rtmp://127.0.0.1:$port/live/bench" -c copy -f null - >/dev/null 2>&1 &
  for _ in $(seq 100); do grep -q ":$(printf '%04X' $port) 00000000:0000 0A" /proc/net/tcp && break; sleep 0.05; done
  echo $port
}
x264=(-c:v libx264 -crf 23 -g $((2 * fps)) -rc-lookahead $((fps / 4)) -pix_fmt yuv420p)
grab=(-f x11grab -framerate $fps -video_size 1920x1080 -draw_mouse 1 -i "$display" -t "$seconds")

# The replay ring: all of the recording held (a ring longer than the run).
measure replay "$radidido" record --display x11 --audio none --fps $fps --seconds "$seconds" --replay 3600
held=$(grep -o 'the replay buffer ([0-9.]* [kMG]*B held)' "$work/replay.log" | grep -o '[0-9.]* [kMG]*B')
held_bytes=$(echo "$held" | awk '{ m = $2 == "GB" ? 1e9 : $2 == "MB" ? 1e6 : $2 == "kB" ? 1e3 : 1; print $1 * m }')
measure file "$radidido" record "$work/file.mp4" --display x11 --audio none --fps $fps --seconds "$seconds"
measure ffmpeg ffmpeg -nostdin -y -loglevel error "${grab[@]}" "${x264[@]}" -movflags +faststart "$work/ffmpeg.mp4"
per_minute() { echo "$1 * 60 / $seconds / 1000000" | bc -l; }
printf 'replay ring   %6.1f MB a minute held, peak rss %7.1f MB\n' "$(per_minute "$held_bytes")" "$(echo "$replay_rss / 1024" | bc -l)"
printf 'our file      %6.1f MB a minute,      peak rss %7.1f MB\n' "$(per_minute "$(stat -c %s "$work/file.mp4")")" "$(echo "$file_rss / 1024" | bc -l)"
printf 'ffmpeg file   %6.1f MB a minute,      peak rss %7.1f MB\n' "$(per_minute "$(stat -c %s "$work/ffmpeg.mp4")")" "$(echo "$ffmpeg_rss / 1024" | bc -l)"

# A live copy beside the file.
port=$(listen)
measure streamed "$radidido" record "$work/tee.mp4" "rtmp://127.0.0.1:$port/live/bench" --display x11 --audio none \
  --fps $fps --seconds "$seconds"
port=$(listen)
measure ffmpeg_tee ffmpeg -nostdin -y -loglevel error "${grab[@]}" "${x264[@]}" -flags +global_header -map 0 -f tee \
  "[movflags=+faststart]$work/ffmpeg_tee.mp4|[f=flv]rtmp://127.0.0.1:$port/live/bench"
extra=$(echo "$streamed_cpu - $file_cpu" | bc -l)
ffmpeg_extra=$(echo "$ffmpeg_tee_cpu - $ffmpeg_cpu" | bc -l)
printf 'streamed copy: %+.2f s CPU (%.2f with, %.2f without); ffmpeg tee: %+.2f s (%.2f with, %.2f without)\n' \
  "$extra" "$streamed_cpu" "$file_cpu" "$ffmpeg_extra" "$ffmpeg_tee_cpu" "$ffmpeg_cpu"
