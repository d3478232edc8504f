#!/usr/bin/env bash
# Runs every fuzz target found under the fuzz build for the given seconds, all at once, each on
# a copy of its seed corpus; any crash, leak or sanitizer report fails the run.
set -euo pipefail
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t targets < <(find "$build/fuzz" -type f -name '*_fuzz' -perm -u+x 2>/dev/null | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built"
  exit 0
fi

# The corpora grown by a run are scratch: each goes when the script ends, however it ends.
works=()
trap 'rm -rf "${works[@]}"' EXIT

pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  seeds="$root/fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  works+=("$work")
  [[ -d $seeds ]] && cp -r "$seeds/." "$work/"
  echo "fuzzing $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 "$work" \
    >"$build/$name.log" 2>&1 &
  pids+=("$!:$name")
done

status=0
passed=0
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if ! wait "$pid"; then
    echo "fuzz target $name failed:"
    tail -n 60 "$build/$name.log"
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
    grep -E 'stat::number_of_executed_units' "$build/$name.log" | sed "s/^/$name: /" || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
