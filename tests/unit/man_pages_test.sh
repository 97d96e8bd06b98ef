#!/usr/bin/env bash
# The built manual pages render without a warning, say in .TH which source
# and version they document, and each names in SEE ALSO every page of ours
# that names it.
# Usage: man_pages_test.sh MAN_FOLDER VERSION
set -u
folder=$1 version=$2
command -v man >/dev/null || { echo "no man(1) to render the pages with" >&2; exit 77; }
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

declare -A names  # "PAGE SEEN" for each page of ours that PAGE's SEE ALSO names
pages=()
for page in "$folder"/*.[0-9]; do
  base=$(basename "$page")
  name=${base%.*} section=${base##*.}
  pages+=("$name($section)")
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$base renders with warnings: $warnings"
  th=$(grep -m1 '^\.TH ' "$page")
  [[ $th =~ ^\.TH\ \"$name\"\ \"$section\"\ \"[0-9-]+\"\ \"sipcall\ $version\"\ \"[^\"]+\"$ ]] ||
    fail "$base: .TH is not name, section, date, \"sipcall $version\" and a title: $th"
  see_also=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$page" 2>/dev/null | sed -n '/^SEE ALSO/,/^[A-Z]/p')
  for other in "$folder"/*.[0-9]; do
    other_base=$(basename "$other")
    [[ $see_also == *"${other_base%.*}(${other_base##*.})"* ]] && names["$name($section) ${other_base%.*}(${other_base##*.})"]=1
  done
done
((${#pages[@]} > 0)) || fail "no pages in $folder"
for page in "${pages[@]}"; do
  for other in "${pages[@]}"; do
    [[ -n ${names["$other $page"]:-} && -z ${names["$page $other"]:-} ]] && fail "$other names $page, which does not name it"
  done
done
exit "$failed"
