#!/usr/bin/env bash
# The README's commands as a user types them, where they can run here: every script it names
# exists and runs; the desktop entry goes into a fresh home and out again, and names a program and
# an icon that are there; a later start of scripts/run says nothing on the terminal (the
# application runs until it is asked to quit; no phone, adb server or usbmuxd is reached).
set -uo pipefail
ROOT=$1 BUILD=$2
README="$ROOT/README.md"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every scripts/... the README names, in its command lines and in its text.
mapfile -t named < <(grep -o 'scripts/[a-z-]*' "$README" | sort -u)
[ ${#named[@]} -ge 4 ] || fail "the README names only ${named[*]}"
for s in "${named[@]}"; do
  [ -x "$ROOT/$s" ] || fail "the README names $s, which is not an executable script"
done
# Its first lines are the two commands.
head -4 "$README" | grep -q '^    scripts/run ' || fail "the README does not begin with scripts/run"
head -4 "$README" | grep -q '^    scripts/test ' || fail "the README does not begin with scripts/test"

# The desktop entry, as written: one command, in the user's own home, no root.
line=$(grep -o '`scripts/install-desktop-entry`' "$README" | head -1 | tr -d '`')
[ -n "$line" ] || fail "the README does not give the desktop-entry command"
home="$TMP/home"
mkdir -p "$home"
(cd "$ROOT" && env -u XDG_DATA_HOME HOME="$home" $line) >"$TMP/install.out" 2>&1 || {
  cat "$TMP/install.out"; fail "$line failed"; }
entry="$home/.local/share/applications/com.zorvel.Zorvel.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
grep -qx '\[Desktop Entry\]' "$entry" || fail "the entry has no [Desktop Entry] group"
grep -qx 'Type=Application' "$entry" || fail "the entry is no application"
grep -qx 'Name=Zorvel' "$entry" || fail "the entry has no name"
# Beside the English name, generic name and comment, Chinese ones for a Chinese desktop.
for key in Name GenericName Comment; do
  grep -q "^$key=[^ ]" "$entry" || fail "the entry has no $key"
  grep -q "^$key\[zh_CN\]=.*[^ -~]" "$entry" || fail "the entry has no Chinese $key"
done
exec_path=$(sed -n 's/^Exec="\(.*\)"$/\1/p' "$entry")
[ -x "$exec_path" ] || fail "the entry starts $exec_path, which is not there"
[ "$exec_path" -ef "$ROOT/scripts/run" ] || fail "the entry starts $exec_path, not scripts/run"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$home/.local/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon in the user's icon theme"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
fi
(cd "$ROOT" && env -u XDG_DATA_HOME HOME="$home" $line --remove) >/dev/null 2>&1 || fail "$line --remove failed"
[ ! -e "$entry" ] || fail "--remove left the entry"
[ -z "$(find "$home" -type f)" ] || fail "--remove left files: $(find "$home" -type f)"

# A later start says nothing: the application is built, so scripts/run starts it at once.
mkdir -p "$TMP/runtime" "$TMP/apphome" && chmod 700 "$TMP/runtime"
(cd "$ROOT" && env -u DISPLAY HOME="$TMP/apphome" XDG_RUNTIME_DIR="$TMP/runtime" ZV_BUILD_DIR="$BUILD" \
  QT_QPA_PLATFORM=offscreen ADB_SERVER_SOCKET=tcp:127.0.0.1:1 USBMUXD_SOCKET_ADDRESS=127.0.0.1:1 \
  timeout -s TERM 8 scripts/run) >"$TMP/run.out" 2>&1
status=$?
[ "$status" = 124 ] || { cat "$TMP/run.out"; fail "scripts/run ended by itself (status $status)"; }
[ ! -s "$TMP/run.out" ] || { cat "$TMP/run.out"; fail "a later start of scripts/run printed the above"; }
echo "the README's commands ran as written"
