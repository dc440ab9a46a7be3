#!/usr/bin/env bash
# Fails when a token that the local service issued during the tests appears in anything the
# end-to-end harness kept (support/captures.h): the app's standard error and day log files,
# every event it emitted ("debug-log" included) and the service's console.
# $1 is the captures folder of this build tree.
set -u
dir=$1
if [ ! -d "$dir" ]; then
  echo "no_tokens_logged: nothing was captured"
  exit 0
fi
patterns=$(mktemp)
trap 'rm -f "$patterns"' EXIT
# Each token whole, and a JWT's signature alone: a token cut short or split still leaks.
find "$dir" -type f -name tokens.txt -exec cat {} + | awk 'NF {
  print
  if (split($0, part, ".") == 3 && length(part[3]) >= 32) print part[3]
}' | sort -u >"$patterns"
tokens=$(find "$dir" -type f -name tokens.txt -exec cat {} + | grep -c .)
files=$(find "$dir" -type f ! -name tokens.txt | wc -l)
if [ ! -s "$patterns" ]; then
  echo "no_tokens_logged: no token was issued ($files files kept)"
  exit 0
fi
# File and line only: the report itself must not repeat the token.
leaks=$(find "$dir" -type f ! -name tokens.txt -print0 | xargs -0 -r grep -aHnF -f "$patterns" | cut -d: -f1,2)
if [ -n "$leaks" ]; then
  echo "A token issued by the local service appears in (file:line):"
  echo "$leaks"
  exit 1
fi
echo "no_tokens_logged: $tokens tokens looked for in $files files, none found"
