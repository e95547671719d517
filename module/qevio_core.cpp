// qevio._core: the compiled half of the qevio package, over the public C++ API.
//
// qevio/__init__.py checks the arguments, turns names into bytes and makes the
// arrays; this module moves bytes and pixels between files and memory, with
// the interpreter lock given back wherever it opens, reads, decodes or
// encodes. Callers get arrays from a Python function they pass in, once the
// file is known to be good, so that a caller's own array is never written for
// a file that turns out bad.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include <pybind11/pybind11.h>

#include "python_errors.hpp"
#include "qev/qev.hpp"

namespace py = pybind11;
using qev::python::name_in_note;

namespace {

// Every place this module gives the interpreter lock back, or takes it again
// from inside such work, goes through these two, so that a safer way of doing
// either replaces them alone.
template <class Work>
decltype(auto) without_lock(Work&& work) {
    py::gil_scoped_release released;
    return work();
}

template <class Work>
decltype(auto) with_lock(Work&& work) {
    py::gil_scoped_acquire held;
    return work();
}

// Runs Python's signal handlers when a signal interrupts a blocking open or
// read, as Python's own file reads do: Ctrl-C stops a read that waits on a FIFO.
void run_signal_handlers() {
    with_lock([] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

qev::read_options read_options() {
    // Read with the lock held, on every call, as libqev.qevreader does: tests
    // switch kernels between calls, and os.environ writes through to it.
    const char* force = std::getenv("LIBQEV_FORCE_SCALAR");
    const bool scalar_forced =
        force != nullptr && *force != '\0' && !(force[0] == '0' && force[1] == '\0');
    return {.decoder = scalar_forced ? qev::kernel::scalar : qev::kernel::best,
            .on_interrupt = run_signal_handlers};
}

[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// An exported buffer, held while its memory is in use: the exporter can
// neither resize nor free the memory meanwhile, even with the lock given back.
class pinned_buffer {
public:
    pinned_buffer(py::handle object, int flags) {
        if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw py::error_already_set();
    }
    ~pinned_buffer() { PyBuffer_Release(&view_); }
    pinned_buffer(const pinned_buffer&) = delete;
    pinned_buffer& operator=(const pinned_buffer&) = delete;

    const Py_buffer& view() const { return view_; }
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// Whether a buffer's items are native int32: "i", optionally with a native
// or little-endian byte order mark, on this little-endian machine.
bool holds_int32(const Py_buffer& view) {
    if (view.itemsize != 4 || view.format == nullptr) return false;
    const std::string format = view.format;
    return format == "i" || format == "@i" || format == "=i" || format == "<i";
}

// A path as the system takes it. A NUL would silently shorten it.
std::string system_path(const py::bytes& path) {
    std::string bytes = path;
    if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return bytes;
}

// A binary file object read through readinto or, where it has none, read.
class python_stream {
public:
    explicit python_stream(py::handle file)
        : readinto_(py::getattr(file, "readinto", py::none())),
          read_(readinto_.is_none() ? py::getattr(file, "read") : py::none()) {}

    // Called without the lock, by the reader, which asks again for what a
    // call leaves short.
    std::size_t operator()(std::span<std::byte> into) {
        into = into.first(std::min(into.size(), largest_piece));
        return with_lock([&] { return readinto_.is_none() ? read(into) : read_into(into); });
    }

private:
    // A bound on the memory a read ties up besides the reader's own.
    static constexpr std::size_t largest_piece = 1 << 20;

    std::size_t read_into(std::span<std::byte> into) {
        // readinto gets a bytearray of ours, never the reader's memory: a file
        // object that keeps what it is given keeps the bytearray alive with it.
        if (!scratch_ || static_cast<std::size_t>(PyByteArray_GET_SIZE(scratch_.ptr())) < into.size()) {
            scratch_ = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(
                nullptr, static_cast<py::ssize_t>(std::max(into.size(), std::size_t{4096}))));
            if (!scratch_) throw py::error_already_set();
        }
        py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(scratch_.ptr()));
        if (!view) throw py::error_already_set();
        view = view[py::slice(0, static_cast<py::ssize_t>(into.size()), 1)];
        const std::size_t n = count_of(readinto_(view), "readinto()");
        if (n > into.size()) {
            raise_python(PyExc_OSError, "readinto() returned " + std::to_string(n) +
                                            " for a buffer of " + std::to_string(into.size()) +
                                            " bytes");
        }
        std::memcpy(into.data(), PyByteArray_AS_STRING(scratch_.ptr()), n);
        return n;
    }

    std::size_t read(std::span<std::byte> into) {
        py::object data = read_(into.size());
        if (data.is_none()) refuse_non_blocking();
        if (PyUnicode_Check(data.ptr())) {
            raise_python(PyExc_TypeError,
                         "the file object's read() returned str, not bytes: open the file in "
                         "binary mode");
        }
        const pinned_buffer got(data, PyBUF_SIMPLE);
        if (got.bytes().size() > into.size()) {
            raise_python(PyExc_OSError, "read() returned " + std::to_string(got.bytes().size()) +
                                            " bytes when asked for at most " +
                                            std::to_string(into.size()));
        }
        std::memcpy(into.data(), got.bytes().data(), got.bytes().size());
        return got.bytes().size();
    }

    static std::size_t count_of(const py::object& got, const char* method) {
        if (got.is_none()) refuse_non_blocking();
        if (!PyLong_Check(got.ptr())) {
            raise_python(PyExc_TypeError, std::string(method) + " returned " +
                                              Py_TYPE(got.ptr())->tp_name + ", not int");
        }
        const long long n = got.cast<long long>();
        if (n < 0) {
            raise_python(PyExc_OSError, std::string(method) + " returned " + std::to_string(n));
        }
        return static_cast<std::size_t>(n);
    }

    [[noreturn]] static void refuse_non_blocking() {
        // None is how a non-blocking stream says it has no data yet.
        py::object error = py::reinterpret_borrow<py::object>(PyExc_BlockingIOError)(
            EAGAIN, "the file object has no data ready: qevio reads blocking streams only");
        PyErr_SetObject(PyExc_BlockingIOError, error.ptr());
        throw py::error_already_set();
    }

    py::object readinto_;
    py::object read_;
    py::object scratch_;
};

// Runs work, raising the Python exception of any fault it meets in the file
// called name, the name in a note or OSError.filename.
template <class Work>
decltype(auto) reading(py::handle name, Work&& work) {
    try {
        return work();
    } catch (const qev::error&) {
        qev::python::raise_file_error(name, name_in_note::yes);
    } catch (const std::bad_alloc&) {
        qev::python::raise_file_error(name, name_in_note::yes);
    }
}

// Decodes what make_reader opens into an array that allocate(height, width)
// gives once the file is known to be good, and returns that array.
template <class MakeReader>
py::object read_image(MakeReader make_reader, py::handle name, py::handle allocate) {
    std::optional<qev::reader> image;
    const std::size_t pixel_count = reading(name, [&] {
        return without_lock([&] {
            image.emplace(make_reader());
            return image->pixel_count();
        });
    });
    const qev::header& hdr = image->header();
    py::object pixels;
    try {
        pixels = allocate(hdr.height, hdr.width);
    } catch (py::error_already_set& e) {
        // An image too big for memory is a fault of the file's as far as the caller can tell.
        if (e.matches(PyExc_MemoryError)) qev::python::add_file_note(e.value(), name);
        throw;
    }
    {
        const pinned_buffer out(pixels, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        const Py_buffer& view = out.view();
        if (!holds_int32(view) || static_cast<std::size_t>(view.len) != 4 * pixel_count ||
            reinterpret_cast<std::uintptr_t>(view.buf) % alignof(std::int32_t) != 0) {
            raise_python(PyExc_ValueError,
                         "the pixels need an aligned int32 buffer of " +
                             std::to_string(pixel_count) + " values");
        }
        const std::span<std::int32_t> span(static_cast<std::int32_t*>(view.buf), pixel_count);
        reading(name, [&] { without_lock([&] { image->decode(span); }); });
    }
    return pixels;
}

template <class MakeReader>
py::tuple read_header(MakeReader make_reader, py::handle name) {
    const qev::header hdr =
        reading(name, [&] { return without_lock([&] { return make_reader().header(); }); });
    return py::make_tuple(hdr.version, hdr.width, hdr.height, hdr.bits_per_pixel,
                          hdr.bytes_per_pixel, hdr.compressed);
}

// What encoding needs from the caller's image and fields, with the image's
// memory held for as long as the encoder reads it.
struct image_to_write {
    image_to_write(py::handle pixels, std::int32_t version, std::int32_t bits_per_pixel,
                   std::int32_t bytes_per_pixel, std::int32_t compressed, const py::bytes& prefix)
        : buffer(pixels, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) {
        const Py_buffer& view = buffer.view();
        if (view.ndim != 2 || !holds_int32(view) ||
            reinterpret_cast<std::uintptr_t>(view.buf) % alignof(std::int32_t) != 0) {
            throw py::value_error("the image must be a 2-D C-contiguous aligned int32 buffer");
        }
        if (view.shape[0] > INT32_MAX || view.shape[1] > INT32_MAX) {
            throw py::value_error("the image has more rows or columns than a file can hold");
        }
        hdr = {.version = version,
               .width = static_cast<std::int32_t>(view.shape[1]),
               .height = static_cast<std::int32_t>(view.shape[0]),
               .bits_per_pixel = bits_per_pixel,
               .bytes_per_pixel = bytes_per_pixel,
               .compressed = compressed};
        const std::string prefix_bytes = prefix;
        if (prefix_bytes.size() != options.prefix.size()) {
            throw py::value_error("the prefix must be 8 bytes");
        }
        std::memcpy(options.prefix.data(), prefix_bytes.data(), options.prefix.size());
    }

    std::span<const std::int32_t> pixels() const {
        return {static_cast<const std::int32_t*>(buffer.view().buf),
                static_cast<std::size_t>(buffer.view().len) / 4};
    }

    pinned_buffer buffer;
    qev::header hdr;
    qev::write_options options;
};

// Hands each piece of an encoded file to a file object's write, in order.
class python_sink {
public:
    explicit python_sink(py::handle file) : write_(py::getattr(file, "write")) {}

    // Called without the lock, by the encoder.
    void operator()(std::span<const std::byte> piece) {
        with_lock([&] {
            // bytes, not a view of the encoder's memory: a file object may
            // keep what it is given.
            const auto* data = reinterpret_cast<const char*>(piece.data());
            std::size_t done = 0;
            while (done < piece.size()) {
                py::object written = write_(py::bytes(data + done, piece.size() - done));
                // Raw files may write part of what they are given and say how
                // much; other writers return None or the whole length.
                if (!PyLong_Check(written.ptr())) return;
                const long long n = written.cast<long long>();
                if (n <= 0 || static_cast<std::size_t>(n) > piece.size() - done) {
                    raise_python(PyExc_OSError, "write() returned " + std::to_string(n) + " for " +
                                                    std::to_string(piece.size() - done) +
                                                    " bytes");
                }
                done += static_cast<std::size_t>(n);
            }
        });
    }

private:
    py::object write_;
};

} // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled half of qevio; use the functions of the qevio package instead.";

    m.def(
        "read_path",
        [](const py::bytes& path, py::handle name, py::handle allocate) {
            const std::string file = system_path(path);
            const qev::read_options options = read_options();
            return read_image([&] { return qev::reader::open(file.c_str(), options); }, name, allocate);
        },
        py::arg("path"), py::arg("name"), py::arg("allocate"),
        "Decodes the file at path (bytes) into allocate(height, width)'s buffer and returns it.");

    m.def(
        "read_stream",
        [](py::handle file, py::handle name, py::handle allocate) {
            python_stream stream(file);
            const qev::read_options options = read_options();
            return read_image(
                [&] { return qev::reader(qev::read_function(std::ref(stream)), options); }, name,
                allocate);
        },
        py::arg("file"), py::arg("name"), py::arg("allocate"),
        "Decodes what a binary file object's readinto or read gives, as read_path does.");

    m.def(
        "read_buffer",
        [](py::handle buffer, py::handle allocate) {
            const pinned_buffer input(buffer, PyBUF_SIMPLE);
            const qev::read_options options = read_options();
            return read_image([&] { return qev::reader(input.bytes(), options); }, py::none(),
                              allocate);
        },
        py::arg("buffer"), py::arg("allocate"),
        "Decodes the bytes of a contiguous buffer in place, as read_path does.");

    m.def(
        "header_path",
        [](const py::bytes& path, py::handle name) {
            const std::string file = system_path(path);
            const qev::read_options options = read_options();
            return read_header([&] { return qev::reader::open(file.c_str(), options); }, name);
        },
        py::arg("path"), py::arg("name"),
        "The six header fields of the file at path, as a tuple in file order.");

    m.def(
        "header_stream",
        [](py::handle file, py::handle name) {
            python_stream stream(file);
            const qev::read_options options = read_options();
            return read_header(
                [&] { return qev::reader(qev::read_function(std::ref(stream)), options); }, name);
        },
        py::arg("file"), py::arg("name"),
        "The six header fields read from a binary file object, reading no more than they take.");

    m.def(
        "write_path",
        [](const py::bytes& path, py::handle name, py::handle pixels, std::int32_t version,
           std::int32_t bits_per_pixel, std::int32_t bytes_per_pixel, std::int32_t compressed,
           const py::bytes& prefix) {
            const std::string file = system_path(path);
            const image_to_write image(pixels, version, bits_per_pixel, bytes_per_pixel, compressed,
                                       prefix);
            try {
                without_lock([&] {
                    qev::encode_to_path(file.c_str(), image.hdr, image.pixels(), image.options);
                });
            } catch (const qev::error&) {
                qev::python::raise_file_error(name, name_in_note::no);
            }
        },
        py::arg("path"), py::arg("name"), py::arg("pixels"), py::arg("version"),
        py::arg("bits_per_pixel"), py::arg("bytes_per_pixel"), py::arg("compressed"),
        py::arg("prefix"),
        "Encodes a 2-D int32 buffer into a new file at path, which appears whole or not at all.");

    m.def(
        "write_descriptor",
        [](int fd, py::handle name, py::handle pixels, std::int32_t version,
           std::int32_t bits_per_pixel, std::int32_t bytes_per_pixel, std::int32_t compressed,
           const py::bytes& prefix) {
            const image_to_write image(pixels, version, bits_per_pixel, bytes_per_pixel, compressed,
                                       prefix);
            try {
                without_lock([&] {
                    qev::encode_to_descriptor(fd, image.hdr, image.pixels(), image.options);
                });
            } catch (const qev::error&) {
                qev::python::raise_file_error(name, name_in_note::no);
            }
        },
        py::arg("fd"), py::arg("name"), py::arg("pixels"), py::arg("version"),
        py::arg("bits_per_pixel"), py::arg("bytes_per_pixel"), py::arg("compressed"),
        py::arg("prefix"),
        "Encodes a 2-D int32 buffer into an open descriptor that the caller owns.");

    m.def(
        "write_stream",
        [](py::handle file, py::handle pixels, std::int32_t version, std::int32_t bits_per_pixel,
           std::int32_t bytes_per_pixel, std::int32_t compressed, const py::bytes& prefix) {
            python_sink sink(file);
            const image_to_write image(pixels, version, bits_per_pixel, bytes_per_pixel, compressed,
                                       prefix);
            without_lock([&] {
                qev::encode(image.hdr, image.pixels(), qev::write_function(std::ref(sink)),
                            image.options);
            });
        },
        py::arg("file"), py::arg("pixels"), py::arg("version"), py::arg("bits_per_pixel"),
        py::arg("bytes_per_pixel"), py::arg("compressed"), py::arg("prefix"),
        "Encodes a 2-D int32 buffer into a binary file object's write, piece by piece, in order.");
}
