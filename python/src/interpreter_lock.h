// Releasing the interpreter lock around a blocking core call, and taking it back safely
// even when the interpreter is shutting down meanwhile.
//
// Why not pybind11::gil_scoped_release: a daemon thread whose call returns while the
// interpreter finalizes is ended by CPython (3.8 to 3.13) from inside
// PyEval_RestoreThread with pthread_exit(). On glibc that unwinds the thread's stack with
// a forced unwind (abi::__forced_unwind), and the first noexcept frame it meets — the
// scope guard's destructor — turns it into std::terminate: "terminate called without an
// active exception", and the whole process dies with SIGABRT instead of exiting. The
// guard here never lets that unwind start: a thread that must not come back into the
// interpreter is parked for good instead, and the process exits around it.
#pragma once

#include <Python.h>

namespace velquin::python {

// Releases the interpreter lock for its lifetime. Copying is disabled: exactly one
// object owns the saved thread state.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() : saved_(PyEval_SaveThread()) {}
    ~InterpreterLockReleased() { take_back_or_park(saved_); }

    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    // Takes the lock back for `saved`, unless the interpreter is finalizing and this is
    // not the thread that finalizes it: then the thread never returns.
    static void take_back_or_park(PyThreadState* saved) noexcept;

    PyThreadState* saved_;
};

// Records which thread is Python's main thread (the one that finalizes the interpreter
// when the program ends). Called once at module import, with the lock held.
void remember_main_thread();

}  // namespace velquin::python
