#!/usr/bin/env bash
# Checks that no program holds a copy of what the shared library of the layers holds: a program in
# the folder that needs the library defines none of the library's symbols, so each function-local
# static and singleton exists once. A copy relocation (the program's one instance of an object the
# library defines, which the library itself then uses) is not a copy.
#   one_copy_check.sh LIBRARY PROGRAM_FOLDER
# Exits 0 when every such program is clean, 1 naming the others on standard error.
set -euo pipefail
library=$1
folder=$2
name=$(basename "$library")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm -D --defined-only "$library" | awk '$2 ~ /^[TDBRV]$/ {print $3}' | sort -u > "$work/library"
checked=0
failed=0
for program in "$folder"/*; do
  [[ -f "$program" && -x "$program" ]] || continue
  readelf -d "$program" 2>/dev/null | grep -q "Shared library: \[$name\]" || continue
  checked=$((checked + 1))
  readelf -rW "$program" | awk '$3 == "R_X86_64_COPY" {sub(/@.*/, "", $5); print $5}' | sort -u > "$work/copied"
  nm --defined-only "$program" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort -u |
    comm -12 "$work/library" - | comm -23 - "$work/copied" > "$work/both"
  if [[ -s "$work/both" ]]; then
    failed=$((failed + 1))
    echo "$program defines $(wc -l < "$work/both") symbols of $name, among them:" >&2
    head -n 5 "$work/both" | c++filt | sed 's/^/  /' >&2
  fi
done
echo "$checked programs that need $name checked"
(( failed == 0 ))
