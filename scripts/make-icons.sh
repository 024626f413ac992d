#!/bin/sh
# Redraws the PNGs under icons/ with scripts/make-icons.cpp.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -std=c++17 -O1 -fPIC "$root/scripts/make-icons.cpp" -o "$out/make-icons" \
    $(pkg-config --cflags --libs Qt5Gui)
QT_QPA_PLATFORM=offscreen "$out/make-icons" "$root/icons"
