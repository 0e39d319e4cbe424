#!/usr/bin/env bash
# Renders the application icon's PNG sizes from the SVG (librsvg2-bin's rsvg-convert). The PNGs
# are committed beside it; run this again after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" com.tavrinos.desktop.svg -o "com.tavrinos.desktop-$size.png"
done
