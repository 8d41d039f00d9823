# Sourced by the whole-run record benchmarks: a private 1920x1080 Xvfb with
# moving content (animator.c) or a still desktop (an xterm running top and an
# xclock ticking each second), $work for scratch files, a clean-up on exit, and
# what the files are measured by. After `start_screen [motion|still]`, DISPLAY
# names the server; $animator_ms, when set, is how often the boxes move, and
# $animator_clock, when set, has the animator show the time in each drawing.
# require PROGRAM TOOL...: the built program and the tools a benchmark runs, or a
# line saying what is missing.
require() {
  local program=$1 tool
  shift
  [ -x "$program" ] || { echo "no $program; build first" >&2; exit 1; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
}

# Two of the CPUs the benchmark was started on ("0,1" on a whole machine), so
# that `taskset -c 6-8 bench/record/...` keeps every run it makes there.
two_cpus() {
  local part cpu cpus=()
  for part in $(taskset -pc $$ | sed 's/.*: //; s/,/ /g'); do
    for ((cpu = ${part%-*}; cpu <= ${part#*-}; cpu++)); do cpus+=("$cpu"); done
  done
  echo "${cpus[0]},${cpus[1]:-${cpus[0]}}"
}
cores=$(two_cpus)

work=$(mktemp -d)
xvfb_pid=""; anim_pids=""; load_pids=""
cleanup() {
  for pid in $load_pids $anim_pids $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_screen() {
  cc -O2 -o "$work/animator" "$here/animator.c" -lX11
  exec 3> "$work/displayfd"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.05; done
  display=":$(head -n1 "$work/displayfd")"
  export DISPLAY=$display
  if [ "${1:-motion}" = still ]; then
    xterm -geometry 120x40+40+40 -e top -d 1 &
    anim_pids="$anim_pids $!"
    xclock -update 1 -geometry 200x200+1600+60 &
    anim_pids="$anim_pids $!"
    sleep 1.5
  else
    "$work/animator" ${animator_ms:-20} ${animator_clock:+clock} &
    anim_pids="$anim_pids $!"
    sleep 0.5
  fi
}

# Where one stream of a file ends on its timeline, seconds.
stream_end() {
  ffprobe -v error -select_streams "$2" -show_entries stream=start_time,duration -of csv=p=0 "$1" |
    awk -F, '{ printf "%.3f", $1 + $2 }'
}

# Pictures of a file's video that differ from the one shown before them.
distinct_pictures() {
  ffprobe -v error -f lavfi -i "movie=$1,mpdecimate" -count_frames -show_entries stream=nb_read_frames -of csv=p=0
}

# measure NAME OUT COMMAND...: runs the command on two cores and prints its CPU
# time, frames, distinct pictures, duration, peak memory and file size (and the
# repeated slots its summary names); sets NAME_cpu, NAME_frames, NAME_rss.
# Uses $seconds and $fps.
measure() {
  local name=$1; shift
  local out=$1; shift
  taskset -c "$cores" /usr/bin/time -f "%U %S %M" -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1
  read -r user sys rss < <(tail -n1 "$work/$name.time")
  local frames
  frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$out")
  local duration
  duration=$(ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 "$out")
  # Matroska keeps the length for the file, not the stream.
  [ "$duration" = N/A ] && duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out")
  local cpu
  cpu=$(echo "$user + $sys" | bc -l)
  local distinct
  distinct=$(distinct_pictures "$out")
  printf '%-9s cpu %7.2f s (user %6.2f, sys %5.2f)  frames %4d of %d (%4d distinct)  duration %6.2f s  peak rss %7.1f MB  file %6.1f MB\n' \
    "$name" "$cpu" "$user" "$sys" "$frames" $((seconds * fps)) "$distinct" "$duration" "$(echo "$rss / 1024" | bc -l)" \
    "$(echo "$(stat -c %s "$out") / 1000000" | bc -l)"
  grep -h "slots repeat" "$work/$name.log" | sed "s/^ */$name /" || true
  eval "${name}_cpu=$cpu ${name}_frames=$frames ${name}_rss=$rss"
}
