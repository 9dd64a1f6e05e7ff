// The C stack bound: the calling thread's stack extent, found once per thread.
#include "stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace lantaris {
namespace {

// The lowest address a native entry point may start at on this thread (stacks grow down here),
// 0 before it is known, 1 when the extent cannot be found (then nothing is checked).
thread_local uintptr_t stack_floor = 0;

uintptr_t find_floor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 1;
    }
    void* low = nullptr;
    size_t size = 0;
    const int status = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (status != 0 || low == nullptr || size == 0) {
        return 1;
    }
    // Room kept for what runs after the check (raising, the host's own frames, a finalizer):
    // a quarter of the stack, at most 256 KiB.
    size_t reserve = size / 4;
    if (reserve > 256 * 1024) {
        reserve = 256 * 1024;
    }
    return reinterpret_cast<uintptr_t>(low) + reserve;
}

}  // namespace

bool stack_exhausted() noexcept {
    if (stack_floor == 0) {
        stack_floor = find_floor();
    }
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here >= stack_floor) {
        return false;
    }
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object");
    return true;
}

}  // namespace lantaris
