#!/usr/bin/env bash
# scripts/demo without a DISPLAY: it prints the paths of its screenshots, and of its work folder
# only those screenshots are left when it ends; no process of it stays behind.
set -uo pipefail
ROOT=$1 BUILD=$2
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
env -u DISPLAY TMPDIR="$TMP" BUILD_DIR="$BUILD" "$ROOT/scripts/demo" 2 >"$TMP.out" 2>&1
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
sleep 0.5
if pgrep -f "$TMP" >/dev/null; then fail "processes still running: $(pgrep -af "$TMP")"; fi
echo "ok: only $(echo "$shots" | wc -l) screenshots left"
