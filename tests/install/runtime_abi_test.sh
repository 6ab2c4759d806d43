#!/usr/bin/env bash
# The Flatpak build passes runtime_abi.sh, and the check refuses what would
# not run in the runtime: a newer glibc than it has, a build root's loader, a
# library it lacks, a search path of the binary's own. Exits 77 (skipped)
# when no Flatpak build is there (scripts/gimp3-root makes it).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${NIVREL_BUILD_DIR:?}
check() { bash "$here/runtime_abi.sh" "$@"; }
fail() { echo "runtime_abi_test: FAIL: $*" >&2; exit 1; }
plugin=$build/plugin/flatpak/nivrel module=$build/plugin/flatpak/nivrel.so
if [ ! -x "$plugin" ]; then
  # Built on a system with libgimp-3.0, the usual build is the Flatpak's.
  plugin=$build/plugin/gimp3/nivrel module=$build/plugin/gegl/nivrel.so
  readelf -l "$plugin" 2>/dev/null | grep -q 'interpreter: /lib64/ld-linux' ||
    { echo "no Flatpak build in $build (scripts/gimp3-root makes it)"; exit 77; }
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

check "$plugin" "$module" || fail "the Flatpak build does not fit the runtime (above)"

# expect_refusal "MESSAGES" [VAR=VALUE...] -- BINARY...: refused, with exactly these lines.
expect_refusal() {
  local want=$1 settings=()
  shift
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  if env "${settings[@]}" bash "$here/runtime_abi.sh" "$@" 2>"$scratch/err"; then
    fail "runtime_abi.sh passed $*${settings[*]:+ with ${settings[*]}}"
  fi
  [ "$(cat "$scratch/err")" = "$want" ] || fail "runtime_abi.sh on $*: got"$'\n'"$(cat "$scratch/err")"$'\n'"expected"$'\n'"$want"
}
# The newest glibc version the plug-in needs, and a runtime just older.
newest=$(readelf --wide -V "$plugin" | grep -o 'GLIBC_2\.[0-9]*' | sort -V | tail -n 1)
older=2.$((${newest#GLIBC_2.} - 1))
expect_refusal "$plugin: it needs $newest of libc.so.6; the runtime has glibc $older" \
  NIVREL_RUNTIME_GLIBC="$older" -- "$plugin"
root_build=$build/plugin/gimp3/nivrel
interpreter=$(readelf -l "$root_build" 2>/dev/null | sed -n 's/.*interpreter: \(.*\)]/\1/p')
if [ -n "$interpreter" ] && [ "$interpreter" != /lib64/ld-linux-x86-64.so.2 ]; then
  expect_refusal "$root_build: its loader is $interpreter, not /lib64/ld-linux-x86-64.so.2" -- "$root_build"
fi
if [ -f "$build/files/nivrel-vips.so" ]; then
  expect_refusal "$build/files/nivrel-vips.so: it needs libvips.so.42, which the runtime does not have
$build/files/nivrel-vips.so: it needs libwebp.so.7, which the runtime does not have" -- "$build/files/nivrel-vips.so"
fi
if command -v cc >/dev/null; then
  echo 'int nivrel_probe(void) { return 0; }' >"$scratch/probe.c"
  cc -shared -fPIC -Wl,--enable-new-dtags,-rpath,/opt/root/lib "$scratch/probe.c" -o "$scratch/probe.so"
  expect_refusal "$scratch/probe.so: it has a library search path of its own, RUNPATH /opt/root/lib" -- "$scratch/probe.so"
fi
echo "runtime_abi_test: the Flatpak build fits the runtime; the check refuses what does not"
