#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each one for a bounded time, starting from the seed corpus in fuzz/corpus/<target>. Fails on
# the first crash, sanitizer report, failed check, timeout or memory blow-up, and leaves the
# input that caused it in <build>/artifacts/.
#
#   fuzz/run.sh                  every target, 60 s each
#   fuzz/run.sh 3600 rewrite     one target for an hour (any list of targets)
#
# New inputs the fuzzer finds go to <build>/corpus/<target>, never into the repo; copy one
# into fuzz/corpus/<target> by hand when it is worth keeping as a seed. FUZZ_BUILD names the
# build folder (default build/fuzz), FUZZ_JOBS the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=(reader rewrite suffix)
fi
build="${FUZZ_BUILD:-build/fuzz}"

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNVEL_FUZZ=ON -DTARNVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

# The targets write their files on a memory file system when there is one, in a folder of
# this run that goes when the script ends (a target stopped by libFuzzer leaves its own behind).
tmp_base="${TMPDIR:-}"
if [[ -z "$tmp_base" ]]; then
    tmp_base=/tmp
    [[ -d /dev/shm ]] && tmp_base=/dev/shm
fi
TMPDIR="$(mktemp -d "$tmp_base/tarnvel-fuzz-run-XXXXXX")"
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
    corpus="$build/corpus/$t"
    mkdir -p "$corpus"
    echo "== fuzz_$t: ${seconds} s"
    log="$build/fuzz_$t.log"
    if ! "$build/fuzz/fuzz_$t" "$corpus" "fuzz/corpus/$t" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz_$t failed; the input is in $build/artifacts/" >&2
        exit 1
    fi
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" || true
done
