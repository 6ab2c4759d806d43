#!/usr/bin/env bash
# The man page holds what --help says: its description under DESCRIPTION
# (not folded into the examples, which --help shows first), every option, and
# every example under EXAMPLES.
# Usage: man_page_test.sh NIVREL-RUN MAN-PAGE
set -uo pipefail
program=$1
page=$(MANWIDTH=200 man --no-hyphenation --no-justification -l "$2" 2>&1) || { echo "FAIL: man -l $2"; exit 1; }

failures=0
fail() { printf 'FAIL: %s\n' "$1"; failures=$((failures + 1)); }
# The text of one section: from its heading to the next.
section() { awk -v name="$1" '/^[A-Z][A-Z ]*$/ { inside = ($0 == name); next } inside' <<<"$page"; }
words() { echo $1; }  # however wrapped and spaced

help=$("$program" --help)
for name in NAME SYNOPSIS DESCRIPTION OPTIONS FILES EXAMPLES; do
  grep -qx "$name" <<<"$page" || fail "no $name section"
done
description=$(words "$(section DESCRIPTION)")
examples=$(words "$(section EXAMPLES)")
first_paragraph=$(words "$(sed -n '/^Usage:/,/^$/d; /^Examples:/,/^$/d; p' <<<"$help" | sed '/^$/q')")
[ "$description" = "$first_paragraph" ] || fail "DESCRIPTION is '$description', not '$first_paragraph'"
while read -r example; do
  command=$(sed -E 's/  +.*//' <<<"$example")
  grep -qF -- "$command" <<<"$examples" || fail "the example '$command' is not under EXAMPLES"
done < <(sed -n '2,/^$/p' <<<"$help" | sed '/^$/d')
while read -r option; do
  grep -qE -- "(^|[ ,])$option([ ,=[]|$)" <<<"$(section OPTIONS)" || fail "$option is not under OPTIONS"
done < <(grep -oE '^  (-[a-zA-Z], )?--?[a-zA-Z][a-zA-Z-]*' <<<"$help" | sed -E 's/^  (-[a-zA-Z], )?//')

[ "$failures" -eq 0 ] && echo "man page: all checks pass"
exit $((failures > 0))
