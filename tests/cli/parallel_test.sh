#!/usr/bin/env bash
# A folder run across machines with GNU parallel, as the README shows it,
# here with -S : (this machine, through the same transfer and return steps):
# every output must be the one a plain run writes, and every file must have
# its JSON line.
# Usage: parallel_test.sh NIVREL-RUN
set -uo pipefail
program=$(realpath "$1")
command -v parallel >/dev/null || { echo "GNU parallel is not installed (scripts/setup installs it)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { printf 'FAIL: %s\n' "$1"; failures=$((failures + 1)); }

# Inputs made by libvips, of several formats, one with a space in its name.
mkdir "$work/in" "$work/expected"
cd "$work" || exit 1
i=0
for ext in "png" "jpg" "webp" "tif" "png" "png"; do
  i=$((i + 1))
  name="in/image $i.$ext"
  [ "$i" = 5 ] && name="in/plain$i.$ext"
  vips black "$work/black.v" $((16 + i)) 12 --bands 3 >/dev/null 2>&1 &&
    vips gaussnoise "$work/noise.v" $((16 + i)) 12 >/dev/null 2>&1 &&
    vips bandjoin "$work/noise.v $work/noise.v $work/noise.v" "$work/rgb.v" >/dev/null 2>&1 &&
    vips cast "$work/rgb.v" "$name" uchar >/dev/null 2>&1 || { echo "cannot make $name"; exit 1; }
done
rm -f "$work"/*.v
for f in in/*; do
  "$program" -q "$f" "expected/$(basename "${f%.*}").png" || fail "plain run of $f"
done

export PATH="$(dirname "$program"):$PATH"
# Files sent to each machine and the result fetched back; one JSON line a file.
parallel -S : --transferfile {} --return out/{/.}.png --cleanup \
  'mkdir -p out && nivrel-run -q --format png --report=json {} out/{/.}.png' ::: in/* >report.jsonl 2>errors ||
  fail "parallel with --transferfile and --return: $(cat errors)"
# Standard input to standard output, where machines share no files: ssh
# here stands in for the real one, running the command on this machine.
mkdir piped bin
printf '#!/bin/sh\nshift\nexec "$@"\n' >bin/ssh
chmod +x bin/ssh
PATH="$work/bin:$PATH" parallel -j 2 'ssh host{%} nivrel-run -q - - < {} > piped/{/.}.png' ::: in/* 2>>errors ||
  fail "parallel with pipes: $(cat errors)"

count=0
for f in expected/*.png; do
  count=$((count + 1))
  cmp -s "$f" "out/$(basename "$f")" || fail "out/$(basename "$f") differs from a plain run's output"
  cmp -s "$f" "piped/$(basename "$f")" || fail "piped/$(basename "$f") differs from a plain run's output"
done
[ "$count" = 6 ] || fail "$count inputs, not 6"
[ "$(wc -l <report.jsonl)" = 6 ] || fail "report.jsonl has $(wc -l <report.jsonl) lines, not 6"
for f in in/*; do
  grep -qF "\"input\":\"$f\"" report.jsonl || fail "no JSON line for $f"
done
[ "$(grep -c '"outcome":"written"' report.jsonl)" = 6 ] || fail "not every line says written: $(cat report.jsonl)"

[ "$failures" -eq 0 ] && echo "GNU parallel: every output checked"
exit $((failures > 0))
