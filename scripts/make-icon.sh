#!/usr/bin/env bash
# Draws resources/Brivanta.ico (16, 32, 48 and 256 pixels) from resources/brivanta.svg.
# Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert. The .ico is committed, so
# only a change of the drawing needs this.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 32 48 256; do
  rsvg-convert -w "$size" -h "$size" -o "$tmp/$size.png" resources/brivanta.svg
done
# Every entry as an uncompressed bitmap (PNG-compressed entries are skipped by some
# readers, GTK's among them).
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/256.png" -compress none \
  resources/Brivanta.ico
identify resources/Brivanta.ico
