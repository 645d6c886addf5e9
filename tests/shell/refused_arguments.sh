#!/bin/sh
# An unknown option or any argument: one line naming it and the usage on
# standard error, nothing on standard output, status 2, and no window (with
# no display to open, a start of the window would end otherwise).
# refused_arguments.sh VORN
set -u
vorn=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
check() {
  expected_line=$1; shift
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$vorn" "$@" >"$work/out" 2>"$work/err"
  status=$?
  first=$(head -n 1 "$work/err")
  second=$(sed -n 2p "$work/err")
  if [ "$status" != 2 ] || [ -s "$work/out" ] || [ "$first" != "$expected_line" ] ||
     [ "${second#Usage: vorn }" = "$second" ]; then
    echo "vorn $*: status $status, stdout '$(cat "$work/out")', stderr:" >&2
    cat "$work/err" >&2
    failed=1
  fi
}
check "vorn: unknown option '--nonsense'" --nonsense
check "vorn: unknown option '-x'" -x
check "vorn: unknown option '--help=all'" --help=all
check "vorn: unexpected argument 'https://example.com/'" https://example.com/
check "vorn: unexpected argument 'clip.mp4'" clip.mp4
check "vorn: unexpected argument '-'" -
# The first word decides, as it is read.
check "vorn: unknown option '--nonsense'" --nonsense --help
exit $failed
