#!/usr/bin/env bash
# make-man-page.sh PROGRAM DESCRIPTION VERSION OUTPUT.gz [SECTIONS.h2m]: the man page of PROGRAM
# from its --help text (help2man), with a COMMANDS section holding the --help text of every
# command that the help names (under "Subcommands:", or a line starting with "PROGRAM COMMAND"), so
# that new commands appear without anyone editing a page, and
# the sections of SECTIONS.h2m (environment, files) that no help text holds.
set -euo pipefail
program=$1
description=$2
version=$3
output=$4
sections=${5:-}

name=$(basename "$program")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Run by name from PATH, so that the usage lines say "halvoro", not the build folder.
export PATH="$(dirname "$program"):$PATH"

commands=$("$name" --help | awk -v name="$name" '
  /^Subcommands:/ { inside = 1; next }
  inside && /^  [a-z]/ { print $1 }
  inside && /^$/ { inside = 0 }
  $1 == name && $2 ~ /^[a-z][a-z-]*$/ { print $2 }' | sort -u)
include=()
[ -n "$sections" ] && include+=(--include="$sections")
if [ -n "$commands" ]; then
  include+=(--include="$work/include")
  {
    echo '[COMMANDS]'
    for command in $commands; do
      echo ".SS \"$name $command\""
      echo '.nf'
      # roff: a backslash is written doubled, a line may not begin with a control character.
      "$name" "$command" --help | sed -e 's/\\/\\\\/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
      echo '.fi'
    done
  } >"$work/include"
fi
help2man --no-info --name="$description" --version-string="$version" "${include[@]}" \
  --output="$work/$name.1" "$name"
gzip -9n -c "$work/$name.1" >"$output"
