#!/bin/sh
# Runs a program built in the Debian 13 build root, which names the root's
# loader, with the root's libraries and its babl and GEGL extensions.
# Exits 77 (skipped) when scripts/gimp3-root has not built it.
#
#   run_through_root.sh PROGRAM ARGUMENT...
set -eu
program=$1
[ -x "$program" ] || { echo "$program is not built (scripts/gimp3-root builds it)"; exit 77; }
loader=$(readelf --program-headers "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
root=${loader%/lib64/ld-linux-x86-64.so.2}
[ -n "$loader" ] && [ "$root" != "$loader" ] && [ -x "$loader" ] ||
  { echo "$program does not name a build root's loader ($loader)"; exit 1; }
libs=$root/usr/lib/x86_64-linux-gnu
BABL_PATH=$libs/babl-0.1 GEGL_PATH=$libs/gegl-0.4 exec "$loader" --library-path "$libs:$root/lib/x86_64-linux-gnu" "$@"
