// A bound on the C stack the native methods use. Records can contain themselves, and the
// methods reach each other through host calls (an element's `compatible`, its `as_dict`), each
// level taking C stack; the interpreter's recursion limit counts levels, not bytes, and may be set
// far higher than the C stack can hold. Every entry point checks the room left and raises
// RecursionError where the host's own frames would, long before the stack runs out.
#pragma once

#include "ref.hpp"

namespace lantaris {

// True, with RecursionError set, when the calling thread's C stack is nearly used up.
bool stack_exhausted() noexcept;

// Holds one level of the host's recursion count and checks the C stack, for a native entry point.
class RecursionScope {
public:
    RecursionScope() noexcept : entered_(Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        if (entered_ && stack_exhausted()) {
            Py_LeaveRecursiveCall();
            entered_ = false;
        }
    }
    ~RecursionScope() {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    RecursionScope(const RecursionScope&) = delete;
    RecursionScope& operator=(const RecursionScope&) = delete;

    // False when the call must fail (the error is set).
    bool entered() const noexcept { return entered_; }

private:
    bool entered_;
};

}  // namespace lantaris
