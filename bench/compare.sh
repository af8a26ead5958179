#!/bin/sh
# Times two or more builds of the tool against each other, alternated, on the same tree:
#
#   bench/compare.sh [--runs N] [--factor F] [--jobs J] TOOL_A TOOL_B ...
#
# Generates the benchmark's tree (factor F, default 1; seed 1) in a temporary folder with
# build/bench's gen_tree (bench/run.sh builds it), then runs each tool in turn, N rounds
# (default 9), each run on a fresh copy of the tree, all named files on one command line, with
# the tree's settings file beside a copy of the tool. Prints for each tool the median and the
# fastest wall time, and its median peak resident set. With --jobs J each tool runs with
# --jobs J. Alternating the tools spreads what else the machine does over all of them, so that
# a difference of a few per cent means something where one run after the other would not; pin
# it with taskset to compare on a fixed set of cores. Needs GNU time as /usr/bin/time for the
# resident set (apt-get install time). Exits with 1 when a run fails.
set -eu

runs=9
factor=1
jobs=""
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; shift 2 ;;
    --factor) factor=$2; shift 2 ;;
    --jobs) jobs="--jobs $2"; shift 2 ;;
    -*) echo "usage: bench/compare.sh [--runs N] [--factor F] [--jobs J] TOOL_A TOOL_B ..." >&2; exit 2 ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: bench/compare.sh [--runs N] [--factor F] [--jobs J] TOOL_A TOOL_B ..." >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
gen="$root/build/bench/bench/gen_tree"
[ -x "$gen" ] || { echo "bench/compare.sh: $gen is missing: run bench/run.sh --quick first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench/compare.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnvel-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
"$gen" --seed 1 --factor "$factor" "$work" >/dev/null

# Each tool in a folder of its own, with the settings file it finds beside itself.
k=0
for tool in "$@"; do
    mkdir "$work/bin$k"
    cp "$tool" "$work/bin$k/tarnvel"
    cp "$work/tarnvel.ltx" "$work/bin$k/"
    k=$((k + 1))
done

now_ns() { date +%s%N; }
i=0
while [ "$i" -lt "$runs" ]; do
    k=0
    for tool in "$@"; do
        rm -rf "$work/run"
        cp -r "$work/tree" "$work/run"
        start=$(now_ns)
        # shellcheck disable=SC2046,SC2086 # one argument per named file
        if ! (cd "$work/run" && /usr/bin/time -f %M -o "$work/rss" "$work/bin$k/tarnvel" $jobs \
            $(cat "$work/files.txt") >/dev/null 2>&1); then
            echo "bench/compare.sh: $tool failed" >&2
            exit 1
        fi
        end=$(now_ns)
        echo "$(((end - start) / 1000))" >>"$work/times$k"
        tail -1 "$work/rss" >>"$work/rss$k"
        k=$((k + 1))
    done
    i=$((i + 1))
done

k=0
for tool in "$@"; do
    median=$(sort -n "$work/times$k" | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
    fastest=$(sort -n "$work/times$k" | head -1)
    rss=$(sort -n "$work/rss$k" | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
    awk -v m="$median" -v f="$fastest" -v r="$rss" -v t="$tool" 'BEGIN {
        printf "%8.1f ms (fastest %.1f)  peak RSS %d KiB  %s\n", m / 1000, f / 1000, r, t }'
    k=$((k + 1))
done
