// Giving the interpreter lock back during long C++ work, in a way that lets
// the interpreter stop the thread when the process exits.
//
// Once Python has begun to finalize, a thread that asks for the lock back is
// ended on the spot: CPython 3.12 and 3.13 call pthread_exit inside
// PyEval_RestoreThread, and glibc unwinds the thread's stack with a forced
// unwind (abi::__forced_unwind) that runs every C++ destructor and catch
// handler on its way. C frames let it pass, and C++ frames do too if they keep
// three rules, which pybind11's RAII lock guards break:
//
//  - No destructor asks for the lock. Destructors are noexcept, so a second
//    pthread_exit inside one, while the first unwind runs it, ends in
//    std::terminate (~gil_scoped_release, for one).
//  - No destructor touches Python without the lock: the thread that is
//    finalizing owns it. ~gil_scoped_acquire, run by the unwind after the
//    lock was never had back, detaches a thread state that is not attached
//    and crashes; a py::object dropped there races with the finalizer.
//  - No handler swallows the unwind: a catch (...) must let
//    abi::__forced_unwind go on, or the process aborts.
//
// So the lock is given back and taken again here in ordinary code, with any
// exception of the work held aside meanwhile, and Python references that a
// frame keeps across such a point are wrapped in exit_safe_object. A thread
// that the interpreter stops inside any of these simply ends, leaving its
// Python references behind as a C extension's thread does.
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

#include <pybind11/pybind11.h>

namespace qev::python {

namespace detail {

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
        // Only a foreign exception has none: the forced unwind that ends the
        // thread is one. It must go on. (Catching abi::__forced_unwind by
        // name would bind a reference to null, which UBSan reports.)
        if (!e) throw;
        failure.hold(std::move(e));
        return std::nullopt;
    }
}

} // namespace detail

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
        // If the interpreter is finalizing, the thread ends in here.
        PyEval_RestoreThread(state);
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
        if (state == nullptr) return work();
        detail::held_exception failure;
        released_ = nullptr;
        // If the interpreter is finalizing, the thread ends in here.
        PyEval_RestoreThread(state);
        // Python code run by work may end the thread too, with the lock given
        // back: the forced unwind then passes through here like any other.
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
