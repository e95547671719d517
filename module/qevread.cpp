#include "qevread.hpp"

#include <cstdlib>
#include <optional>

#include <pybind11/numpy.h>

#include "python_errors.hpp"
#include "qev/qev.hpp"

namespace py = pybind11;

namespace {

// Runs Python's signal handlers when a signal interrupts a system call made
// without the interpreter lock, as Python's own file reads do: Ctrl-C then
// stops a call that waits on a FIFO, and any other handler runs on time.
void run_signal_handlers() {
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::object filename_of(const char* path) {
    py::object filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path));
    if (!filename) throw py::error_already_set();
    return filename;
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

qev::read_options reader_options() {
    // Read with the interpreter lock held, on every call, so that tests can
    // switch kernels between calls; os.environ writes through to it.
    const char* force = std::getenv("LIBQEV_FORCE_SCALAR");
    const bool scalar_forced =
        force != nullptr && *force != '\0' && !(force[0] == '0' && force[1] == '\0');
    return {.decoder = scalar_forced ? qev::kernel::scalar : qev::kernel::best,
            .on_interrupt = run_signal_handlers};
}

} // namespace

py::tuple qevread(const char* path) {
    const qev::read_options options = reader_options();
    try {
        std::optional<qev::reader> image;
        std::size_t pixel_count;
        {
            // Everything up to the pixel array is plain I/O: other threads run meanwhile.
            py::gil_scoped_release unlocked;
            image.emplace(qev::reader::open(path, options));
            pixel_count = image->pixel_count();
        }
        py::dict header = header_dict(image->header());
        py::array_t<std::int32_t, py::array::c_style> pixels(static_cast<py::ssize_t>(pixel_count));
        const std::span<std::int32_t> out(pixels.mutable_data(), pixel_count);
        {
            py::gil_scoped_release unlocked;
            image->decode(out);
        }
        return py::make_tuple(std::move(header), std::move(pixels));
    } catch (const qev::error&) {
        qev::python::raise_file_error(filename_of(path), qev::python::name_in_note::no);
    }
}
