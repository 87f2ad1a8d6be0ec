#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/*_fuzz.cpp) with clang into build/fuzz and runs
# each for SECONDS seconds, starting from its seeds (tests/fuzz/<name>_seeds/ for the target
# <name>_fuzz). The corpus
# each run grows is kept in fuzz-corpus/<name>/ (git-ignored); crash inputs land there too.
# Exits non-zero when a target fails to build or any run finds a crash or hangs.
#
# Usage: tools/run_fuzz.sh SECONDS
set -u

seconds="${1:?usage: tools/run_fuzz.sh SECONDS}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
cd "$root"

# std::expected from libstdc++ 12 needs clang 16 or later (P0848); take the newest clang
# installed unless CC/CXX say otherwise (Debian: apt-get install clang-19 libclang-rt-19-dev).
if [ -z "${CXX:-}" ]; then
    for v in 19 18 17 16; do
        if command -v "clang++-$v" >/dev/null; then
            CC="clang-$v"
            CXX="clang++-$v"
            break
        fi
    done
fi
CC="${CC:-clang}" CXX="${CXX:-clang++}" cmake -S . -B "$build" -G Ninja -DVELMOR_FUZZ=ON \
    -DVELMOR_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1

targets=()
for src in tests/fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cpp)")
done
if [ "${#targets[@]}" -eq 0 ]; then
    echo "no fuzz targets found" >&2
    exit 1
fi
cmake --build "$build" -j3 --target "${targets[@]}" || exit 1

# UBSan findings end the run like a crash (they only print by default).
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
status=0
for name in "${targets[@]}"; do
    corpus="$root/fuzz-corpus/$name"
    mkdir -p "$corpus"
    seeds=()
    seed_dir="tests/fuzz/${name%_fuzz}_seeds"
    if [ ! -d "$seed_dir" ]; then
        echo "!! $name has no seed directory $seed_dir" >&2
        status=1
        continue
    fi
    seeds=("$seed_dir")
    echo "== $name: ${seconds}s"
    # A hang fails too: libFuzzer reports an input that runs longer than -timeout as a
    # crash (its default would wait 20 minutes), and the whole run is cut when it outlasts
    # its time by more than the first pass over the corpus could take.
    timeout --kill-after=10 "$((seconds + 120))" "$build/tests/fuzz/$name" \
        -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$corpus/crash-" "$corpus" "${seeds[@]}" 2>"$corpus/last.log"
    ran=$?
    if [ "$ran" -eq 124 ] || [ "$ran" -eq 137 ]; then
        echo "!! $name did not end within $((seconds + 120))s; see $corpus/last.log" >&2
        tail -n 40 "$corpus/last.log" >&2
        status=1
    elif [ "$ran" -ne 0 ]; then
        echo "!! $name failed; see $corpus/last.log" >&2
        tail -n 40 "$corpus/last.log" >&2
        status=1
    else
        grep -E 'stat::number_of_executed_units|stat::new_units_added' "$corpus/last.log" | sed 's/^/   /'
    fi
done
exit "$status"
