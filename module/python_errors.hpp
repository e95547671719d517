// The Python exceptions that stand for faults of qev files, for every binding
// of the project: the README's error table is kept in this one place.
#pragma once

#include <cstring>
#include <new>
#include <string>

#include <pybind11/pybind11.h>

#include "qev/qev.hpp"

namespace qev::python {

// Whether a file fault that is not an OSError names its file too. OSErrors
// always do, through their filename attribute, as open() sets it.
enum class name_in_note { no, yes };

// Adds "while reading <filename>" to the notes of a Python exception, unless
// filename is None. A note rather than a longer message: callers match the
// message text.
inline void add_file_note(pybind11::handle error, pybind11::handle filename) {
    if (filename.is_none()) return;
    error.attr("add_note")("while reading " + pybind11::repr(filename).cast<std::string>());
}

namespace detail {

[[noreturn]] inline void raise_with_note(PyObject* type, const char* message,
                                         pybind11::handle filename, name_in_note note) {
    pybind11::object error = pybind11::reinterpret_borrow<pybind11::object>(type)(message);
    if (note == name_in_note::yes) add_file_note(error, filename);
    PyErr_SetObject(type, error.ptr());
    throw pybind11::error_already_set();
}

} // namespace detail

// Raises the OSError subclass that open() raises for error_number
// (FileNotFoundError for ENOENT, ...), with errno, strerror and filename set.
[[noreturn]] inline void raise_os_error(int error_number, pybind11::handle filename) {
    pybind11::object error = pybind11::reinterpret_borrow<pybind11::object>(PyExc_OSError)(
        error_number, std::strerror(error_number), filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw pybind11::error_already_set();
}

// Call from a handler of qev::error or std::bad_alloc: raises the Python
// exception for the error being handled. filename (None when the input has no
// name) goes into OSError.filename, and into a note of the others if asked for.
[[noreturn]] inline void raise_file_error(pybind11::handle filename, name_in_note note) {
    try {
        throw;
    } catch (const qev::truncated_file& e) {
        detail::raise_with_note(PyExc_EOFError, e.what(), filename, note);
    } catch (const qev::pixel_overflow& e) {
        detail::raise_with_note(PyExc_OverflowError, e.what(), filename, note);
    } catch (const qev::invalid_file& e) {
        detail::raise_with_note(PyExc_ValueError, e.what(), filename, note);
    } catch (const qev::unallocatable_lut& e) {
        detail::raise_with_note(PyExc_MemoryError, e.what(), filename, note);
    } catch (const qev::io_error& e) {
        raise_os_error(e.error_number, filename);
    } catch (const std::bad_alloc& e) {
        // What pybind11 would raise, with the note.
        detail::raise_with_note(PyExc_MemoryError, e.what(), filename, note);
    }
}

} // namespace qev::python
