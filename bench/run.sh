#!/bin/sh
# The benchmark, in one command:
#
#   bench/run.sh [--runs N] [--seed N] [--quick] [--no-scaling] [factor ...]
#
# Builds the Release tool with the benchmark programs in build/bench, generates a tree for
# each factor (default 0.25 1 4) in a temporary folder, and prints the figures with their
# targets, then the scaling table (one file with one large section, one with many small ones).
# --quick is a check that the benchmark still works, in seconds: factor 0.01, one round, the
# scaling sizes divided by 100, its figures shown without a verdict. Needs libinih-dev and pkg-config. Exits with 1 when a run
# failed, not on a missed target.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
runs=5
seed=1
factors=""
scaling="--scaling 1"
verdict=""
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --quick) runs=1; factors="0.01"; scaling="--scaling 100"; verdict="--no-verdict"; shift ;;
    --no-scaling) scaling="--no-scaling"; shift ;;
    -*) echo "usage: bench/run.sh [--runs N] [--seed N] [--quick] [--no-scaling] [factor ...]" >&2; exit 2 ;;
    *) factors="$factors $1"; shift ;;
    esac
done
[ -n "$factors" ] || factors="0.25 1 4"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNVEL_BENCH=ON -DTARNVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target tarnvel gen_tree bench_floor tarnvel_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnvel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

trees=""
for f in $factors; do
    printf 'generating factor %s (seed %s): ' "$f" "$seed"
    "$build/bench/gen_tree" --seed "$seed" --factor "$f" "$work/f$f"
    trees="$trees $f:$work/f$f"
done
echo

# shellcheck disable=SC2086 # one argument per tree
"$build/bench/tarnvel_bench" --runs "$runs" $scaling $verdict --tool "$build/tarnvel/tarnvel" \
    --floor "$build/bench/bench_floor" $trees
