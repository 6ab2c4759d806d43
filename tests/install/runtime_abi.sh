#!/usr/bin/env bash
# Checks that ELF binaries run inside the org.gimp.GIMP Flatpak: the system's
# usual loader, no search path of their own (a build root's would not be
# there), only libraries the GNOME runtime and the GIMP it runs carry, and
# no symbol version newer than that runtime's. One line per fault on
# stderr; exit status 1 when there is one.
#
#   runtime_abi.sh BINARY...
#
# The runtime assumed is the oldest that GIMP 3.0's Flatpak runs on, GNOME
# 47 and 48 (both Freedesktop SDK 24.08): glibc 2.40, GCC 14's libstdc++ and
# libgcc_s. libgimp, libgimpbase, GEGL and babl come with the GIMP in the
# Flatpak (GIMP 3.0.4: GEGL 0.4.62, the same as Debian 13's). The limits can
# be set through the environment, to check against another runtime. GLib
# has no symbol versions: the plug-in's newest GLib call is
# g_once_init_enter_pointer (GLib 2.80; the runtimes have 2.82 and 2.84).
set -euo pipefail
glibc=${NIVREL_RUNTIME_GLIBC:-2.40}
glibcxx=${NIVREL_RUNTIME_GLIBCXX:-3.4.33}
cxxabi=${NIVREL_RUNTIME_CXXABI:-1.3.15}
gcc=${NIVREL_RUNTIME_GCC:-14.0.0}
# The libraries, and the version prefix each may require (none: unversioned).
allowed="libgimp-3.0.so.0 libgimpbase-3.0.so.0 libgegl-0.4.so.0 libbabl-0.1.so.0
libglib-2.0.so.0 libgobject-2.0.so.0 libgio-2.0.so.0 libgmodule-2.0.so.0
libstdc++.so.6 libgcc_s.so.1 libm.so.6 libc.so.6"

faults=0
fault() { echo "$1: $2" >&2; faults=$((faults + 1)); }
# newer A B: version A is newer than B.
newer() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | tail -n 1)" = "$1" ]; }

for binary; do
  [ -f "$binary" ] || { fault "$binary" "no such file"; continue; }
  headers=$(LC_ALL=C readelf --wide --program-headers --dynamic "$binary" 2>&1) ||
    { fault "$binary" "not an ELF file readelf reads"; continue; }
  interpreter=$(sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p' <<<"$headers")
  if [ -n "$interpreter" ] && [ "$interpreter" != /lib64/ld-linux-x86-64.so.2 ]; then
    fault "$binary" "its loader is $interpreter, not /lib64/ld-linux-x86-64.so.2"
  fi
  for path in $(sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\1=\2/p' <<<"$headers"); do
    fault "$binary" "it has a library search path of its own, ${path%%=*} ${path#*=}"
  done
  for library in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$headers"); do
    grep -qxF -- "$library" <(tr ' ' '\n' <<<"$allowed") ||
      fault "$binary" "it needs $library, which the runtime does not have"
  done
  # The version needs: "File: libc.so.6" lines, then that file's "Name: GLIBC_2.34" lines.
  while read -r file name; do
    case $name in
      GLIBC_PRIVATE) fault "$binary" "it needs $file's GLIBC_PRIVATE" ;;
      GLIBC_[0-9]*) newer "${name#GLIBC_}" "$glibc" && fault "$binary" "it needs $name of $file; the runtime has glibc $glibc" ;;
      GLIBCXX_[0-9]*) newer "${name#GLIBCXX_}" "$glibcxx" && fault "$binary" "it needs $name; the runtime's libstdc++ has GLIBCXX_$glibcxx" ;;
      CXXABI_[0-9]*) newer "${name#CXXABI_}" "$cxxabi" && fault "$binary" "it needs $name; the runtime's libstdc++ has CXXABI_$cxxabi" ;;
      GCC_[0-9]*) newer "${name#GCC_}" "$gcc" && fault "$binary" "it needs $name; the runtime's libgcc_s has GCC_$gcc" ;;
      V0_1_0) [ "$file" = libbabl-0.1.so.0 ] || fault "$binary" "it needs $name of $file" ;;
      *) fault "$binary" "it needs $name of $file, a version this check does not know" ;;
    esac
  done < <(LC_ALL=C readelf --wide --version-info "$binary" |
             awk '/^Version needs section/ {on = 1; next} /^Version (symbols|definition) section/ {on = 0}
                  on && / File: / {for (i = 1; i <= NF; i++) if ($i == "File:") file = $(i + 1)}
                  on && / Name: / {for (i = 1; i <= NF; i++) if ($i == "Name:") print file, $(i + 1)}')
done
[ "$faults" -eq 0 ]
