#!/usr/bin/env bash
# The whole `plano track` command beside an OpenCV peer doing the same job in one process
# (imread, grey, pyramid, findTransformECC homography coarse to fine from the previous frame's
# warp, template from frame 1), on synthetic shots with a known camera move: 1280x720 and
# 1920x1080, FRAMES frames, as 8-bit PNG and as half-float EXR. Prints, per case, the wall time
# per frame of the command (decoding included) at 1 and 2 threads against the peer's decoding
# plus tracking, the command at its cheapest settings against bare decoding, and the corner
# error of both trackers against the truth; medians of RUNS runs, interleaved run by run so
# that the cases share the machine's state.
#
#   bench/track_command.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default build) holds tools/plano and bench/track_command; WORK_DIR (default
# /tmp/plano-track-bench) the rendered shots (kept between runs) and results. RUNS (default 3)
# timing runs, FRAMES (default 60) frames per shot. Needs OpenCV for the shots and the peer.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${2:-/tmp/plano-track-bench}
RUNS=${RUNS:-3}
FRAMES=${FRAMES:-60}
PLANO=$BUILD/tools/plano
HELPER=$BUILD/bench/track_command
for f in "$PLANO" "$HELPER"; do
  [ -x "$f" ] || { echo "missing $f: build the plano_tool and track_command targets" >&2; exit 1; }
done
mkdir -p "$WORK"
cd "$WORK"

SIZES=(1280x720 1920x1080)
EXTS=(png exr)
# The cheapest settings: no pyramid, one iteration, a one-pixel search, a translation. They
# cannot follow the turn and the push-in, so the region is soon suspect: told to go on, the
# command still reads and tracks every frame, which is what is timed.
CHEAPEST=(-m translation --levels 1 --iterations 1 --search-range 1 --on-lost continue)

CASES=()
for size in "${SIZES[@]}"; do
  for ext in "${EXTS[@]}"; do
    c=${size#*x}p-$ext
    CASES+=("$c")
    # A shot is rendered once for its size, format and length.
    if [ "$(cat "$c/done" 2>/dev/null)" != "$FRAMES" ]; then
      echo "rendering $c to $WORK/$c" >&2
      rm -rf "$c"
      "$HELPER" render "$c" "$ROOT/tests/data/coffee.png" "${size%x*}" "${size#*x}" "$FRAMES" "$ext"
      echo "$FRAMES" >"$c/done"
    fi
  done
done

now() { date +%s.%N; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

track() {  # case, threads, output, settings...
  local c=$1 j=$2 out=$3 rc=0
  shift 3
  "$PLANO" track -s "$c/plate.%04d.${c#*-}" --quad "$(cat "$c/quad.txt")" -j "$j" -q -o "$out" "$@" || rc=$?
  # A region lost (3) is a result to measure; anything else is a failed benchmark.
  [ "$rc" = 0 ] || [ "$rc" = 3 ] || { echo "plano track failed on $c ($rc)" >&2; exit 1; }
}
timed_track() {  # timing key, then track's arguments
  local key=$1 t0 t1
  shift
  rm -f "$3"
  t0=$(now); track "$@"; t1=$(now)
  T[$key]+="$(awk -v a="$t0" -v b="$t1" -v n="$FRAMES" 'BEGIN {print (b - a) * 1000 / n}') "
}

declare -A T R
for ((run = 1; run <= RUNS; run++)); do
  echo "timing run $run of $RUNS" >&2
  for c in "${CASES[@]}"; do
    for j in 1 2; do timed_track "$c.plano.$j" "$c" "$j" "$c/track.j$j.json"; done
    for j in 1 2; do timed_track "$c.cheap.$j" "$c" "$j" "$c/track.cheapest.j$j.json" "${CHEAPEST[@]}"; done
    for j in 1 2; do
      R[$c.peer.$j]=$("$HELPER" peer "$c" "${c#*-}" "$j")
      for k in decode_ms track_ms total_ms; do T[$c.peer.$j.$k]+="$(field $k "${R[$c.peer.$j]}") "; done
    done
    r=$("$HELPER" decode "$c" "${c#*-}")
    for k in opencv_ms oiio_ms; do T[$c.decode.$k]+="$(field $k "$r") "; done
  done
done
for c in "${CASES[@]}"; do
  for j in 1 2; do R[$c.plano.$j]=$("$HELPER" accuracy "$c" "$c/track.j$j.json"); done
  for j in 1 2; do R[$c.cheap.$j]=$("$HELPER" accuracy "$c" "$c/track.cheapest.j$j.json"); done
done

ms() {  # median of a timing key, or -
  [ -n "$(tr -d ' ' <<<"${T[$1]:-}")" ] || { echo "-"; return; }
  tr ' ' '\n' <<<"${T[$1]}" | grep . | median | awk '{printf "%.1f", $1}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b}'; }
error() { printf '%.3f/%.3f' "$(field mean "$1")" "$(field max "$1")"; }

printf '\n%-17s %8s %22s %6s %6s %9s %14s %11s %6s %15s %13s %15s\n' "case" "plano" "peer" "ratio" "target" "cheapest" \
  "bare decode" "ratio" "target" "plano error" "peer error" "cheapest error"
printf '%-17s %8s %22s %6s %6s %9s %14s %11s %6s %15s %13s %15s\n' "" "ms/f" "ms/f (decode+track)" "" "" "ms/f" \
  "ms/f oiio/cv" "oiio/cv" "" "mean/max px" "mean/max px" "mean/max px"
for c in "${CASES[@]}"; do
  for j in 1 2; do
    ours=$(ms "$c.plano.$j") peer=$(ms "$c.peer.$j.total_ms")
    row=$(printf '%-17s %8s %22s %6s %6s' "$c $j thr" "$ours" \
      "$peer ($(ms "$c.peer.$j.decode_ms")+$(ms "$c.peer.$j.track_ms"))" "$(ratio "$ours" "$peer")" \
      "$([ $j = 1 ] && echo "<=1.0" || echo "<=0.7")")
    cheap=$(ms "$c.cheap.$j") oiio=$(ms "$c.decode.oiio_ms") cv=$(ms "$c.decode.opencv_ms")
    row+=$(printf ' %9s %14s %11s %6s' "$cheap" "$oiio/$cv" "$(ratio "$cheap" "$oiio")/$(ratio "$cheap" "$cv")" "<=1.2")
    row+=$(printf ' %15s %13s %15s' "$(error "${R[$c.plano.$j]}")" "$(error "${R[$c.peer.$j]}")" \
      "$(error "${R[$c.cheap.$j]}")")
    echo "$row"
  done
done
echo "plano: plano track with default settings, -j1 / -j2, wall time of the whole command over $FRAMES frames;"
echo "  cheapest: ${CHEAPEST[*]}, -j1 / -j2"
echo "peer: OpenCV $(pkg-config --modversion opencv4 2>/dev/null || echo '') in one process, cv::setNumThreads(1 / 2),"
echo "  $(field levels "${R[${CASES[0]}.peer.1]}") levels, 10 iterations per level; bare decode: each plate read whole,"
echo "  by OpenImageIO and by cv::imread (plano reads PNG and EXR through libdeflate, libpng and OpenEXR), one process, per frame"
echo "corner error: the region's corners against the true homography, over frames 2-$FRAMES"
for c in "${CASES[@]}"; do
  for k in "$c.plano.1" "$c.plano.2" "$c.cheap.1" "$c.cheap.2"; do
    n=$(field not_ok "${R[$k]}") frames=$(field frames "${R[$k]}")
    [ "$n" = 0 ] && [ "${frames%/*}" = "${frames#*/}" ] || echo "  $k: $frames frames written, $n of them not ok"
  done
  for j in 1 2; do
    n=$(field failed "${R[$c.peer.$j]}")
    [ "$n" = 0 ] || echo "  $c peer $j thr: ECC failed on $n frames"
  done
done
echo "load average during the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
