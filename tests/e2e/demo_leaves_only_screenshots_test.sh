#!/usr/bin/env bash
# scripts/demo without a DISPLAY: it prints the paths of its screenshots, and of its work folder
# only those screenshots are left when it ends; no process of it stays behind. The screenshots
# show the Android phone's picture and the iOS device's moving picture side by side. A screenshot
# taken with the phone window's button during the demo is kept in the user's Pictures folder,
# and the demo names it when it ends.
set -uo pipefail
ROOT=$1 BUILD=$2
TMP=$(mktemp -d)
USERHOME=$(mktemp -d)
trap 'rm -rf "$TMP" "$USERHOME"' EXIT
env -u DISPLAY -u XDG_PICTURES_DIR HOME="$USERHOME" TMPDIR="$TMP" BUILD_DIR="$BUILD" "$ROOT/scripts/demo" 15 \
  >"$TMP.out" 2>&1 &
demo=$!
# The phone window's screenshot button, pressed on the application's display as a user would
# until a picture is saved (the button works once the phone streams): the camera of the tool bar
# beside the phone, 15 + 17 points into the bar and 172 below its top (10 below the window's top
# while the window is 525 high, 20 otherwise).
SHOTS="$USERHOME/Pictures/$(sed -n '/<key>CFBundleIdentifier</{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' \
  "$BUILD/share/zorvel/Info.plist")"
# The application's display is named once the demo has started its servers (slow on a loaded
# machine); the demo's own run bounds the wait.
app_display=
while kill -0 "$demo" 2>/dev/null; do
  ls "$SHOTS"/*.jpg >/dev/null 2>&1 && break
  [ -n "$app_display" ] || app_display=$(sed -n 's/.*application on \(:[0-9]*\).*/\1/p' "$TMP.out")
  win=
  [ -z "$app_display" ] ||
    win=$(DISPLAY=$app_display xdotool search --onlyvisible --name 'Demo Phone' 2>/dev/null | head -1)
  if [ -n "$win" ]; then
    eval "$(DISPLAY=$app_display xdotool getwindowgeometry --shell "$win")"
    top=$([ "$HEIGHT" = 525 ] && echo 10 || echo 20)
    DISPLAY=$app_display xdotool mousemove $((X + WIDTH - 80 + 32)) $((Y + top + 172)) click 1
  fi
  sleep 0.3
done
wait "$demo"
status=$?
out=$(cat "$TMP.out"); rm -f "$TMP.out"
fail() { echo "FAIL: $*"; echo "--- demo output:"; echo "$out"; exit 1; }
[ "$status" = 0 ] || fail "demo ended with $status"
kept=$(ls "$SHOTS"/*.jpg 2>/dev/null)
[ -n "$kept" ] || fail "no screenshot of the phone window kept in $SHOTS"
for f in $kept; do echo "$out" | grep -qxF "$f" || fail "the demo did not name the kept screenshot $f"; done
shots=$(echo "$out" | grep '\.png$' | grep -vF "$USERHOME")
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


def match(pixel):
    for c in ANDROID + IOS:
        if near(pixel, c):
            return c
    return None


shown = []
matched = {}  # a screen has few distinct colours: each is matched once
for path in sys.argv[1:]:
    width, height, px = load(path)
    counts = {c: 0 for c in ANDROID + IOS}
    box = [width, height, -1, -1]
    for y in range(0, height, 2):
        for x in range(0, width, 2):
            i = (y * width + x) * 3
            pixel = px[i:i + 3]
            c = matched.get(pixel, 0)
            if c == 0:
                c = matched[pixel] = match(pixel)
            if c is not None:
                counts[c] += 1
                if c in IOS:
                    box = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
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
# What the demo ended goes with it; on a loaded machine the last of them may take a moment.
for _ in $(seq 200); do pgrep -f "$TMP" >/dev/null || break; sleep 0.1; done
if pgrep -f "$TMP" >/dev/null; then fail "processes still running: $(pgrep -af "$TMP")"; fi
# A demo in which nothing was saved (no Pictures folder at all) still ends well.
rm -rf "${USERHOME:?}"/* "${TMP:?}"/*
env -u DISPLAY -u XDG_PICTURES_DIR HOME="$USERHOME" TMPDIR="$TMP" BUILD_DIR="$BUILD" "$ROOT/scripts/demo" 1 \
  >"$TMP.out" 2>&1
status=$?
out=$(cat "$TMP.out"); rm -f "$TMP.out"
[ "$status" = 0 ] || fail "a demo that saved nothing ended with $status"
echo "ok: only $(echo "$shots" | wc -l) screenshots left"
