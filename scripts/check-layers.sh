#!/usr/bin/env bash
# Fails when an include of the host points up the layers, or names no layer:
#   app -> shell -> core -> platform -> base
# Every quoted include in src-host/src must start with a layer's folder; a file may include
# its own layer and those below it, never one above.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/src-host/src"
layers=(base platform core shell app)

rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
while IFS= read -r file; do
  rel=${file#"$src/"}
  own=$(rank "${rel%%/*}")
  if [ "$own" -lt 0 ]; then
    echo "$rel: not inside a layer's folder"
    bad=1
    continue
  fi
  while IFS=: read -r line target; do
    layer=${target%%/*}
    to=$(rank "$layer")
    if [ "$target" = "$layer" ] || [ "$to" -lt 0 ]; then
      echo "$rel:$line: #include \"$target\" names no layer"
      bad=1
    elif [ "$to" -gt "$own" ]; then
      echo "$rel:$line: ${rel%%/*} includes $target, a higher layer"
      bad=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \))

if [ "$bad" -ne 0 ]; then
  echo "layer check failed: dependencies must point down (${layers[*]} from bottom to top)"
  exit 1
fi
echo "layer check: every include points down"
