#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each and fails when one of them finds
# a crash, a leak, a timeout or runs out of memory.
#   fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
# New inputs go to BUILD_DIR/fuzz-corpus/<target> (the seeds in fuzz/corpus/<target> are only
# read); a finding is written to BUILD_DIR/fuzz-findings/<target>/. Extra libFuzzer flags come
# from FUZZ_FLAGS (e.g. FUZZ_FLAGS="-jobs=2 -workers=2"). An input that runs longer than
# FUZZ_TIMEOUT seconds (30 by default: wall-clock time, generous for a busy shared machine, where
# one input that needs milliseconds of CPU can wait seconds for it) counts as a hang.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]}"
seconds="${2:-60}"
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(ls "$here"/*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//'))
fi

failed=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  name="${target%_fuzz}"
  work="$build/fuzz-corpus/$name"
  findings="$build/fuzz-findings/$name"
  mkdir -p "$work" "$findings"
  flags=(-max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-30}" -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
         -artifact_prefix="$findings/")
  [ -f "$here/dict/$name.dict" ] && flags+=(-dict="$here/dict/$name.dict")
  echo "== $target: ${seconds}s"
  # shellcheck disable=SC2086
  "$binary" "${flags[@]}" ${FUZZ_FLAGS:-} "$work" "$here/corpus/$name" > "$build/fuzz-$name.log" 2>&1
  status=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$build/fuzz-$name.log" | tr '\n' ' '
  echo
  if [ $status -ne 0 ]; then
    echo "!! $target failed (exit $status); see $build/fuzz-$name.log and $findings/" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*invariant broken)' "$build/fuzz-$name.log" | head -5 >&2
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no finding"
