#!/usr/bin/env bash
# The layers include only those below them: files/ nothing of host/ or cli/,
# host/ nothing of cli/, and the pass nothing of the others.
set -u
root=$1
status=0
check() {  # FOLDER FORBIDDEN-PREFIX...
  local folder=$1; shift
  for prefix in "$@"; do
    if grep -rn --include='*.cpp' --include='*.h' --include='*.c' "#include \"$prefix/" "$root/$folder"; then
      echo "layers: $folder/ includes $prefix/, a layer above it"
      status=1
    fi
  done
}
check pass files host cli plugin
check files host cli plugin
check host cli plugin
exit $status
