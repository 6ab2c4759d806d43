#!/usr/bin/env bash
# The bash completion offers nivrel-run's own options and values.
# Usage: completion_test.sh NIVREL-RUN COMPLETION-FILE
set -uo pipefail
program=$1
source "$2"

failures=0
# complete WORD... : the completions for the last word.
complete_words() {
  COMP_WORDS=("$program" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _nivrel_run
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() {
  local what=$1 got want
  got=$(echo $2) want=$(echo $3)  # words, however spaced
  if [ "$got" != "$want" ]; then
    printf 'FAIL: %s\n  got:  %s\n  want: %s\n' "$what" "$got" "$want"
    failures=$((failures + 1))
  fi
}

options=$("$program" --help | grep -oE '(^|[ ,])--?[a-zA-Z][a-zA-Z-]*' | tr -d ' ,' | sort -u)
expect "every option of --help, and only those" "$(complete_words -)" "$options"
expect "--help lists the options" "$(echo "$options" | grep -c -- '^--')" \
  "$("$program" --help | grep -cE '^  (-[a-z], )?--[a-z]')"
expect "a long option by prefix" "$(complete_words --ti)" "--tile --timeout"

modes="interactive last-values noninteractive"
# The completion's own list of modes must not drift from --help's.
for mode in $modes; do
  "$program" --help | grep -qE -- "(^|[ ,])$mode([ ,]|$)" ||
    expect "mode '$mode' is one --help names" "absent" "present"
done
table=(
  "--mode|--mode ''|$modes"
  "--mode, word split at =|--mode = ''|$modes"
  "--mode=, whole|--mode=|$modes"
  "--mode by prefix|--mode non|noninteractive"
  "--report=, split|--report = j|json"
  "--report=, whole|--report=|json"
  "--report then a file|--report ''|"
  "a value needs no file|--select ''|"
)
for row in "${table[@]}"; do
  IFS='|' read -r what words want <<<"$row"
  eval "set -- $words"
  expect "$what" "$(complete_words "$@")" "$want"
done

[ "$failures" -eq 0 ] && echo "completion: all cases pass"
exit $((failures > 0))
