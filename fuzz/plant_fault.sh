#!/usr/bin/env bash
# Writes a copy of the book-page scanner with a fault planted (a text may be read one byte past
# the end of the input) for the fuzz harness's self-test. Never part of the program's build.
set -euo pipefail
source=$1
out=$2
mkdir -p "$(dirname "$out")"
planted=$(sed 's/    while (p < end) {\r\?$/    while (p <= end) {  \/\/ planted fault/' "$source")
if [ "$(grep -c 'planted fault' <<<"$planted")" != 1 ]; then
  echo "plant_fault.sh: the scanner's text loop has changed; the planted fault no longer applies" >&2
  exit 1
fi
printf '%s\n' "$planted" >"$out"
