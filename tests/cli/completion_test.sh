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
  "$("$program" --help | grep -cE '^  (-[a-zA-Z], )?--[a-z]')"
expect "a long option by prefix" "$(complete_words --ti)" "--tile --timeout"
expect "short options, upper case too" "$(complete_words - | grep -E '^-[a-zA-Z]$' | sort)" \
  "$(printf '%s\n' -Q -V -f -h -j -n -o -q -r -v | sort)"

modes="interactive last-values noninteractive"
formats="avif heif jxl png tiff webp"
# The completion's own lists of values must not drift from --help's.
for value in $modes $formats; do
  "$program" --help | grep -qE -- "(^|[ ,])$value([ ,)]|$)" ||
    expect "'$value' is a value --help names" "absent" "present"
done
dirs=$(mktemp -d)
trap 'rm -rf "$dirs"' EXIT
mkdir "$dirs/folder"
touch "$dirs/file.png"
table=(
  "--mode|--mode ''|$modes"
  "--mode, word split at =|--mode = ''|$modes"
  "--mode=, whole|--mode=|$modes"
  "--mode by prefix|--mode non|noninteractive"
  "--report=, split|--report = j|json"
  "--report=, whole|--report=|json"
  "--report then a file|--report ''|"
  "--strip=, split|--strip = |all"
  "--strip then a file|--strip ''|"
  "-Q needs no file|-Q ''|"
  "--png-effort needs no file|--png-effort ''|"
  "--format|--format ''|$formats"
  "--format=, split|--format = w|webp"
  "--gimp|--gimp ''|2 3"
  "-o offers folders only|-o $dirs/|$dirs/folder"
  "a value needs no file|--select ''|"
  "--run-limit needs no file|--run-limit ''|"
)
for row in "${table[@]}"; do
  IFS='|' read -r what words want <<<"$row"
  eval "set -- $words"
  expect "$what" "$(complete_words "$@")" "$want"
done

[ "$failures" -eq 0 ] && echo "completion: all cases pass"
exit $((failures > 0))
