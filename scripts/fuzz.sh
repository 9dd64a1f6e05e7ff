#!/usr/bin/env bash
# Builds the libFuzzer target of the ELF reader (fuzz/elf_reader_fuzz.cpp, with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs it for a fixed time on a copy of the seed corpus.
# Fails on any crash, sanitizer report, leak or timeout; the input that caused it is kept in the
# work folder, whose path is printed.
#
#   scripts/fuzz.sh                 # 60 seconds
#   FUZZ_SECONDS=600 scripts/fuzz.sh
#   KEEP_WORK=1 scripts/fuzz.sh     # keep the build, the grown corpus and the log
#
# Needs clang with its libFuzzer runtime (Debian: clang, libclang-rt-<version>-dev); when run as
# root without them it installs them with apt-get.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
clang="${CLANGXX:-clang++}"

have_fuzzer() {
    command -v "$clang" >/dev/null 2>&1 &&
        echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        "$clang" -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1
}

if ! have_fuzzer; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "fuzz.sh: installing clang and its libFuzzer runtime" >&2
        apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
        version="$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "libclang-rt-${version}-dev" >/dev/null 2>&1 || true
    fi
    have_fuzzer || { echo "fuzz.sh: $clang cannot build a libFuzzer target" >&2; exit 2; }
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/lantaris-fuzz.XXXXXX")"
if [ -z "${KEEP_WORK:-}" ]; then
    trap 'rm -rf "$work"' EXIT
fi

"$clang" -std=c++17 -O1 -g -Wall -Wextra -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -o "$work/elf_reader_fuzz" "$here/fuzz/elf_reader_fuzz.cpp" "$here/native/elf/reader.cpp"

mkdir "$work/corpus"
cp "$here"/fuzz/corpus/* "$work/corpus/"

echo "fuzz.sh: fuzzing the ELF reader for ${seconds}s in $work" >&2
status=0
(cd "$work" && ./elf_reader_fuzz -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -timeout=10 -print_final_stats=1 corpus) >"$work/fuzz.log" 2>&1 || status=$?
tail -n 25 "$work/fuzz.log"
if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: the fuzzer found a problem (exit $status); inputs: $(ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null | tr '\n' ' ')" >&2
    trap - EXIT
    exit 1
fi
echo "fuzz.sh: no problem found in ${seconds}s" >&2
