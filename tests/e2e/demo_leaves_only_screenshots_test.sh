#!/usr/bin/env bash
# scripts/demo without a DISPLAY: it prints the paths of its screenshots, and of its work folder
# only those screenshots are left when it ends; no process of it stays behind. The screenshots
# show the Android phone's picture and the iOS device's moving picture side by side.
set -uo pipefail
ROOT=$1 BUILD=$2
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
env -u DISPLAY TMPDIR="$TMP" BUILD_DIR="$BUILD" "$ROOT/scripts/demo" 15 >"$TMP.out" 2>&1
status=$?
out=$(cat "$TMP.out"); rm -f "$TMP.out"
fail() { echo "FAIL: $*"; echo "--- demo output:"; echo "$out"; exit 1; }
[ "$status" = 0 ] || fail "demo ended with $status"
shots=$(echo "$out" | grep '\.png$')
[ -n "$shots" ] || fail "no screenshot paths printed"
for f in $shots; do [ -s "$f" ] || fail "printed screenshot $f is missing"; done
left=$(cd "$TMP" && find . -mindepth 1 | sort)
expected=$(for f in $shots; do echo "./${f#"$TMP"/}"; done; for f in $shots; do dirname "./${f#"$TMP"/}"; done)
expected=$(echo "$expected" | sort -u)
[ "$left" = "$expected" ] || fail "left behind in the temporary folder: $(echo "$left" | grep -vxF "$expected" | head -20)"
# The fake phone paints pure red, green and blue quadrants; the fake iOS device sends duller
# ones with a white band that moves with every picture. Of the shots that show the iOS picture
# (from 10 seconds on at the latest), not all show it alike.
python3 - $shots <<'PY' || fail "the screenshots do not show both phones, the iOS picture moving"
import re, subprocess, sys

ANDROID = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]
IOS = [(220, 40, 40), (40, 180, 60), (40, 80, 220), (230, 200, 40)]


def load(path):
    ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True, capture_output=True).stdout
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
    return int(header[1]), int(header[2]), ppm[header.end():]


def near(pixel, colour):
    return all(abs(a - b) <= 6 for a, b in zip(pixel, colour))


shown = []
for path in sys.argv[1:]:
    width, height, px = load(path)
    counts = {c: 0 for c in ANDROID + IOS}
    box = [width, height, -1, -1]
    for y in range(0, height, 2):
        for x in range(0, width, 2):
            i = (y * width + x) * 3
            pixel = px[i:i + 3]
            for c in counts:
                if near(pixel, c):
                    counts[c] += 1
                    if c in IOS:
                        box = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
                    break
    both = all(counts[c] > 500 for c in ANDROID + IOS)
    print(path, "both phones" if both else "not both", box)
    if both:
        crop = b"".join(px[(y * width + box[0]) * 3:(y * width + box[2] + 1) * 3] for y in range(box[1], box[3] + 1))
        shown.append((box, crop))
if len(shown) < 2:
    sys.exit("fewer than two shots show both phones")
if len({crop for box, crop in shown}) < 2:
    sys.exit("the iOS picture does not move")
PY
sleep 0.5
if pgrep -f "$TMP" >/dev/null; then fail "processes still running: $(pgrep -af "$TMP")"; fi
echo "ok: only $(echo "$shots" | wc -l) screenshots left"
