// Giving the interpreter lock back during long C++ work, in a way that lets
// the interpreter stop the thread when the process exits.
//
// Once Python has begun to finalize, a thread that asks for the lock back is
// ended on the spot: CPython 3.12 and 3.13 call pthread_exit inside
// PyEval_RestoreThread, and glibc unwinds the thread's stack with a forced
// unwind that runs C++ destructors and catch handlers on its way; 3.14 and
// later leave the thread waiting in there for ever instead. The bindings
// meet the forced unwind as close to where it starts as they can and stop
// the thread there, as 3.14 does, rather than let it go on through their
// frames, the core's and pybind11's:
//
//  - A C++ runtime may see it only as a foreign exception, and a catch (...)
//    that does not throw it on ends the process ("FATAL: exception not
//    rethrown"). pybind11's dispatcher throws it on under libstdc++ alone
//    (abi::__forced_unwind); under libc++abi, as in the wheels, nothing can:
//    libc++abi throws a foreign exception again as an ordinary one, which no
//    handler then takes.
//  - The core has handlers of its own that keep a failure for later (the
//    encoder's, across its helper threads), and a frame skipped or destroyed
//    under helpers that still write into it is worse than one kept.
//
// So every place where the thread may be ended (taking the lock back, and
// Python code run from C++) is inside a catch (...) of this file that stops
// the thread when the exception has no C++ type: the thread waits for the
// process to end, its frames and Python references left as they are, as a C
// extension's thread would be left. A catch (...) that does not stop the
// thread must throw the forced unwind on and be below one that does.
//
// Destructors still keep two rules, for the frames unwound on the way: none
// asks for the lock (they are noexcept, so a second pthread_exit inside one
// ends in std::terminate: ~gil_scoped_release, for one), and none touches
// Python without the lock, which the finalizing thread owns (~gil_scoped_acquire
// detaches a thread state that was never attached again; a py::object dropped
// there races with the finalizer). Python references that a frame keeps
// across such a point are wrapped in exit_safe_object.
//
// pybind11's own lazy NumPy lookup (pybind11/numpy.h) gives the lock back and
// takes it again in destructors on its first use; see numpy_arrays.hpp for
// the arrays this project's modules make instead.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <unistd.h>

#include <pybind11/pybind11.h>

namespace qev::python {

// Stops this thread for good: called from a handler of the forced unwind that
// ends it, where it waits for the process to end as CPython 3.14 leaves such a
// thread waiting. Only a foreign exception has no std::current_exception(),
// and the forced unwind is the one foreign exception that reaches these frames.
[[noreturn]] inline void stop_thread_being_ended() {
    for (;;) ::pause();
}

namespace detail {

// Takes the lock back; a thread that the finalizing interpreter ends in there
// is stopped here.
inline void restore_thread(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        stop_thread_being_ended();
    }
}

// An exception held while the lock is taken again. Its storage is plain
// bytes: if the thread is stopped there, the exception is left alive (it may
// hold Python objects, such as a py::error_already_set's) rather than
// destroyed without the lock.
class held_exception {
public:
    held_exception() = default;
    held_exception(const held_exception&) = delete;
    held_exception& operator=(const held_exception&) = delete;

    void hold(std::exception_ptr e) noexcept {
        held_ = new (storage_) std::exception_ptr(std::move(e));
    }

    // Throws the held exception, if any. Only with the lock held again.
    void rethrow_if_held() {
        if (held_ == nullptr) return;
        std::exception_ptr e = std::move(*held_);
        held_->~exception_ptr();
        held_ = nullptr;
        std::rethrow_exception(std::move(e));
    }

private:
    alignas(std::exception_ptr) unsigned char storage_[sizeof(std::exception_ptr)];
    std::exception_ptr* held_ = nullptr;
};

template <class Work>
using result_of = std::invoke_result_t<Work&>;

// Runs work, and gives its result, or nothing with its exception held.
template <class Work>
auto run_holding_exception(Work& work, held_exception& failure) -> std::optional<
    std::conditional_t<std::is_void_v<result_of<Work>>, std::monostate, result_of<Work>>> {
    try {
        if constexpr (std::is_void_v<result_of<Work>>) {
            work();
            return std::monostate{};
        } else {
            return work();
        }
    } catch (...) {
        std::exception_ptr e = std::current_exception();
        // The forced unwind of a thread ended by Python code that work ran.
        // (Catching abi::__forced_unwind by name would bind a reference to
        // null, which UBSan reports, and libc++abi has no such type.)
        if (!e) stop_thread_being_ended();
        failure.hold(std::move(e));
        return std::nullopt;
    }
}

// Runs work, and stops the thread if a forced unwind comes out of it.
template <class Work>
result_of<Work> run_stopping_if_ended(Work& work) {
    try {
        return work();
    } catch (...) {
        if (!std::current_exception()) stop_thread_being_ended();
        throw;
    }
}

template <class F, class R, class... Args>
auto stopping_if_ended(F f, R (F::*)(Args...) const) {
    return [f = std::move(f)](Args... args) -> R {
        const auto call = [&]() -> R { return f(std::forward<Args>(args)...); };
        return run_stopping_if_ended(call);
    };
}

} // namespace detail

// f, made to stop the thread where a forced unwind that ends it comes out of
// f, so that the unwind goes no further: for the functions a module binds,
// whose Python code (NumPy's import, callbacks) may end the thread with
// pybind11's dispatcher above them. The parameters stay f's, and with them
// the signature and argument errors that pybind11 derives from them.
template <class F>
auto stopping_if_ended(F f) {
    return detail::stopping_if_ended(std::move(f), &F::operator());
}

// A module whose functions are defined through stopping_if_ended.
class exit_safe_module {
public:
    explicit exit_safe_module(pybind11::module_& module) : module_(module) {}

    template <class F, class... Extra>
    exit_safe_module& def(const char* name, F f, const Extra&... extra) {
        module_.def(name, stopping_if_ended(std::move(f)), extra...);
        return *this;
    }

private:
    pybind11::module_& module_;
};

// The interpreter lock of one call into a module: the call gives it back
// while its C++ work runs (without_lock), and code that the work calls back
// (a signal handler run when a wait is interrupted, a file object's read)
// takes it again for a moment (with_lock). The call makes one and hands it to
// whatever it sets up to be called back, as a reader's on_interrupt or a
// stream's read function.
class interpreter_lock {
public:
    interpreter_lock() = default;
    interpreter_lock(const interpreter_lock&) = delete;
    interpreter_lock& operator=(const interpreter_lock&) = delete;

    // Runs work() without the lock and returns its result once the lock is
    // back; an exception it throws is thrown again then, with the lock held.
    // Must be called with the lock held. work must not touch Python objects;
    // what it calls back may use with_lock for a moment of Python.
    template <class Work>
    detail::result_of<Work> without_lock(Work&& work) {
        detail::held_exception failure;
        PyThreadState* const state = PyEval_SaveThread();
        PyThreadState* const outer = std::exchange(released_, state);
        auto result = detail::run_holding_exception(work, failure);
        released_ = outer;
        detail::restore_thread(state);
        failure.rethrow_if_held();
        if constexpr (!std::is_void_v<detail::result_of<Work>>) return std::move(*result);
    }

    // Runs work() with the lock, from inside the work of without_lock, and
    // gives the lock back before returning work's result or throwing its
    // exception. Outside such work the caller holds the lock, and work()
    // simply runs. work's result must not hold Python objects: it is
    // returned without the lock.
    template <class Work>
    detail::result_of<Work> with_lock(Work&& work) {
        PyThreadState* const state = released_;
        if (state == nullptr) return detail::run_stopping_if_ended(work);
        detail::held_exception failure;
        released_ = nullptr;
        detail::restore_thread(state);
        // Python code run by work may end the thread too: it stops in here,
        // before the unwind reaches the core's frames that called back.
        auto result = detail::run_holding_exception(work, failure);
        PyEval_SaveThread();
        released_ = state;
        failure.rethrow_if_held();
        if constexpr (!std::is_void_v<detail::result_of<Work>>) return std::move(*result);
    }

private:
    PyThreadState* released_ = nullptr;  // while without_lock runs
};

// Runs work() without the interpreter lock, for work that calls nothing back.
template <class Work>
detail::result_of<Work> without_interpreter_lock(Work&& work) {
    interpreter_lock lock;
    return lock.without_lock(std::forward<Work>(work));
}

// Whether this thread holds the interpreter lock: exactly when its thread
// state is attached. Destructors that may run in a thread being ended at exit
// ask this before they touch Python.
inline bool holds_interpreter_lock() {
    return pybind11::detail::get_thread_state_unchecked() != nullptr;
}

// A Python reference held by a C++ frame across a point where the thread may
// be stopped: a without_interpreter_lock, or a call that may run Python code
// (an import). It is dropped only while this thread holds the lock; when the
// frame is unwound because the thread is being ended, it is left behind.
class exit_safe_object {
public:
    exit_safe_object() = default;
    explicit exit_safe_object(pybind11::object object) : object_(std::move(object)) {}
    exit_safe_object(const exit_safe_object&) = delete;
    exit_safe_object& operator=(const exit_safe_object&) = delete;
    exit_safe_object(exit_safe_object&&) = default;

    ~exit_safe_object() {
        if (!holds_interpreter_lock()) (void)object_.release();
    }

    pybind11::handle get() const { return object_; }
    // Hands the reference on, with the lock held.
    pybind11::object release() && { return std::move(object_); }

private:
    pybind11::object object_;
};

} // namespace qev::python
