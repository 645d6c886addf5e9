#!/usr/bin/env bash
# Draws vorn's icons into icons/: a yellow (#FFE600) rounded square with a dark
# "play" mark. Needs ImageMagick's convert; writes the .icns container itself
# (an 'icns' header followed by 'ic07' 128x128 and 'ic08' 256x256 PNG entries).
set -euo pipefail
cd "$(dirname "$0")/.."
out=icons
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# draw SIZE FILE: the artwork at SIZE x SIZE pixels, 8-bit RGBA PNG.
draw() {
  local s=$1 file=$2
  local r=$((s * 3 / 16))                     # corner radius
  local x1=$((s * 11 / 32)) y1=$((s * 8 / 32)) # play triangle
  local x2=$((s * 24 / 32)) y2=$((s / 2))
  local y3=$((s * 24 / 32))
  convert -size "${s}x${s}" xc:none \
    -fill '#FFE600' -draw "roundrectangle 0,0 $((s - 1)),$((s - 1)) $r,$r" \
    -fill '#0b0b0f' -draw "polygon $x1,$y1 $x2,$y2 $x1,$y3" \
    -strip -define png:color-type=6 -define png:bit-depth=8 "PNG32:$file"
}

draw 32 "$out/32x32.png"
draw 128 "$out/128x128.png"
draw 256 "$out/128x128@2x.png"
for s in 16 48 64; do draw "$s" "$tmp/$s.png"; done

convert "$tmp/16.png" "$out/32x32.png" "$tmp/48.png" "$tmp/64.png" "$out/128x128.png" "$out/128x128@2x.png" "$out/icon.ico"

# ICNS: big-endian lengths; each entry's length includes its 8-byte header.
be32() { printf "\\x$(printf %02x $(($1 >> 24 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }
entry() {
  local type=$1 file=$2
  local len=$(($(stat -c %s "$file") + 8))
  printf '%s' "$type"; be32 "$len"; cat "$file"
}
entry ic07 "$out/128x128.png" > "$tmp/entries"
entry ic08 "$out/128x128@2x.png" >> "$tmp/entries"
{ printf icns; be32 $(($(stat -c %s "$tmp/entries") + 8)); cat "$tmp/entries"; } > "$out/icon.icns"
