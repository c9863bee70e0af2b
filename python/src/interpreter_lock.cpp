#include "python/src/interpreter_lock.h"

#include <unistd.h>

#include <atomic>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace velquin::python {
namespace {

std::atomic<unsigned long> main_thread_ident{0};

// Readable without the interpreter lock: CPython keeps the flag in an atomic.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident.load(); }

// What CPython 3.14 does itself with such threads: the thread stays blocked, holding
// nothing, until the process exits around it. Nothing it owns is ever released, which
// is what we want: its objects belong to an interpreter that is going away.
[[noreturn]] void park_forever() {
    for (;;) pause();
}

}  // namespace

void InterpreterLockReleased::take_back_or_park(PyThreadState* saved) noexcept {
    // Once the interpreter finalizes, CPython ends every thread but the finalizing one
    // that asks for the lock back; the main thread finalizes at program end and may
    // still run a blocking call from a finalizer, so it always takes the lock back.
    if (interpreter_finalizing() && !on_main_thread()) park_forever();
    // The interpreter may start finalizing between the check above and the restore
    // below. CPython then ends this thread from inside PyEval_RestoreThread (having
    // released or never taken the lock) with pthread_exit(), which glibc implements as
    // a forced unwind; catching it here, before it reaches this noexcept frame, and
    // parking instead closes that window. A forced unwind caught must never be
    // swallowed and returned from, which parking never does.
#if defined(__GLIBCXX__)
    try {
        PyEval_RestoreThread(saved);
    } catch (abi::__forced_unwind&) {
        park_forever();
    }
#else
    PyEval_RestoreThread(saved);
#endif
}

void remember_main_thread() {
    py::object main_thread = py::module_::import("threading").attr("main_thread")();
    main_thread_ident.store(main_thread.attr("ident").cast<unsigned long>());
}

}  // namespace velquin::python
