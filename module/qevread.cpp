#include "qevread.hpp"

#include <optional>

#include "header_fields.hpp"
#include "interpreter_lock.hpp"
#include "numpy_arrays.hpp"
#include "python_errors.hpp"
#include "reader_options.hpp"
#include "qev/qev.hpp"

namespace py = pybind11;

namespace {

py::object filename_of(const char* path) {
    py::object filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path));
    if (!filename) throw py::error_already_set();
    return filename;
}

} // namespace

py::tuple qevread(const char* path) {
    // One thread, as this function always has: callers that read many files at
    // once bring their own threads.
    qev::python::interpreter_lock lock;
    const qev::read_options options = qev::python::reader_options(1, lock);
    try {
        std::optional<qev::reader> image;
        std::size_t pixel_count = 0;
        // Everything up to the pixel array is plain I/O: other threads run meanwhile.
        lock.without_lock([&] {
            image.emplace(qev::reader::open(path, options));
            pixel_count = image->pixel_count();
        });
        auto pixels =
            qev::python::empty_array<std::int32_t>({static_cast<py::ssize_t>(pixel_count)});
        lock.without_lock(
            [&] { image->decode(std::span<std::int32_t>(pixels.data, pixel_count)); });
        return py::make_tuple(qev::python::header_fields(image->header()),
                              std::move(pixels.array).release());
    } catch (const qev::error&) {
        qev::python::raise_file_error(filename_of(path), qev::python::name_in_note::no);
    } catch (const qev::out_of_memory&) {
        qev::python::raise_file_error(filename_of(path), qev::python::name_in_note::no);
    }
}
