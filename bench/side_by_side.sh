#!/usr/bin/env bash
# Two builds of vontal-cli against each other on one task, for a machine whose speed moves from
# one minute to the next (a virtual machine's often does, by up to a tenth within minutes): each
# round runs both at once, one one-thread run pinned to each of the first two processors, then
# again with the processors swapped, so that both meet the same minute and each processor once.
# Runs one after the other each meet a different minute, and two runs of the same binary that way
# once differed by 9%. Prints each pair's CPU seconds and A/B (above 1: B is faster), then the
# lowest, median and highest A/B. VONTAL_KERNEL and the like pass through to both.
#
#   bench/side_by_side.sh A_BINARY B_BINARY "TASK" [ROUNDS]
#   e.g. VONTAL_KERNEL=bmi2 bench/side_by_side.sh old/vontal-cli build/bin/vontal-cli "n=50 to 50, k=20000000000001 to 20000800000001"
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
a=$1
b=$2
task=$3
rounds=${4:-3}
for bin in "$a" "$b"; do [ -x "$bin" ] || { echo "not a program: $bin"; exit 1; }; done
command -v taskset >/dev/null || { echo "taskset (util-linux) is needed"; exit 1; }
export VONTAL_CPU_MHZ=${VONTAL_CPU_MHZ:-2400}  # skips the clock measurement

# The first two processors this process may use.
read -r cpu0 cpu1 < <(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(*c[:2])')
[ -n "${cpu1:-}" ] || { echo "fewer than two processors"; exit 1; }

# CPU seconds (user + system) of one one-thread run pinned to a processor: timed BINARY CPU OUT
timed() {
  local bin=$1 cpu=$2 out=$3 dir
  dir=$(mktemp -d)
  printf '[f]\r\nPriority=-1\r\n' > "$dir/Vontal.ini"
  if ! /usr/bin/time -o "$dir/time" -f "%U %S" taskset -c "$cpu" "$bin" --dir "$dir" --task "$task" \
      --threads 1 >"$dir/log" 2>&1; then
    echo "failed: $bin" >&2
    cat "$dir/log" >&2
    rm -rf "$dir"
    return 1
  fi
  awk '{ printf "%.2f", $1 + $2 }' "$dir/time" >"$out"
  rm -rf "$dir"
}

ratios=$(mktemp)
trap 'rm -f "$ratios"' EXIT
echo "task: $task"
for _ in $(seq "$rounds"); do
  for swap in 0 1; do
    if [ "$swap" = 0 ]; then ca=$cpu0 cb=$cpu1; else ca=$cpu1 cb=$cpu0; fi
    ta=$(mktemp)
    tb=$(mktemp)
    timed "$a" "$ca" "$ta" &
    pid=$!
    rc=0
    timed "$b" "$cb" "$tb" || rc=1
    wait "$pid" || rc=1
    [ "$rc" = 0 ] || { rm -f "$ta" "$tb"; exit 1; }
    awk -v a="$(cat "$ta")" -v b="$(cat "$tb")" -v ca="$ca" -v cb="$cb" 'BEGIN {
      printf "A on cpu %s %.2f s, B on cpu %s %.2f s: A/B %.3f\n", ca, a, cb, b, a / b }'
    awk -v a="$(cat "$ta")" -v b="$(cat "$tb")" 'BEGIN { printf "%.4f\n", a / b }' >>"$ratios"
    rm -f "$ta" "$tb"
  done
done
sort -n "$ratios" | awk '{ r[NR] = $1 } END {
  m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
  printf "A/B lowest %.3f, median %.3f, highest %.3f (%d pairs)\n", r[1], m, r[NR], NR }'
