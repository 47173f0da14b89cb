#!/usr/bin/env bash
# The whole rendering commands `plano proxy`, `plano stabilise` and `plano lens undistort` beside
# an OpenCV peer doing the same job in one process (cv::imread, cv::resize INTER_AREA /
# cv::warpPerspective by the same homographies / cv::remap through cv::initUndistortRectifyMap
# of the same lens, cv::imwrite), on 1920x1080 shots of FRAMES frames as 8-bit PNG and as
# half-float EXR. Prints, per case, the wall time per frame of the command (starting, reading,
# the work, writing) at 1 and 2 threads against the peer's reading plus work plus writing at 1
# and 2 threads, the bytes each writes per frame, and how far the peer's frames are from the
# command's; medians of RUNS runs, interleaved run by run so that the cases share the
# machine's state.
#
#   bench/render_commands.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default build) holds tools/plano, bench/track_command (which renders the shots) and
# bench/render_commands (the peer); WORK_DIR (default /tmp/plano-render-bench) the rendered shots
# (kept between runs), the track, the lens and the outputs. RUNS (default 3) timing runs,
# FRAMES (default 30) frames per shot. Needs OpenCV for the shots and the peer.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${2:-/tmp/plano-render-bench}
RUNS=${RUNS:-3}
FRAMES=${FRAMES:-30}
PLANO=$BUILD/tools/plano
SHOTS=$BUILD/bench/track_command
PEER=$BUILD/bench/render_commands
for f in "$PLANO" "$SHOTS" "$PEER"; do
  [ -x "$f" ] || { echo "missing $f: build the plano_tool, track_command and render_commands targets" >&2; exit 1; }
done
mkdir -p "$WORK"
cd "$WORK"

WIDTH=1920 HEIGHT=1080
EXTS=(png exr)
# A modest barrel distortion (the corners drawn in by 5 %) on the default focal length, half
# the plate's diagonal: every undistorted pixel has a source, so neither side fills black.
cat >lens.json <<EOF
{"width": $WIDTH, "height": $HEIGHT,
 "camera": {"type": "radial-2", "fx": 1101.4536, "fy": 1101.4536, "x0": 960, "y0": 540, "skew": 0, "zh": 1,
            "k": [-0.06, 0.01]}}
EOF

fail() { echo "$*" >&2; exit 1; }
CASES=()
for ext in "${EXTS[@]}"; do
  c=${HEIGHT}p-$ext
  CASES+=("$c")
  # A shot is rendered once for its format and length.
  if [ "$(cat "$c/done" 2>/dev/null)" != "$FRAMES" ]; then
    echo "rendering $c to $WORK/$c" >&2
    rm -rf "$c"
    "$SHOTS" render "$c" "$ROOT/tests/data/coffee.png" "$WIDTH" "$HEIGHT" "$FRAMES" "$ext" || fail "cannot render $c"
    echo "$FRAMES" >"$c/done"
  fi
  # The track the stabilisation removes, and its homographies for the peer: not timed.
  echo "tracking $c" >&2
  "$PLANO" track -s "$c/plate.%04d.$ext" --quad "$(cat "$c/quad.txt")" -q -o "$c/track.json" ||
    fail "plano track failed on $c"
  "$PLANO" stabilise -t "$c/track.json" --json "$c/stabilise.json" -q || fail "plano stabilise --json failed on $c"
done

# The timed jobs: the command's arguments after the plates' pattern, and the peer's job. The
# box filter halves exactly as INTER_AREA does; the Gaussian is the command's default.
JOBS=(proxy-box proxy-gauss stabilise undistort)
plano_args() {  # job, case
  local ext=${2#*-}
  case $1 in
    proxy-box) echo "proxy --filter box -s $2/plate.%04d.$ext" ;;
    proxy-gauss) echo "proxy -s $2/plate.%04d.$ext" ;;
    stabilise) echo "stabilise -t $2/track.json" ;;
    undistort) echo "lens undistort -l lens.json -s $2/plate.%04d.$ext" ;;
  esac
}
peer_of() { case $1 in proxy-*) echo proxy ;; *) echo "$1" ;; esac; }
PEER_JOBS=(proxy stabilise undistort)
peer_args() {  # peer job, case
  case $1 in
    proxy) echo "" ;;
    stabilise) echo "$2/stabilise.json" ;;
    undistort) echo "lens.json" ;;
  esac
}

now() { date +%s.%N; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

timed_plano() {  # case, job, threads
  local c=$1 job=$2 j=$3 out=$1/out/$2.j$3 t0 t1
  rm -rf "$out"
  t0=$(now)
  # shellcheck disable=SC2046  # the arguments are words without spaces
  "$PLANO" $(plano_args "$job" "$c") -o "$out/frame.%04d.${c#*-}" -j "$j" -q || fail "plano $job failed on $c"
  t1=$(now)
  T[$c.$job.$j]+="$(awk -v a="$t0" -v b="$t1" -v n="$FRAMES" 'BEGIN {print (b - a) * 1000 / n}') "
  # The command syncs its frames to disk; the peer's are flushed here, outside its time, so that
  # neither run's writing back lands in the next one's.
  sync
}
timed_peer() {  # case, peer job, threads
  local c=$1 job=$2 j=$3 out=$1/out/peer-$2.j$3 r
  rm -rf "$out"
  # shellcheck disable=SC2046
  r=$("$PEER" "peer-$job" "$c" "${c#*-}" "$FRAMES" "$j" $(peer_args "$job" "$c") "$out") || fail "the $job peer failed on $c"
  for k in decode_ms work_ms encode_ms total_ms; do
    v=$(field $k "$r")
    [ -n "$v" ] || fail "the $job peer on $c printed no $k: $r"
    T[$c.peer-$job.$j.$k]+="$v "
  done
  sync
}

declare -A T R
for ((run = 1; run <= RUNS; run++)); do
  echo "timing run $run of $RUNS" >&2
  for c in "${CASES[@]}"; do
    for job in "${PEER_JOBS[@]}"; do
      for j in 1 2; do
        for cmd in "${JOBS[@]}"; do
          if [ "$(peer_of "$cmd")" = "$job" ]; then timed_plano "$c" "$cmd" "$j"; fi
        done
        timed_peer "$c" "$job" "$j"
      done
    done
  done
done

kb() {  # mean size of a render's frames, in kB
  stat -c %s "$1"/frame.*."$2" | awk -v n="$FRAMES" '{s += $1; k++} END {if (k != n) exit 1; printf "%.0f", s / k / 1000}' ||
    fail "$1 does not hold $FRAMES frames"
}
for c in "${CASES[@]}"; do
  for cmd in "${JOBS[@]}"; do
    R[$c.$cmd]=$("$PEER" compare "$c/out/$cmd.j1" "$c/out/peer-$(peer_of "$cmd").j1" "${c#*-}" "$FRAMES") ||
      fail "cannot compare the $cmd renders of $c"
  done
done

ms() {  # median of a timing key, or -
  [ -n "$(tr -d ' ' <<<"${T[$1]:-}")" ] || { echo "-"; return; }
  tr ' ' '\n' <<<"${T[$1]}" | grep . | median | awk '{printf "%.1f", $1}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b}'; }

printf '\n%-25s %8s %26s %6s %8s %8s %12s\n' "case" "plano" "peer" "ratio" "plano" "peer" "difference"
printf '%-25s %8s %26s %6s %8s %8s %12s\n' "" "ms/f" "ms/f (decode+work+encode)" "" "kB/f" "kB/f" "mean / >2"
for c in "${CASES[@]}"; do
  ext=${c#*-}
  for cmd in "${JOBS[@]}"; do
    p=$(peer_of "$cmd")
    for j in 1 2; do
      ours=$(ms "$c.$cmd.$j") peer=$(ms "$c.peer-$p.$j.total_ms")
      ours_kb=$(kb "$c/out/$cmd.j$j" "$ext") peer_kb=$(kb "$c/out/peer-$p.j$j" "$ext")
      printf '%-25s %8s %26s %6s %8s %8s %12s\n' "$ext $cmd $j thr" "$ours" \
        "$peer ($(ms "$c.peer-$p.$j.decode_ms")+$(ms "$c.peer-$p.$j.work_ms")+$(ms "$c.peer-$p.$j.encode_ms"))" \
        "$(ratio "$ours" "$peer")" "$ours_kb" "$peer_kb" \
        "$(field mean "${R[$c.$cmd]}") / $(field over2 "${R[$c.$cmd]}")%"
    done
  done
done
echo "plano: the whole command, -j1 / -j2, wall time over $FRAMES frames of ${WIDTH}x$HEIGHT (start, reading the"
echo "  plates, the work, writing each frame atomically and synced to disk), per frame; proxy-box: --filter box,"
echo "  proxy-gauss: the default Gaussian (sigma 0.5), both halving; stabilise: all of the card's tracked motion"
echo "  removed (plano track's default settings; frame 1's view kept); undistort: radial-2, k1 -0.06, k2 0.01,"
echo "  its displacement map built once, within the time"
echo "peer: OpenCV $(pkg-config --modversion opencv4 2>/dev/null || echo '') in one process, cv::setNumThreads(1 / 2),"
echo "  per frame cv::imread, the job, cv::imwrite (PNG at zlib level 1; EXR zip coded, half floats); proxy:"
echo "  cv::resize to half size, INTER_AREA; stabilise: cv::warpPerspective, INTER_LINEAR, by the homographies of"
echo "  plano stabilise --json; undistort: cv::initUndistortRectifyMap of the same camera (k1, k2, centre - 0.5 px),"
echo "  built once (in its work), as 16-bit fixed-point maps, and cv::remap, INTER_LINEAR"
echo "ratio: plano over peer (below 1: the command is faster); kB/f: bytes written per frame"
echo "difference: plano's frames (-j1) against the peer's (1 thr), mean |difference| over every value in 8-bit"
echo "  codes (EXR: values x 255) / share of values more than 2 codes apart"
echo "medians of $RUNS runs; load average during the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
