#!/usr/bin/env bash
# Runs the tests of the native module under valgrind's memcheck and reports definite leaks and
# memory errors whose stack passes through the extension.
#
# Usage: scripts/valgrind.sh [pytest arguments...]
#   Without arguments it runs the record, form, binding, persistence, fast-path and hostile-object
#   tests, with few property-based examples (a few minutes); the store and concurrency tests are
#   left out (slow under valgrind, and pure Python). PYTHON=/path/to/python uses an interpreter
#   that already has lantaris installed instead of building one. KEEP_WORK=1 keeps the logs.
# Exits non-zero when a finding concerns the extension or when the tests fail.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d "${TMPDIR:-/tmp}/lantaris-valgrind.XXXXXX")
if [[ "${KEEP_WORK:-0}" == 1 ]]; then
    echo "valgrind: work folder $work is kept"
else
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/logs"

if [[ -n "${PYTHON:-}" ]]; then
    python=$PYTHON
else
    python3 -m venv "$work/venv"
    python=$work/venv/bin/python
    "$python" -m pip install --quiet --upgrade pip
    # Optimised as released, but with symbols, so that findings name our functions.
    "$python" -m pip install --quiet \
        -C cmake.build-type=RelWithDebInfo \
        -C install.strip=false \
        -C build-dir="$work/build" \
        "$root[test]"
fi

if (( $# == 0 )); then
    set -- -q tests/test_file_record.py tests/test_app_record.py tests/test_dict_form.py \
        tests/test_arguments.py tests/test_persistence.py tests/test_hostile.py
    [[ -f tests/test_fast_paths.py ]] && set -- "$@" tests/test_fast_paths.py
fi

echo "valgrind: running pytest $* under memcheck"
set +e
PYTHONMALLOC=malloc LANTARIS_HOSTILE_EXAMPLES="${LANTARIS_HOSTILE_EXAMPLES:-10}" \
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --track-origins=yes --num-callers=40 \
    --suppressions="$root/scripts/valgrind-python.supp" \
    --log-file="$work/logs/memcheck.%p.log" \
    "$python" -m pytest -p no:cacheprovider "$@"
tests=$?
set -e

status=0
"$python" "$root/scripts/valgrind_report.py" "$work"/logs/memcheck.*.log || status=1
if (( tests != 0 )); then
    echo "valgrind: the tests failed under memcheck (pytest exit status $tests)" >&2
    status=1
fi
exit "$status"
