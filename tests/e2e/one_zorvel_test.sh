#!/usr/bin/env bash
# One Zorvel a user, on a desktop with a window manager (run under with-window-manager): a second
# start through scripts/run while the first runs brings the first one's phone list back from the
# task bar and ends, saying so; a second start beside a first that hangs says plainly that it
# does not answer; a start after the first was killed takes over; scripts/demo beside a running
# Zorvel says it needs it closed. Every start uses this test's own runtime folder.
set -uo pipefail
ROOT=$1 BUILD=$2
TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -CONT "$p" 2>/dev/null; kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$TMP/home" && mkdir -m 700 "$TMP/runtime"
export HOME="$TMP/home" XDG_RUNTIME_DIR="$TMP/runtime" QT_QPA_PLATFORM=xcb \
  ADB_SERVER_SOCKET=tcp:127.0.0.1:1 USBMUXD_SOCKET_ADDRESS=127.0.0.1:1
SOCKET="$XDG_RUNTIME_DIR/com.zorvel.Zorvel.socket"

wait_for() {  # seconds command...: true once the command succeeds
  local until=$((SECONDS + $1)); shift
  while ! "$@" >/dev/null 2>&1; do [ $SECONDS -lt $until ] || return 1; sleep 0.1; done
}
lists() { xdotool search --onlyvisible --name '^Zorvel$'; }
start_first() {
  "$BUILD/bin/zorvel" >"$TMP/first.out" 2>&1 &
  FIRST=$!
  PIDS+=("$FIRST")
  wait_for 30 test -S "$SOCKET" || fail "the first start made no socket"
  wait_for 30 lists || fail "the first start shows no phone list"
}

start_first
win=$(lists | head -1)
xdotool windowminimize "$win"
wait_for 10 sh -c "! xdotool search --onlyvisible --name '^Zorvel\$' | grep -q ." || fail "the phone list was not minimised"

# The second start, as a user types it.
(cd "$ROOT" && ZV_BUILD_DIR="$BUILD" timeout 60 scripts/run) >"$TMP/second.out" 2>&1
status=$?
[ "$status" = 0 ] || { cat "$TMP/second.out"; fail "the second start ended with $status"; }
grep -q 'running already: its phone list was brought to the front' "$TMP/second.out" || {
  cat "$TMP/second.out"; fail "the second start did not say what it did"; }
wait_for 10 lists || fail "the first one's phone list did not come back"
[ "$(lists | wc -l)" = 1 ] || fail "more than one phone list: $(lists | wc -l)"
kill -0 "$FIRST" 2>/dev/null || fail "the first start ended"

# The demo beside it: it needs it closed (its build step has nothing to do here).
(cd "$ROOT" && BUILD_DIR="$BUILD" timeout 120 scripts/demo) >"$TMP/demo.out" 2>&1
status=$?
[ "$status" = 1 ] && grep -q 'Zorvel is running; quit it' "$TMP/demo.out" || {
  cat "$TMP/demo.out"; fail "the demo beside a running Zorvel ended with $status"; }
[ "$(lists | wc -l)" = 1 ] || fail "the demo opened a phone list beside the first"

# A first one that hangs: the second start says so and names it.
kill -STOP "$FIRST"
timeout 30 "$BUILD/bin/zorvel" >"$TMP/hung.out" 2>&1
status=$?
kill -CONT "$FIRST"
[ "$status" = 1 ] || { cat "$TMP/hung.out"; fail "a start beside a hung one ended with $status"; }
grep -q "does not answer.*kill $FIRST" "$TMP/hung.out" || { cat "$TMP/hung.out"; fail "it did not say why"; }

# A first one that died leaves its socket: the next start takes over.
kill -KILL "$FIRST"
wait "$FIRST" 2>/dev/null
[ -S "$SOCKET" ] || fail "the killed one left no socket (nothing stale to take over)"
wait_for 10 sh -c "! xdotool search --onlyvisible --name '^Zorvel\$' | grep -q ." || fail "the killed one's list stays"
start_first
[ "$(lists | wc -l)" = 1 ] || fail "more than one phone list after the take-over"
kill -TERM "$FIRST"
wait "$FIRST"
echo "one Zorvel at a time"
