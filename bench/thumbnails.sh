#!/usr/bin/env bash
# Thumbnails of large pictures: the Agent (bench/thumbnails_bench) against
# vipsthumbnail and ImageMagick's convert doing the same 300 x 300 fill and
# centre, in the same run, on the same files:
#   - per image: 24 MP JPEGs and 24 MP TIFFs, one after the other;
#   - a hand-over of 100 such files (the job's thumbnail map), with its peak memory.
# Usage: bench/thumbnails.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
bin=$build/bench/thumbnails_bench
[[ -x $bin ]] || { echo "thumbnails: $bin is missing (build with QV_BUILD_BENCH=ON)" >&2; exit 1; }
for tool in vips vipsthumbnail convert python3; do
  command -v "$tool" >/dev/null || { echo "thumbnails: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$work/out
mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen

# Runs a command and writes "peak_kb N" (its peak resident memory) to standard error.
peak() { python3 -c 'import resource, subprocess, sys
status = subprocess.run(sys.argv[1:]).returncode
print("peak_kb", resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)
sys.exit(status)' "$@"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# Fixtures: 6000 x 4000 colour pictures with smooth shapes and fine grain, so
# that they compress like photographs (JPEG quality 90; TIFF uncompressed).
echo "making fixtures in $work ..."
make_picture() { # NAME.EXT
  local base=$work/base_$RANDOM
  for band in r g b; do
    vips gaussnoise "$base.$band.v" 60 40 --sigma 60 --mean 128
    vips resize "$base.$band.v" "$base.$band.big.v" 100 --kernel cubic
  done
  vips bandjoin "$base.r.big.v $base.g.big.v $base.b.big.v" "$base.rgb.v"
  vips gaussnoise "$base.grain.v" 6000 4000 --sigma 6 --mean 0
  vips add "$base.rgb.v" "$base.grain.v" "$base.sum.v"
  vips cast "$base.sum.v" "$base.u8.v" uchar
  vips copy "$base.u8.v" "$base.u8s.v" --interpretation srgb
  case $1 in
    *.jpg) vips copy "$base.u8s.v" "$work/$1[Q=90]" ;;
    *.tif) vips copy "$base.u8s.v" "$work/$1" ;;
  esac
  rm -f "$base".*
}
jpegs=() tiffs=()
for i in 1 2 3 4; do make_picture "photo$i.jpg"; jpegs+=("$work/photo$i.jpg"); done
for i in 1 2; do make_picture "scan$i.tif"; tiffs+=("$work/scan$i.tif"); done
echo "fixtures: ${#jpegs[@]} JPEGs of $(du -h "${jpegs[0]}" | cut -f1), ${#tiffs[@]} TIFFs of $(du -h "${tiffs[0]}" | cut -f1), 6000 x 4000"

# One after the other, each tool on the same list (two rounds of the fixtures).
per_image() { # LABEL FILE...
  local label=$1; shift
  local files=("$@" "$@") n t0 ours vips_ms im_ms
  n=${#files[@]}
  t0=$(now_ms); "$bin" each "${files[@]}" >/dev/null; ours=$(( $(now_ms) - t0 ))
  t0=$(now_ms); vipsthumbnail -s 300x300 --smartcrop centre -o "$out/%s_v.png" "${files[@]}"; vips_ms=$(( $(now_ms) - t0 ))
  t0=$(now_ms)
  for f in "${files[@]}"; do
    convert -define jpeg:size=600x600 "$f" -thumbnail '300x300^' -gravity center -extent 300x300 "$out/im.png"
  done
  im_ms=$(( $(now_ms) - t0 ))
  printf '%-5s per image: ours %6.1f ms   vipsthumbnail %6.1f ms   convert %6.1f ms   ratios vipsthumbnail/ours %s  convert/ours %s\n' \
    "$label" "$(ratio "$ours" "$n")" "$(ratio "$vips_ms" "$n")" "$(ratio "$im_ms" "$n")" \
    "$(ratio "$vips_ms" "$ours")" "$(ratio "$im_ms" "$ours")"
}
per_image JPEG "${jpegs[@]}"
per_image TIFF "${tiffs[@]}"

# A hand-over of 100 files: distinct paths (hard links) over the fixtures, two in three JPEG.
handover=()
for i in $(seq 1 100); do
  if (( i % 3 )); then src=${jpegs[$(( i % ${#jpegs[@]} ))]}; else src=${tiffs[$(( i % ${#tiffs[@]} ))]}; fi
  ln "$src" "$work/h$i.${src##*.}"
  handover+=("$work/h$i.${src##*.}")
done
n=${#handover[@]}

t0=$(now_ms)
ours_line=$(peak "$bin" handover "${handover[@]}" 2>"$work/ours.time")
ours=$(( $(now_ms) - t0 ))
ours_peak=$(awk '/peak_kb/ { print $2 }' "$work/ours.time")

t0=$(now_ms)
for f in "${handover[@]}"; do vipsthumbnail -s 300x300 --smartcrop centre -o "$out/%s_v.png" "$f"; done
vips_each=$(( $(now_ms) - t0 ))

t0=$(now_ms)
peak vipsthumbnail -s 300x300 --smartcrop centre -o "$out/%s_v.png" "${handover[@]}" 2>"$work/vips.time"
vips_one=$(( $(now_ms) - t0 ))
vips_peak=$(awk '/peak_kb/ { print $2 }' "$work/vips.time")

t0=$(now_ms)
printf '%s\0' "${handover[@]}" | xargs -0 -n 1 -P "$(nproc)" vipsthumbnail -s 300x300 --smartcrop centre -o "$out/%s_p.png"
vips_par=$(( $(now_ms) - t0 ))

# convert takes over a second a file: it does every fifth file, and its time is scaled to all.
t0=$(now_ms)
for (( i = 0; i < n; i += 5 )); do
  convert -define jpeg:size=600x600 "${handover[$i]}" -thumbnail '300x300^' -gravity center -extent 300x300 "$out/im.png"
done
im_each=$(( ($(now_ms) - t0) * 5 ))

echo "hand-over of $n files ($(nproc) cores):"
printf '  ours (one job, %s)                 %7d ms  peak %6d KiB\n' "$ours_line" "$ours" "$ours_peak"
printf '  vipsthumbnail file by file          %7d ms  ratio vipsthumbnail/ours %s\n' "$vips_each" "$(ratio "$vips_each" "$ours")"
printf '  vipsthumbnail, all in one process   %7d ms  peak %6d KiB  ratio %s\n' "$vips_one" "$vips_peak" "$(ratio "$vips_one" "$ours")"
printf '  vipsthumbnail, xargs -P %-3s         %7d ms  ratio %s\n' "$(nproc)" "$vips_par" "$(ratio "$vips_par" "$ours")"
printf '  convert file by file (1 in 5, x5)   %7d ms  ratio convert/ours %s\n' "$im_each" "$(ratio "$im_each" "$ours")"
