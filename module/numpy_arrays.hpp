// The NumPy arrays this project's modules return.
//
// pybind11/numpy.h looks NumPy up on its first use through
// gil_safe_call_once_and_store, which gives the interpreter lock back and
// takes it again in destructors: a daemon thread making its first array while
// the process exits ends in std::terminate or a crash (interpreter_lock.hpp
// says why). Here NumPy is imported, and numpy.empty called, with the lock
// held throughout; if the thread is stopped during the import, nothing of
// this file is left to unwind but plain pointers.
//
// NumPy loads into one interpreter per process only: whichever imports it
// first, the others then fail with "cannot load module more than once per
// process". Arrays are therefore refused outside the main interpreter, before
// NumPy is touched, so that a call in a sub-interpreter leaves the main one
// working.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include <pybind11/pybind11.h>

#include "interpreter_lock.hpp"

namespace qev::python {

// Raises ImportError in any interpreter but the main one.
inline void require_main_interpreter() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "libqev works only in the main interpreter: NumPy, which holds what it "
                        "reads, can be loaded into just one interpreter per process");
        throw pybind11::error_already_set();
    }
}

template <class T>
inline constexpr const char* numpy_type_name = nullptr;
template <> inline constexpr const char* numpy_type_name<std::int8_t> = "int8";
template <> inline constexpr const char* numpy_type_name<std::uint8_t> = "uint8";
template <> inline constexpr const char* numpy_type_name<std::int16_t> = "int16";
template <> inline constexpr const char* numpy_type_name<std::uint16_t> = "uint16";
template <> inline constexpr const char* numpy_type_name<std::int32_t> = "int32";
template <> inline constexpr const char* numpy_type_name<std::uint32_t> = "uint32";
template <> inline constexpr const char* numpy_type_name<std::int64_t> = "int64";
template <> inline constexpr const char* numpy_type_name<float> = "float32";
template <> inline constexpr const char* numpy_type_name<double> = "float64";

namespace detail {

// numpy.empty, imported at the first call. A failed import (NumPy missing)
// raises its ImportError and leaves nothing behind, so a later call imports
// again. The function is kept for the life of the process, as NumPy is.
//
// Threads may race to the first call: the import runs Python code, which lets
// other threads in, and a free-threaded build has no interpreter lock at all.
// Each may import, and the first to publish its function wins; no thread
// waits on another here, which with the lock held would deadlock against an
// import that gives it back.
inline pybind11::handle numpy_empty() {
    static std::atomic<PyObject*> empty{nullptr};
    if (PyObject* const known = empty.load(std::memory_order_acquire)) return known;
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) throw pybind11::error_already_set();
    PyObject* found = PyObject_GetAttrString(numpy, "empty");
    Py_DECREF(numpy);
    if (found == nullptr) throw pybind11::error_already_set();
    PyObject* expected = nullptr;
    if (!empty.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) {
        Py_DECREF(found);
        return expected;
    }
    return found;
}

} // namespace detail

template <class T>
struct new_array {
    exit_safe_object array;
    T* data;
};

// A new, writable, C-contiguous array of the given shape, its elements not
// yet written, and where they are. Allocation failures raise NumPy's
// MemoryError, which names the shape and type.
template <class T>
new_array<T> empty_array(std::initializer_list<pybind11::ssize_t> shape) {
    static_assert(numpy_type_name<T> != nullptr, "no NumPy type for this element type");
    require_main_interpreter();
    const pybind11::handle empty = detail::numpy_empty();
    pybind11::tuple dims(shape.size());
    std::size_t k = 0;
    for (const pybind11::ssize_t extent : shape) dims[k++] = pybind11::int_(extent);
    exit_safe_object array{empty(dims, numpy_type_name<T>)};
    Py_buffer view;
    if (PyObject_GetBuffer(array.get().ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        throw pybind11::error_already_set();
    }
    T* const data = static_cast<T*>(view.buf);
    PyBuffer_Release(&view);  // the array owns its memory; the view only showed where
    return {std::move(array), data};
}

} // namespace qev::python
