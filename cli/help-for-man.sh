#!/bin/sh
# nivrel-run as help2man should see it: the examples that open --help for a
# reader come last, where help2man makes them a section of their own (first,
# they would swallow the description that follows the usage lines). The text
# is otherwise that of --help. Usage: NIVREL_RUN=PATH help-for-man.sh ARGS...
set -e
if [ "${1-}" = --help ]; then
  "$NIVREL_RUN" --help | awk '
    NR == 1 && $0 == "Examples:" { moving = 1 }
    moving { examples = examples $0 "\n"; if ($0 == "") moving = 0; next }
    { print }
    END { if (examples != "") printf "\n%s", examples }'
else
  exec "$NIVREL_RUN" "$@"
fi
