#!/usr/bin/env bash
# The whole `plano matte` command on the benchmark's 50-point blob: 1920x1080 float EXR
# mattes, FRAMES frames, sharp (exact area) and with a 20 px feather, 1 and 2 threads. Prints
# the wall time per frame (medians of RUNS runs), and beside it the engine's own time for the
# same matte from bench_curve_matte, so the cost outside the engine (parsing, EXR encoding,
# writing) shows.
#
#   bench/curve_matte_command.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR (default build) holds tools/plano and bench/bench_curve_matte; WORK_DIR (default
# /tmp/plano-matte-bench) the shape files and mattes. FRAMES (default 24), RUNS (default 3).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WORK=${2:-/tmp/plano-matte-bench}
FRAMES=${FRAMES:-24}
RUNS=${RUNS:-3}
PLANO=$BUILD/tools/plano
BENCH=$BUILD/bench/bench_curve_matte
for f in "$PLANO" "$BENCH"; do
  [ -x "$f" ] || { echo "missing $f: build the plano and bench_curve_matte targets" >&2; exit 1; }
done
mkdir -p "$WORK"
"$BENCH" --write-shape "$WORK/sharp.json" 0
"$BENCH" --write-shape "$WORK/feather.json" 20

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%-22s %10s\n' "plano matte, 1920x1080" "ms/frame"
for shape in sharp feather; do
  for j in 1 2; do
    times=()
    for ((run = 0; run < RUNS; ++run)); do
      rm -rf "$WORK/out"
      start=$(date +%s.%N)
      "$PLANO" matte --shapes "$WORK/$shape.json" --size 1920x1080 -f 1-"$FRAMES" -j "$j" -q \
        -o "$WORK/out/m.%04d.exr"
      end=$(date +%s.%N)
      times+=("$(awk -v a="$start" -v b="$end" -v n="$FRAMES" 'BEGIN {print (b - a) * 1000 / n}')")
    done
    printf '%-22s %10.2f\n' "$shape j$j" "$(printf '%s\n' "${times[@]}" | median)"
  done
done
echo
echo "the engine alone (render and fill, no file), from bench_curve_matte:"
"$BENCH" --benchmark_filter='BM_PlanoMatte/0/(1|2)/' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_median|^median|^(exact|feather)'
