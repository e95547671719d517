#include <cstring>
#include <string>

#include <pybind11/pybind11.h>

#include "file_names.hpp"
#include "interpreter_lock.hpp"
#include "numpy_arrays.hpp"
#include "qevread.hpp"

namespace py = pybind11;

namespace {

// A file path as Python callers give it: str (sent as UTF-8) or the bytes of
// a bytes-like object. It shows as "str" in the signature.
struct file_path {
    std::string bytes;
    bool given_as_bytes = false;  // so that errors name it as bytes, as open() does
};

} // namespace

namespace pybind11::detail {

template <>
struct type_caster<file_path> {
    PYBIND11_TYPE_CASTER(file_path, const_name("str"));

    bool load(handle src, bool) {
        // None is refused here, so no null path ever reaches the reader.
        if (PyUnicode_Check(src.ptr())) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
            if (utf8 == nullptr) {
                PyErr_Clear();  // a lone surrogate: the call does not match
                return false;
            }
            value.bytes.assign(utf8, static_cast<std::size_t>(size));
            return true;
        }
        if (PyBytes_Check(src.ptr())) {
            value.bytes.assign(PyBytes_AS_STRING(src.ptr()),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(src.ptr())));
            value.given_as_bytes = true;
            return true;
        }
        if (PyByteArray_Check(src.ptr())) {
            value.bytes.assign(PyByteArray_AS_STRING(src.ptr()),
                               static_cast<std::size_t>(PyByteArray_GET_SIZE(src.ptr())));
            value.given_as_bytes = true;
            return true;
        }
        return false;
    }
};

} // namespace pybind11::detail

PYBIND11_MODULE(libqev, m) {
    qev::python::exit_safe_module functions(m);
    functions.def("qevreader", [](const file_path& path) {
        // Whatever the path, a sub-interpreter gets no further.
        qev::python::require_main_interpreter();
        qev::python::refuse_embedded_nul(path.bytes);
        try {
            return qevread(path.bytes.c_str());
        } catch (py::error_already_set& e) {
            if (path.given_as_bytes && e.matches(PyExc_OSError)) {
                e.value().attr("filename") = py::bytes(path.bytes);
            }
            throw;
        }
    });
}
