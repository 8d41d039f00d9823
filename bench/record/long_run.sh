#!/usr/bin/env bash
# Whole-run benchmark: whether every picture gets its own slot over a long
# recording. A private 1920x1080 Xvfb whose animator shows the time in each
# drawing (every 5 ms), a private PulseAudio for live sound, and
# `radidido record` at 25 fps for SECONDS, everything on the two CORES given.
# The file is then judged by what it holds: video and audio durations, pictures,
# slots that show the same time as the slot before (repeated), pictures skipped
# between two slots (lost), how far the pictures' times stray from their slots,
# tenths of a second without sound, and the peak memory of the first and the
# last minute; the summary's own lines beside them. One table row per run.
# The X server and the animator run at a higher priority than the recorder, so
# that what the judge sees repeated is the recorder's doing.
#   bench/record/long_run.sh BUILD_DIR SECONDS SINK AUDIO CORES [LABEL]
#     SINK: stream (the host's stream maker) or builtin (--builtin-mp4)
#     AUDIO: none, tone, mic (a sine source, as pulse:NAME) or desktop (the
#            default sink's monitor while paplay plays a tone into the sink)
#     CORES: for taskset, e.g. 9,10
#   bench/record/long_run.sh --judge FILE LABEL AUDIO SECONDS [MEMORY]
#     judges a recording kept before (MEMORY: its memory samples)
# $KEEP, when set to a folder, keeps the recording and its logs there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
judge_only=""
if [ "${1:-}" = --judge ]; then
  [ $# -ge 5 ] || { sed -n '11,19p' "$0" >&2; exit 2; }
  judge_only=1 judge_file=$(realpath "$2") label=$3 audio=$4 seconds=$5 judge_memory=${6:+$(realpath "$6")}
  build=$root/build/release sink=stream
else
  [ $# -ge 5 ] || { sed -n '11,19p' "$0" >&2; exit 2; }
  build=$1 seconds=$2 sink=$3 audio=$4 cores=$5
  label=${6:-$sink-$audio-${seconds}s}
  # Everything this run starts stays on its cores: the recorder, the X server, the sound server.
  taskset -cp "$cores" $$ >/dev/null
fi
radidido=$build/bin/radidido
fps=25
animator_ms=5 animator_clock=1
. "$here/common.sh"
[ "$judge_only" ] || require "$radidido" Xvfb ffmpeg ffprobe taskset cc python3 pulseaudio pactl paplay
pulse_pid=""; player_pid=""; sampler_pid=""
trap 'for pid in $sampler_pid $player_pid $pulse_pid; do kill "$pid" 2>/dev/null || true; done; cleanup' EXIT

# judge FILE LABEL AUDIO SECONDS STATUS LOAD: one table row for a recording.
judge() {
  local file=$1 label=$2 audio=$3 seconds=$4 status=$5 load=$6
  # The time each picture shows (the animator's squares, read as the mean of each square) and its
  # time in the file, as the file holds them (no frames made up or left out by the decoder).
  ffmpeg -nostdin -v info -i "$file" -map 0:v:0 -fps_mode passthrough \
    -vf "crop=960:40:0:0,scale=24:1:flags=area,format=gray,showinfo" -f rawvideo -y "$work/codes" 2>&1 |
    tr '\r' '\n' | sed -n 's/.*Parsed_showinfo.* pts_time:\([^ ]*\).*/\1/p' >"$work/pts"
  if [ "$audio" != none ]; then
    ffmpeg -nostdin -v error -i "$file" -map 0:a:0 -ac 1 -ar 8000 -f s16le - >"$work/sound" 2>"$work/decode.log" || true
  else
    : >"$work/sound"
  fi
  local video sound=0
  video=$(stream_end "$file" v)
  [ "$audio" = none ] || sound=$(stream_end "$file" a)
  [ -s "$work/memory" ] || : >"$work/memory"
  python3 - "$work" "$seconds" "$fps" "$label" "$status" "$video" "$sound" "$load" <<'EOF'
import sys, struct, statistics
work, seconds, fps, label, status, video, sound, load = sys.argv[1:]
seconds, fps = int(seconds), int(fps)
slot = 1000.0 / fps
raw = open(f"{work}/codes", "rb").read()
codes = [int("".join("1" if b > 127 else "0" for b in raw[i:i + 24]), 2) for i in range(0, len(raw) - 23, 24)]
pts = [float(l) for l in open(f"{work}/pts") if l.strip()]
slots = [round(t * fps) for t in pts]
# Between two pictures of the file: the slots they skip show the picture before (repeated), so
# does a picture showing the same time as the one before; a picture that shows more time passed
# than slots went by leaves pictures out (lost).
repeated = lost = unreadable = 0
for (a, sa), (b, sb) in zip(zip(codes, slots), zip(codes[1:], slots[1:])):
    d, gone = b - a, sb - sa
    repeated += max(0, gone - 1)
    if d < 0 or d > 10000:
        unreadable += 1
    elif d < slot / 2:
        repeated += 1
    else:
        lost += max(0, round(d / slot) - gone)
# How far each picture's time strays from its slot's, against the median (the start's offset).
offsets = [c - t * 1000 for c, t in zip(codes, pts)]
med = statistics.median(offsets) if offsets else 0
stray = max((abs(o - med) for o in offsets), default=0)
# Tenths of a second of sound below -40 dBFS, from 0.2 s on.
snd = open(f"{work}/sound", "rb").read()
n = len(snd) // 2
samples = struct.unpack(f"<{n}h", snd[:n * 2])
silent, first = 0, []
for i in range(2, n // 800):
    chunk = samples[i * 800:(i + 1) * 800]
    if (sum(s * s for s in chunk) / len(chunk)) ** 0.5 < 328:
        silent += 1
        if len(first) < 3: first.append(f"{i / 10:.1f}")
# Peak memory of the first and the last minute (a quarter of a shorter run).
mem = [tuple(map(int, l.split())) for l in open(f"{work}/memory") if len(l.split()) == 3]
span = min(60, max(1, seconds // 4))
head = max((r for t, r, _ in mem if t < span), default=0)
tail = max((r for t, r, _ in mem if t >= seconds - span), default=0)
cpu = mem[-1][2] / 100 if mem else 0
tenths = max(0, n // 800 - 2)
shown = slots[-1] - slots[0] + 1 if slots else 0
print(f"{label:<22} exit {status}  video {float(video):8.2f} s  audio {float(sound):8.2f} s  pictures {len(codes):6d}"
      f" in {shown:6d} slots  repeated {repeated:5d} ({100 * repeated / max(1, shown):.2f}%)"
      f"  lost {lost:5d} ({100 * lost / max(1, shown):.2f}%)  unreadable {unreadable}  stray {stray:5.0f} ms"
      f"  silent tenths {silent}/{tenths}{' at ' + ','.join(first) if first else ''}"
      f"  rss {head / 1024:6.1f} -> {tail / 1024:6.1f} MB  cpu {cpu:7.1f} s  load {load}")
EOF
  [ -s "$work/decode.log" ] && sed "s/^/  $label decode: /" "$work/decode.log" | head -5
  return 0
}

# A file recorded before, judged again: long_run.sh --judge FILE LABEL AUDIO SECONDS [MEMORY]
if [ "${judge_only:-}" ]; then
  [ -n "$judge_memory" ] && cp "$judge_memory" "$work/memory"
  judge "$judge_file" "$label" "$audio" "$seconds" - -
  exit 0
fi

start_pulse() {
  mkdir -p "$work/pulse"
  export PULSE_SERVER=unix:$work/pulse/native PULSE_RUNTIME_PATH=$work/pulse XDG_RUNTIME_DIR=$work/pulse
  HOME=$work/pulse pulseaudio --system=no --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no \
    --log-target=stderr -L "module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
    -L "module-null-sink sink_name=speakers" \
    -L "module-sine-source source_name=voice frequency=440 rate=48000" 2>"$work/pulse.log" &
  pulse_pid=$!
  for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl set-default-sink speakers
}

case $audio in
  none | tone) choice=$audio ;;
  mic) start_pulse; choice=pulse:voice ;;
  desktop)
    start_pulse; choice=desktop
    # One endless tone at paplay's default (deep) buffer: no gaps between plays.
    ffmpeg -nostdin -loglevel quiet -f lavfi -i "sine=frequency=660:sample_rate=48000" -ac 1 -f s16le - 2>/dev/null |
      paplay --raw --format=s16le --rate=48000 --channels=1 -d speakers 2>/dev/null &
    player_pid=$!
    sleep 1 ;;
  *) echo "long_run: unknown audio '$audio' (none, tone, mic or desktop)" >&2; exit 2 ;;
esac
case $sink in
  stream) sink_args=() ;;
  builtin) sink_args=(--builtin-mp4) ;;
  *) echo "long_run: unknown sink '$sink' (stream or builtin)" >&2; exit 2 ;;
esac
start_screen motion
# The screen's clock is drawn on time even while the recorder keeps both cores busy: a late
# drawing would show as a repeated picture that is not the recorder's. Where priorities
# cannot be raised, the run goes on as it is.
renice -n $(($(ps -o ni= -p $$) - 5)) -p $xvfb_pid $anim_pids >/dev/null 2>&1 || true

out=$work/run.mp4
"$radidido" record "$out" --display x11 --fps $fps --seconds "$seconds" --audio "$choice" "${sink_args[@]}" \
  >"$work/record.log" 2>&1 &
rec_pid=$!
# Memory and CPU once a second: seconds since the start, resident kB, CPU ticks.
(
  t0=$(date +%s)
  while [ -r /proc/$rec_pid/status ]; do
    rss=$(awk '/^VmRSS/ {print $2}' /proc/$rec_pid/status 2>/dev/null) || break
    ticks=$(awk '{print $14 + $15}' /proc/$rec_pid/stat 2>/dev/null) || break
    echo "$(($(date +%s) - t0)) ${rss:-0} ${ticks:-0}"
    sleep 1
  done
) >"$work/memory" &
sampler_pid=$!
status=0
wait $rec_pid || status=$?
wait $sampler_pid 2>/dev/null || true
sampler_pid=""
load=$(cut -d' ' -f1 /proc/loadavg)
judge "$out" "$label" "$audio" "$seconds" "$status" "$load"

# The summary's own account: everything after the last progress line.
tr '\r' '\n' <"$work/record.log" | grep -v '^ *$' | grep -v '^[0-9:.]* *frame\|fps.*drop' | sed "s/^/  $label | /" || true
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  cp "$out" "$KEEP/$label.mp4"
  for f in record.log memory codes pts; do cp "$work/$f" "$KEEP/$label.$f"; done
fi
