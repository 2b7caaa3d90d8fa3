#!/usr/bin/env bash
# What a cold build costs: builds a clean copy of HEAD (git archive, into a
# temporary folder) with the compiler cache off, everything scripts/test
# builds (build/ by scripts/build with the test hooks on, build-fuzz/ by
# scripts/build --fuzz, each commit by its own scripts), and prints the wall
# time, the processor time (user + system of every compiler and linker), the
# compile time summed over the units, and the ten heaviest units from Ninja's
# log. With a commit named, the same for that commit first, then both side by
# side in one table, measured in the same run on the same machine.
#   bench/build_cost.sh [BASE_COMMIT]
# TESSALINE_JOBS sets the parallel jobs (all cores by default); TMPDIR the
# folder the copies are built in (each needs a few GB, one at a time).
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-}
jobs=${TESSALINE_JOBS:-$(nproc)}
head_commit=$(git rev-parse --verify HEAD^{commit})
if [ -n "$base" ]; then
  base_commit=$(git rev-parse --verify "$base^{commit}") || { echo "build_cost: no commit $base" >&2; exit 1; }
fi
export CCACHE_DISABLE=1

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-build-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT

# measure NAME COMMIT: builds the copy and leaves NAME.figures and NAME.units in $work.
measure() {
  local name=$1 commit=$2 tree="$work/$1"
  mkdir -p "$tree"
  git archive "$commit" | tar -x -C "$tree"
  echo "== $name: $(git log -1 --format='%h %s' "$commit") (cold, $jobs jobs)" >&2
  local TIMEFORMAT='%R %U %S'
  local figures
  # The shell's clock counts the processor time of every process the build
  # waited for (cmake, ninja, each compiler and linker).
  figures=$( { time (
      cd "$tree"
      TESSALINE_TEST_HOOKS=ON TESSALINE_JOBS=$jobs scripts/build >"$work/$name.log" 2>&1 &&
        TESSALINE_JOBS=$jobs scripts/build --fuzz >>"$work/$name.log" 2>&1
    ) ; } 2>&1 ) || { echo "build_cost: the build of $name failed; the end of its log:" >&2; tail -n 30 "$work/$name.log" >&2; exit 1; }
  echo "$figures" >"$work/$name.figures"
  # .ninja_log (v5): start, end (ms), mtime, output, command hash. The units
  # are the object files; a restarted step counts its last run.
  for dir in build build-fuzz; do
    [ -f "$tree/$dir/.ninja_log" ] || continue
    awk -v dir="$dir" -F'\t' 'NR > 1 && $4 ~ /\.o$/ { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%.1f\t%s/%s\n", t[o], dir, o }' "$tree/$dir/.ninja_log"
  done | sort -rn >"$work/$name.units"
  rm -rf "$tree"
}

# summary NAME: one figure a line, in the table's order.
summary() {
  local wall user sys
  read -r wall user sys <"$work/$1.figures"
  awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f\n%.0f\n%.0f\n%.0f\n", w, u + s, u, s }'
  awk -F'\t' '{ n++; t += $1 } END { printf "%.0f\n%d\n", t, n }' "$work/$1.units"
}

names=()
[ -n "$base" ] && { measure base "$base_commit"; names+=(base); }
measure head "$head_commit"
names+=(head)

labels=("wall time (s)" "processor time, user + system (s)" "  user (s)" "  system (s)" "compile time summed over units (s)" "units (object files)")
echo
printf '%-36s' "cold build of what scripts/test builds"
for name in "${names[@]}"; do printf '%14s' "$name"; done
[ ${#names[@]} -eq 2 ] && printf '%10s' "head/base"
echo
printf '%-36s' "commit"
[ -n "$base" ] && printf '%14s' "$(git rev-parse --short "$base_commit")"
printf '%14s' "$(git rev-parse --short "$head_commit")"
echo
mapfile -t head_figures < <(summary head)
[ -n "$base" ] && mapfile -t base_figures < <(summary base)
for i in "${!labels[@]}"; do
  printf '%-36s' "${labels[$i]}"
  [ -n "$base" ] && printf '%14s' "${base_figures[$i]}"
  printf '%14s' "${head_figures[$i]}"
  if [ -n "$base" ]; then
    awk -v h="${head_figures[$i]}" -v b="${base_figures[$i]}" 'BEGIN { if (b > 0) printf "%10.2f", h / b }'
  fi
  echo
done
for name in "${names[@]}"; do
  echo
  echo "ten heaviest units, $name (s, wall time of each compile under the build's load)"
  head -n 10 "$work/$name.units" | awk -F'\t' '{ printf "%8.1f  %s\n", $1, $2 }'
done
