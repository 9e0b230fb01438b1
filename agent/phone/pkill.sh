#!/system/bin/sh
# pkill NAME [NAME ...]: ends (SIGKILL) every process whose name (/proc/PID/comm) is one of the
# NAMEs, this one excepted. Empty names are ignored. Exits 0 whatever it found; 2 without a name.
names=
for name in "$@"; do
  [ -n "$name" ] && names=1
done
if [ -z "$names" ]; then
  echo "usage: pkill NAME" >&2
  exit 2
fi
for proc in /proc/[0-9]*; do
  pid=${proc#/proc/}
  [ "$pid" = "$$" ] && continue
  comm=
  read -r comm < "$proc/comm" 2>/dev/null || continue
  for name in "$@"; do
    if [ -n "$name" ] && [ "$comm" = "$name" ]; then
      kill -9 "$pid" 2>/dev/null
      break
    fi
  done
done
exit 0
