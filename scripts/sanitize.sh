#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into a fresh virtual
# environment and runs the test suite against that build.
#
# Usage: [PYTHON=python3.x] scripts/sanitize.sh [pytest arguments...]   (default: the whole suite)
# Exits non-zero when a test fails or when any sanitizer report was written, by this process or
# by the interpreters the tests start. KEEP_WORK=1 keeps the build and the reports.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d "${TMPDIR:-/tmp}/lantaris-sanitize.XXXXXX")
if [[ "${KEEP_WORK:-0}" == 1 ]]; then
    echo "sanitize: work folder $work is kept"
else
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/reports"

# The store's server tests too, where the project has that extra.
extras=test
if grep -q '^postgres *=' "$root/pyproject.toml"; then
    extras=test,postgres
fi

"${PYTHON:-python3}" -m venv "$work/venv"
python=$work/venv/bin/python
"$python" -m pip install --quiet --upgrade pip

# Debug leaves NDEBUG undefined, so the assertions in the host's inline headers check how the
# native code uses their macros; not stripped, so reports name our functions and lines. The build
# folder is our own: the one in pyproject.toml is shared with ordinary builds.
"$python" -m pip install --quiet \
    -C cmake.define.LANTARIS_SANITIZE=ON \
    -C cmake.build-type=Debug \
    -C install.strip=false \
    -C build-dir="$work/build" \
    "$root[$extras]"

module=$("$python" -c 'import importlib.util as u; print(u.find_spec("lantaris.check.db.output").origin)')
runtime=$(ldd "$module" | awk '/libasan\.so/ {print $3}')
if [[ -z "$runtime" ]]; then
    echo "sanitize: $module is not linked with AddressSanitizer; LANTARIS_SANITIZE had no effect" >&2
    exit 2
fi
# The interpreter is not instrumented, so the runtime must be loaded first. libstdc++ comes right
# after it: the runtime looks for the real __cxa_throw when it starts, and without the library
# already loaded the first C++ exception thrown by the module stops the process.
stdcxx=$(ldd "$module" | awk '/libstdc\+\+\.so/ {print $3}')
# Next to AddressSanitizer, GCC's UBSan runtime ignores log_path, and its reports would be lost
# in the output pytest or a test captures. Every interpreter of this environment (the tests start
# some) therefore points that runtime at the report folder when it starts.
ubsan=$(ldd "$module" | awk '/libubsan\.so/ {print $3}')
if [[ -n "$ubsan" ]]; then
    site=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    printf '%s\n' "import os, ctypes; p = os.environ.get('LANTARIS_UBSAN_LOG'); p and ctypes.CDLL('$ubsan').__sanitizer_set_report_path(p.encode())" \
        > "$site/lantaris_ubsan_reports.pth"
fi

echo "sanitize: running the tests against $module"
set +e
(
    cd "$root"
    export LD_PRELOAD="$runtime${stdcxx:+ $stdcxx}"
    export PYTHONMALLOC=malloc  # every object a malloc block, so ASan sees each one
    # Leaks are the leak check's job (the interpreter frees little at exit). A failed huge
    # allocation must be a MemoryError, as without the sanitizer, not a report.
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:log_path=$work/reports/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/reports/ubsan"
    export LANTARIS_UBSAN_LOG="$work/reports/ubsan"
    export LANTARIS_HOSTILE_EXAMPLES="${LANTARIS_HOSTILE_EXAMPLES:-100}"
    "$python" -m pytest -p no:cacheprovider "$@"
)
tests=$?
set -e

status=0
shopt -s nullglob
reports=("$work"/reports/*)
if (( ${#reports[@]} )); then
    status=1
    for report in "${reports[@]}"; do
        echo "==== sanitizer report $(basename "$report")"
        if grep -qE 'lantaris::|output\.cpython-[0-9]+' "$report"; then
            echo "(its stack passes through the extension)"
        fi
        # The report up to its shadow-memory dump (its summary line comes before that).
        sed -n '1,/^Shadow bytes around/p' "$report" | grep -v '^Shadow bytes around' | head -n 80
    done
    echo "sanitize: ${#reports[@]} sanitizer report(s)" >&2
fi
if (( tests != 0 )); then
    echo "sanitize: the tests failed (pytest exit status $tests)" >&2
    status=1
fi
if (( status == 0 )); then
    echo "sanitize: clean: no sanitizer report, tests passed"
fi
exit "$status"
