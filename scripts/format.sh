#!/usr/bin/env bash
# The C++ sources in the project's one style (.clang-format):
#   bash scripts/format.sh           rewrites every file that differs
#   bash scripts/format.sh --check   lists the files that differ and fails if there is one
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    clang-format --style=file "$f" | cmp -s - "$f" || bad+=("$f")
  done
  if ((${#bad[@]})); then
    printf 'not formatted (bash scripts/format.sh rewrites them):\n' >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "${#files[@]} files formatted"
else
  clang-format --style=file -i "${files[@]}"
fi
