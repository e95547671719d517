#include "qevread.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errors.hpp"
#include "interpreter_lock.hpp"
#include "numpy_arrays.hpp"
#include "pixel_section.hpp"

namespace py = pybind11;

namespace {

// Runs Python's signal handlers when a signal interrupts a system call made
// without the interpreter lock, as Python's own file reads do: Ctrl-C then
// stops a call that waits on a FIFO, and any other handler runs on time.
void run_signal_handlers() {
    qev::python::with_interpreter_lock([] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

class input_file {
public:
    explicit input_file(const char* path) {
        // Opening a FIFO waits for a writer.
        while ((fd_ = ::open(path, O_RDONLY | O_CLOEXEC)) < 0) {
            if (errno != EINTR) throw qev::io_error(errno);
            run_signal_handlers();
        }
        struct stat st {};
        // open() succeeds on a directory for reading; refuse it as open() does in Python.
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd_);
            throw qev::io_error(EISDIR);
        }
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~input_file() { ::close(fd_); }
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void raise_python(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

[[noreturn]] void raise_os_error(int error_number, const char* path) {
    // OSError(errno, strerror, filename) becomes the subclass open() raises.
    py::object filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path));
    if (!filename) throw py::error_already_set();
    py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        error_number, std::strerror(error_number), filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

py::dict header_dict(const qev::header& hdr) {
    py::dict d;
    d["version"] = hdr.version;
    d["width"] = hdr.width;
    d["height"] = hdr.height;
    d["bits_per_pixel"] = hdr.bits_per_pixel;
    d["bytes_per_pixel"] = hdr.bytes_per_pixel;
    d["compressed"] = hdr.compressed;
    return d;
}

} // namespace

py::tuple qevread(const char* path) {
    // Chosen while the interpreter lock is held: the choice reads the
    // environment, which other Python threads may be changing.
    const qev::kernel kernel = qev::select_kernel();
    try {
        std::optional<input_file> file;
        std::optional<qev::byte_source> src;
        qev::header hdr;
        qev::pixel_section section;
        // Everything up to the pixel array is plain I/O: other threads run meanwhile.
        qev::python::without_interpreter_lock([&] {
            file.emplace(path);
            src.emplace(file->fd(), run_signal_handlers);
            hdr = qev::read_header(*src);
            section = qev::read_lut(*src, hdr, kernel.measure_groups);
        });
        auto pixels = qev::python::empty_array<std::int32_t>(
            {static_cast<py::ssize_t>(section.width * section.height)});
        qev::python::without_interpreter_lock([&] {
            qev::decode_pixel_section(*src, section, pixels.data, kernel.decode_groups);
        });
        return py::make_tuple(header_dict(hdr), std::move(pixels.array).release());
    } catch (const qev::truncated_file& e) {
        raise_python(PyExc_EOFError, e.what());
    } catch (const qev::invalid_file& e) {
        raise_python(PyExc_ValueError, e.what());
    } catch (const qev::unallocatable_lut& e) {
        raise_python(PyExc_MemoryError, e.what());
    } catch (const qev::out_of_memory& e) {
        raise_python(PyExc_MemoryError, e.what());
    } catch (const qev::io_error& e) {
        raise_os_error(e.error_number, path);
    }
}
