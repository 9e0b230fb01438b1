#!/system/bin/sh
# kavrid PORT release SOFT IDENTITY: starts the phone-side agent built for this phone's
# processor, from the files pushed beside this script:
#   kavrid.so    arm64-v8a
#   kavrid16.so  armeabi-v7a
#   kavrid17.so  x86_64
# The agent takes the process name kavrid and prints its messages on standard output.
case $0 in
  */*) dir=${0%/*} ;;
  *) dir=. ;;
esac
abis=$(getprop ro.product.cpu.abilist)
[ -n "$abis" ] || abis="$(getprop ro.product.cpu.abi),$(getprop ro.product.cpu.abi2)"
program=
IFS=,
for abi in $abis; do
  case $abi in
    arm64-v8a) program=kavrid.so ;;
    armeabi-v7a) program=kavrid16.so ;;
    x86_64) program=kavrid17.so ;;
    *) continue ;;
  esac
  [ -s "$dir/$program" ] && break
  program=
done
unset IFS
if [ -z "$program" ]; then
  echo "kavrid: no agent for this phone's processor ($abis)"
  exit 1
fi
chmod 700 "$dir/$program" 2>/dev/null
exec "$dir/$program" "$@"
