// How every binding of the project reads: on the kernel that
// LIBQEV_FORCE_SCALAR asks for, with Python's signal handlers run whenever a
// signal interrupts a wait.
#pragma once

#include <cstdlib>

#include <pybind11/pybind11.h>

#include "interpreter_lock.hpp"
#include "qev/qev.hpp"

namespace qev::python {

// The interrupt handler of a call that reads or writes without the
// interpreter lock, given back through `lock`: it runs Python's signal
// handlers when a signal interrupts a system call, as Python's own file reads
// do, so that Ctrl-C stops a call that waits on a FIFO and any other handler
// runs on time; an exception a handler raises ends the call.
inline qev::interrupt_handler signal_handlers(interpreter_lock& lock) {
    return [&lock] {
        lock.with_lock([] {
            if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
        });
    };
}

// The options of one read on up to threads threads (0: the automatic count),
// run without the interpreter lock through lock. Call it with the lock held,
// on every call, so that tests can switch kernels between calls; os.environ
// writes through to the variable.
inline qev::read_options reader_options(unsigned threads, interpreter_lock& lock) {
    const char* force = std::getenv("LIBQEV_FORCE_SCALAR");
    const bool scalar_forced =
        force != nullptr && *force != '\0' && !(force[0] == '0' && force[1] == '\0');
    return {.decoder = scalar_forced ? qev::kernel::scalar : qev::kernel::best,
            .on_interrupt = signal_handlers(lock),
            .threads = threads};
}

} // namespace qev::python
