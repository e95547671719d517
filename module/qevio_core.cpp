// qevio._core: the compiled half of the qevio package, over the public C++ API.
//
// qevio's Python modules check the arguments, turn names into bytes and make the
// arrays; this module moves bytes and pixels between files and memory, with
// the interpreter lock given back wherever it opens, reads, decodes or
// encodes. Callers get arrays from a Python function they pass in, once the
// file is known to be good, so that a caller's own array is never written for
// a file that turns out bad.
//
// A daemon thread may be ended inside any call when the process exits
// (interpreter_lock.hpp says how and why): the lock is given back and taken
// again through interpreter_lock.hpp only, Python objects that a frame keeps
// across such a point, or across a call into Python code, are exit-safe, and
// Python is called through the C API, whose frames keep nothing to release.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "file_names.hpp"
#include "header_fields.hpp"
#include "interpreter_lock.hpp"
#include "python_errors.hpp"
#include "reader_options.hpp"
#include "qev/qev.hpp"

namespace py = pybind11;
using qev::python::exit_safe_object;
using qev::python::interpreter_lock;
using qev::python::name_in_note;
using qev::python::reader_options;
using qev::python::signal_handlers;

namespace {

[[noreturn]] void raise_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// A new reference from the C API, or the pending Python error thrown.
exit_safe_object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return exit_safe_object(py::reinterpret_steal<py::object>(result));
}

PyObject* ptr(const exit_safe_object& object) { return object.get().ptr(); }

// An exported buffer, held while its memory is in use: the exporter can
// neither resize nor free the memory meanwhile, even with the lock given back.
class pinned_buffer {
public:
    pinned_buffer(py::handle object, int flags) {
        if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw py::error_already_set();
    }
    ~pinned_buffer() {
        // A thread ended at exit leaves the export behind, as it leaves its references.
        if (qev::python::holds_interpreter_lock()) PyBuffer_Release(&view_);
    }
    pinned_buffer(const pinned_buffer&) = delete;
    pinned_buffer& operator=(const pinned_buffer&) = delete;

    const Py_buffer& view() const { return view_; }
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

bool aligned(const void* p, std::size_t alignment = alignof(std::int32_t)) {
    return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

// A buffer's item format without the prefix that says native or
// little-endian byte order, which NumPy may give.
std::string_view item_format(const Py_buffer& view) {
    std::string_view format = view.format != nullptr ? view.format : "";
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<'))
        format.remove_prefix(1);
    return format;
}

// Whether the buffer holds items of type T, by format and size.
template <typename T>
bool holds_items_of(const Py_buffer& view) {
    return view.itemsize == static_cast<Py_ssize_t>(sizeof(T)) &&
           item_format(view) == py::format_descriptor<T>::format();
}

// Calls f with the buffer's memory as a pointer to its items' type, if that is
// a type a decode writes; false if it is none.
template <typename F>
bool with_decoded_items(const Py_buffer& view, F&& f) {
#define QEV_ITEMS_AS(name, T)         \
    if (holds_items_of<T>(view)) {    \
        f(static_cast<T*>(view.buf)); \
        return true;                  \
    }
    QEV_DECODED_PIXEL_TYPES(QEV_ITEMS_AS)
#undef QEV_ITEMS_AS
    return false;
}

// A file name as qevio passes it (qevio._sources): bytes, as os.fsencode gives them.
std::string system_name(py::handle object) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(object.ptr())) {
        raise_python(PyExc_TypeError,
                     std::string("expected bytes, not ") + Py_TYPE(object.ptr())->tp_name);
    }
    if (PyBytes_AsStringAndSize(object.ptr(), &data, &size) != 0) throw py::error_already_set();
    std::string name(data, static_cast<std::size_t>(size));
    qev::python::refuse_embedded_nul(name);
    return name;
}

// The non-negative count a file object's method returned.
std::size_t count_of(py::handle got, const char* method) {
    if (got.is_none()) {
        // None is how a non-blocking stream says it has no data yet.
        PyErr_Format(PyExc_BlockingIOError,
                     "%s returned None: qevio reads and writes blocking streams only", method);
        throw py::error_already_set();
    }
    // Any integer, NumPy's included, as io.BufferedWriter takes it
    // (operator.index); a float or anything else is refused, never taken
    // for the whole piece.
    if (PyIndex_Check(got.ptr()) == 0) {
        raise_python(PyExc_TypeError, std::string(method) + " returned " +
                                          Py_TYPE(got.ptr())->tp_name + ", not int");
    }
    const exit_safe_object number = checked(PyNumber_Index(got.ptr()));
    const long long n = PyLong_AsLongLong(ptr(number));
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n < 0) raise_python(PyExc_OSError, std::string(method) + " returned " + std::to_string(n));
    return static_cast<std::size_t>(n);
}

// A binary file object read through readinto or, where it has none, read,
// with the lock of the call that reads it.
class python_stream {
public:
    python_stream(py::handle file, interpreter_lock& lock) : lock_(lock) {
        if (PyObject_HasAttrString(file.ptr(), "readinto")) {
            readinto_.emplace(checked(PyObject_GetAttrString(file.ptr(), "readinto")));
        } else {
            read_.emplace(checked(PyObject_GetAttrString(file.ptr(), "read")));
        }
    }

    // For a reader, which calls it without the lock and asks again for what
    // a call leaves short.
    qev::read_function read_function() {
        return [this](std::span<std::byte> into) { return read_some(into); };
    }

private:
    std::size_t read_some(std::span<std::byte> into) {
        into = into.first(std::min(into.size(), largest_piece));
        return lock_.with_lock([&] { return readinto_ ? read_into(into) : read(into); });
    }

    // A bound on the memory a read ties up besides the reader's own.
    static constexpr std::size_t largest_piece = 1 << 20;

    std::size_t read_into(std::span<std::byte> into) {
        // readinto gets a bytearray of ours, never the reader's memory: a file
        // object that keeps what it is given keeps the bytearray alive with it.
        if (!scratch_ || std::cmp_less(PyByteArray_GET_SIZE(ptr(*scratch_)), into.size())) {
            scratch_.reset();
            scratch_.emplace(checked(PyByteArray_FromStringAndSize(
                nullptr, static_cast<Py_ssize_t>(std::max(into.size(), std::size_t{4096})))));
        }
        const exit_safe_object whole = checked(PyMemoryView_FromObject(ptr(*scratch_)));
        const exit_safe_object view =
            checked(PySequence_GetSlice(ptr(whole), 0, static_cast<Py_ssize_t>(into.size())));
        const exit_safe_object got = checked(PyObject_CallOneArg(ptr(*readinto_), ptr(view)));
        const std::size_t n = count_of(got.get(), "readinto()");
        if (n > into.size()) {
            raise_python(PyExc_OSError, "readinto() returned " + std::to_string(n) +
                                            " for a buffer of " + std::to_string(into.size()) +
                                            " bytes");
        }
        std::memcpy(into.data(), PyByteArray_AS_STRING(ptr(*scratch_)), n);
        return n;
    }

    std::size_t read(std::span<std::byte> into) {
        const exit_safe_object size = checked(PyLong_FromSize_t(into.size()));
        const exit_safe_object data = checked(PyObject_CallOneArg(ptr(*read_), ptr(size)));
        if (data.get().is_none()) count_of(data.get(), "read()");
        if (PyUnicode_Check(data.get().ptr())) {
            raise_python(PyExc_TypeError,
                         "the file object's read() returned str, not bytes: "
                         "open the file in binary mode");
        }
        const pinned_buffer got(data.get(), PyBUF_SIMPLE);
        if (got.bytes().size() > into.size()) {
            raise_python(PyExc_OSError, "read() returned " + std::to_string(got.bytes().size()) +
                                            " bytes when asked for at most " +
                                            std::to_string(into.size()));
        }
        std::memcpy(into.data(), got.bytes().data(), got.bytes().size());
        return got.bytes().size();
    }

    interpreter_lock& lock_;
    std::optional<exit_safe_object> readinto_;
    std::optional<exit_safe_object> read_;
    std::optional<exit_safe_object> scratch_;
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
// gives once the file is known to be good, and returns that array; the lock
// is given back through `lock`, the one the reader's options and stream use.
// With rows, a slice of step 1 (qevio._reading checks it), the band it
// selects of the image's rows alone, the slice taken as Python takes it, into
// what allocate(rows in the band, width, the image's height) gives.
template <class MakeReader>
py::object read_image(interpreter_lock& lock, MakeReader make_reader, py::handle name,
                      py::handle allocate, py::handle rows = py::none()) {
    std::optional<qev::reader> image;
    Py_ssize_t start = 0, stop = 0, step = 1;
    if (!rows.is_none() && PySlice_Unpack(rows.ptr(), &start, &stop, &step) < 0) {
        throw py::error_already_set();
    }
    Py_ssize_t height = 0;
    const std::size_t pixel_count = reading(name, [&] {
        return lock.without_lock([&] {
            image.emplace(make_reader());
            if (rows.is_none()) {
                height = image->header().height;
                return image->pixel_count();
            }
            PySlice_AdjustIndices(image->header().height, &start, &stop, step);
            height = std::max<Py_ssize_t>(stop - start, 0);
            return image->select_rows(static_cast<std::size_t>(start),
                                      static_cast<std::size_t>(height));
        });
    });
    const qev::header& hdr = image->header();
    // A band's allocator is also told the image's height, which the band's
    // own does not show, so that it can refuse an image of another size.
    PyObject* allocated =
        rows.is_none()
            ? PyObject_CallFunction(allocate.ptr(), "ni", height, hdr.width)
            : PyObject_CallFunction(allocate.ptr(), "nii", height, hdr.width, hdr.height);
    if (allocated == nullptr) {
        py::error_already_set e;
        // An image too big for memory is a fault of the file's as far as the caller can tell.
        if (e.matches(PyExc_MemoryError)) qev::python::add_file_note(e.value(), name);
        throw e;
    }
    exit_safe_object pixels(py::reinterpret_steal<py::object>(allocated));
    {
        const pinned_buffer out(pixels.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        const Py_buffer& view = out.view();
        // qevio's allocators have checked out, or made the array, for this
        // image; this guards the memory about to be written against any
        // other caller of this module, and picks the type to decode into.
        const auto refuse = [&] {
            raise_python(PyExc_ValueError,
                         "the pixels need an aligned int32, uint16, int16 or uint8 buffer of " +
                             std::to_string(pixel_count) + " values");
        };
        if (static_cast<std::size_t>(view.len) !=
                static_cast<std::size_t>(view.itemsize) * pixel_count ||
            !aligned(view.buf, static_cast<std::size_t>(view.itemsize))) {
            refuse();
        }
        const auto decode_as = [&]<typename T>(T* first) {
            const std::span<T> span(first, pixel_count);
            reading(name, [&] { lock.without_lock([&] { image->decode(span); }); });
        };
        if (!with_decoded_items(view, decode_as)) refuse();
    }
    return std::move(pixels).release();
}

template <class MakeReader>
py::dict read_header(interpreter_lock& lock, MakeReader make_reader, py::handle name) {
    const qev::header hdr =
        reading(name, [&] { return lock.without_lock([&] { return make_reader().header(); }); });
    return qev::python::header_fields(hdr);
}

// What encoding needs from the caller's image, its fields (version,
// bits_per_pixel, bytes_per_pixel, compressed), its prefix (its 8 bytes as
// a little-endian integer, which qevio._writing makes of the bytes it
// checks) and the threads asked for (0: the automatic count), with the
// image's memory held for as long as the encoder reads it. The pixels are
// read where they are, in their own type.
struct image_to_write {
    image_to_write(py::handle pixels, py::handle fields, std::uint64_t prefix, unsigned threads,
                   interpreter_lock& lock)
        : buffer(pixels, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT), view(pixel_view_of(buffer.view())) {
        if (!PyArg_ParseTuple(fields.ptr(), "iiii:fields", &hdr.version, &hdr.bits_per_pixel,
                              &hdr.bytes_per_pixel, &hdr.compressed)) {
            throw py::error_already_set();
        }
        const Py_buffer& b = buffer.view();
        if (b.shape[0] > INT32_MAX || b.shape[1] > INT32_MAX) {
            throw py::value_error("the image has more rows or columns than a file can hold");
        }
        hdr.width = static_cast<std::int32_t>(b.shape[1]);
        hdr.height = static_cast<std::int32_t>(b.shape[0]);
        static_assert(sizeof prefix == std::tuple_size_v<decltype(options.prefix)>);
        std::memcpy(options.prefix.data(), &prefix, sizeof prefix);
        const qev::read_options kernel_and_threads = reader_options(threads, lock);
        options.encoder = kernel_and_threads.decoder;
        options.threads = kernel_and_threads.threads;
        options.on_interrupt = kernel_and_threads.on_interrupt;
    }

    const qev::pixel_view& pixels() const { return view; }

    qev::header hdr;
    pinned_buffer buffer;
    qev::pixel_view view;
    qev::write_options options;

private:
    template <typename T>
    static qev::pixel_view span_of(const Py_buffer& b) {
        return std::span<const T>(static_cast<const T*>(b.buf),
                                  static_cast<std::size_t>(b.len) / sizeof(T));
    }

    static qev::pixel_view pixel_view_of(const Py_buffer& b) {
        if (b.ndim == 2 && aligned(b.buf, static_cast<std::size_t>(b.itemsize))) {
#define QEV_VIEW_AS(name, T) \
    if (holds_items_of<T>(b)) return span_of<T>(b);
            QEV_PIXEL_TYPES(QEV_VIEW_AS)
#undef QEV_VIEW_AS
        }
        throw py::value_error(
            "the image must be a 2-D C-contiguous aligned int32, uint16, int16, uint8 or int8 "
            "buffer");
    }
};

// Hands each piece of an encoded file to a file object's write, in order,
// as io.BufferedWriter hands its buffer to a raw file, with the lock of the
// call that writes it: what a write leaves short is offered again, and a raw
// file that can take nothing without blocking (its write returns None) ends
// the call with BlockingIOError saying how many bytes it took, never with
// success.
class python_sink {
public:
    python_sink(py::handle file, interpreter_lock& lock)
        : lock_(lock),
          write_(checked(PyObject_GetAttrString(file.ptr(), "write"))),
          raw_(is_raw(file)) {}

    // For the encoder, which calls it without the lock.
    qev::write_function write_function() {
        return [this](std::span<const std::byte> piece) { write(piece); };
    }

private:
    // Raw files alone may return None for "nothing written"; writers of
    // other kinds (buffered files, duck-typed sinks) take the whole piece
    // and may return None for it.
    static bool is_raw(py::handle file) {
        const exit_safe_object io = checked(PyImport_ImportModule("io"));
        const exit_safe_object raw = checked(PyObject_GetAttrString(ptr(io), "RawIOBase"));
        const int result = PyObject_IsInstance(file.ptr(), ptr(raw));
        if (result < 0) throw py::error_already_set();
        return result == 1;
    }

    void write(std::span<const std::byte> piece) {
        lock_.with_lock([&] {
            // The encoder ran without the lock: handlers of signals that came
            // meanwhile run now, and may end the write.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            // bytes, not a view of the encoder's memory: a file object may
            // keep what it is given.
            const auto* data = reinterpret_cast<const char*>(piece.data());
            std::size_t done = 0;
            while (done < piece.size()) {
                const exit_safe_object chunk = checked(PyBytes_FromStringAndSize(
                    data + done, static_cast<Py_ssize_t>(piece.size() - done)));
                const exit_safe_object written =
                    checked(PyObject_CallOneArg(ptr(write_), ptr(chunk)));
                if (written.get().is_none()) {
                    if (!raw_) return;
                    raise_blocking(taken_ + done);
                }
                const std::size_t n = count_of(written.get(), "write()");
                if (n == 0 || n > piece.size() - done) {
                    raise_python(PyExc_OSError, "write() returned " + std::to_string(n) + " for " +
                                                    std::to_string(piece.size() - done) + " bytes");
                }
                done += n;
            }
            taken_ += done;
        });
    }

    // BlockingIOError as io.BufferedWriter raises it, with the bytes of this
    // call that the file took.
    [[noreturn]] static void raise_blocking(std::size_t taken) {
        const exit_safe_object error = checked(PyObject_CallFunction(
            PyExc_BlockingIOError, "isn", EAGAIN, "write could not complete without blocking",
            static_cast<Py_ssize_t>(taken)));
        PyErr_SetObject(PyExc_BlockingIOError, ptr(error));
        throw py::error_already_set();
    }

    interpreter_lock& lock_;
    exit_safe_object write_;
    bool raw_;
    std::size_t taken_ = 0;
};

// Free-threaded builds may run this module's calls side by side with no
// interpreter lock: what they share is the core's (its helper pool and read
// counts serve many threads), NumPy's entry point (numpy_arrays.hpp), and
// buffers, each held through an export for the whole of a call (pinned_buffer).
#ifdef Py_GIL_DISABLED
const auto interpreter_lock_use = py::mod_gil_not_used();
#else
const auto interpreter_lock_use = py::mod_gil_used();
#endif

} // namespace

// Arguments come as handles, never owning casters: a thread ended at exit
// unwinds through pybind11's frames without the lock.
PYBIND11_MODULE(_core, m, interpreter_lock_use) {
    m.doc() = "The compiled half of qevio; use the functions of the qevio package instead.";
    qev::python::exit_safe_module functions(m);

    // The core's constants, which the package takes from here rather than writing them again.
    m.attr("HEADER_BYTES") = qev::header_bytes;
    m.attr("MAX_THREADS") = qev::max_threads;
    const auto prefix = qev::write_options{}.prefix;
    m.attr("DEFAULT_PREFIX") =
        py::bytes(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    py::tuple names(qev::python::header_members.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = py::str(qev::python::header_members[i].first);
    m.attr("HEADER_FIELDS") = names;

    functions.def(
        "read_path",
        [](py::handle path, py::handle name, py::handle allocate, unsigned threads,
           py::handle rows) {
            const std::string file = system_name(path);
            interpreter_lock lock;
            const qev::read_options options = reader_options(threads, lock);
            const auto open = [&] { return qev::reader::open(file.c_str(), options); };
            return read_image(lock, open, name, allocate, rows);
        },
        py::arg("path"), py::arg("name"), py::arg("allocate"), py::arg("threads"),
        py::arg("rows") = py::none(),
        "Decodes the file at path (bytes) into allocate(height, width)'s buffer (int32, uint16,\n"
        "int16 or uint8) on up to threads threads (0: as many as suit) and returns it; with rows,\n"
        "a slice of step 1, the rows it selects alone, into allocate(rows, width)'s buffer.");

    functions.def(
        "read_stream",
        [](py::handle file, py::handle name, py::handle allocate, py::handle rows) {
            interpreter_lock lock;
            python_stream stream(file, lock);
            const qev::read_options options = reader_options(0, lock);
            const auto open = [&] { return qev::reader(stream.read_function(), options); };
            return read_image(lock, open, name, allocate, rows);
        },
        py::arg("file"), py::arg("name"), py::arg("allocate"), py::arg("rows") = py::none(),
        "Decodes what a binary file object's readinto or read gives, as read_path does.");

    functions.def(
        "read_buffer",
        [](py::handle buffer, py::handle allocate, unsigned threads, py::handle rows) {
            const pinned_buffer input(buffer, PyBUF_SIMPLE);
            interpreter_lock lock;
            const qev::read_options options = reader_options(threads, lock);
            const auto open = [&] { return qev::reader(input.bytes(), options); };
            return read_image(lock, open, py::handle(Py_None), allocate, rows);
        },
        py::arg("buffer"), py::arg("allocate"), py::arg("threads"), py::arg("rows") = py::none(),
        "Decodes the bytes of a contiguous buffer in place, as read_path does.");

    functions.def(
        "read_ranges",
        [](py::handle read_at, std::uint64_t size, py::handle name, py::handle allocate,
           py::handle rows) {
            interpreter_lock lock;
            const exit_safe_object function(py::reinterpret_borrow<py::object>(read_at));
            const qev::read_options options = reader_options(1, lock);
            const auto read = [&](std::uint64_t offset, std::span<std::byte> into) {
                return lock.with_lock([&] {
                    const exit_safe_object data = checked(PyObject_CallFunction(
                        ptr(function), "Kn", static_cast<unsigned long long>(offset),
                        static_cast<Py_ssize_t>(into.size())));
                    const pinned_buffer got(data.get(), PyBUF_SIMPLE);
                    if (got.bytes().size() > into.size()) {
                        raise_python(PyExc_OSError, "a range read returned " +
                                                        std::to_string(got.bytes().size()) +
                                                        " bytes when asked for at most " +
                                                        std::to_string(into.size()));
                    }
                    std::memcpy(into.data(), got.bytes().data(), got.bytes().size());
                    return got.bytes().size();
                });
            };
            const auto open = [&] {
                return qev::reader(qev::read_at_function(read), size, options);
            };
            return read_image(lock, open, name, allocate, rows);
        },
        py::arg("read_at"), py::arg("size"), py::arg("name"), py::arg("allocate"),
        py::arg("rows") = py::none(),
        "Decodes an input of size bytes that read_at(offset, n) gives up to n bytes of at a time\n"
        "(a store's byte ranges), as read_path does, asking only for what is decoded.");

    functions.def(
        "header_path",
        [](py::handle path, py::handle name) {
            const std::string file = system_name(path);
            interpreter_lock lock;
            const qev::read_options options = reader_options(1, lock);
            return read_header(
                lock, [&] { return qev::reader::open(file.c_str(), options); }, name);
        },
        py::arg("path"), py::arg("name"),
        "The six header fields of the file at path, as a dict in file order.");

    functions.def(
        "header_stream",
        [](py::handle file, py::handle name) {
            interpreter_lock lock;
            python_stream stream(file, lock);
            const qev::read_options options = reader_options(1, lock);
            const auto open = [&] { return qev::reader(stream.read_function(), options); };
            return read_header(lock, open, name);
        },
        py::arg("file"), py::arg("name"),
        "The six header fields read from a binary file object, reading no more than they take.");

    functions.def(
        "difference_widths",
        [](py::handle buffer) {
            const pinned_buffer input(buffer, PyBUF_SIMPLE);
            interpreter_lock lock;
            const qev::read_options options = reader_options(1, lock);
            const qev::difference_widths widths = reading(py::handle(Py_None), [&] {
                return lock.without_lock(
                    [&] { return qev::reader(input.bytes(), options).difference_widths(); });
            });
            return py::make_tuple(widths.one_byte, widths.two_bytes, widths.four_bytes);
        },
        py::arg("buffer"),
        "How many differences the file in a contiguous buffer stores in 1, 2 and 4 bytes,\n"
        "counted from its LUT, which is checked as read_buffer checks it; no pixel is decoded.");

    functions.def(
        "write_path",
        [](py::handle path, py::handle name, py::handle pixels, py::handle fields,
           std::uint64_t prefix, unsigned threads) {
            const std::string file = system_name(path);
            interpreter_lock lock;
            const image_to_write image(pixels, fields, prefix, threads, lock);
            try {
                lock.without_lock([&] {
                    qev::encode_to_path(file.c_str(), image.hdr, image.pixels(), image.options);
                });
            } catch (const qev::error&) {
                qev::python::raise_file_error(name, name_in_note::no);
            }
        },
        py::arg("path"), py::arg("name"), py::arg("pixels"), py::arg("fields"), py::arg("prefix"),
        py::arg("threads"),
        "Encodes a 2-D int32, uint16, int16, uint8 or int8 buffer into the file at path (bytes),\n"
        "written as qev::write_file writes; fields are (version, bits_per_pixel, bytes_per_pixel,\n"
        "compressed).");

    functions.def(
        "write_descriptor",
        [](int fd, py::handle pixels, py::handle fields, std::uint64_t prefix, unsigned threads) {
            interpreter_lock lock;
            const image_to_write image(pixels, fields, prefix, threads, lock);
            try {
                lock.without_lock([&] {
                    qev::encode_to_descriptor(fd, image.hdr, image.pixels(), image.options);
                });
            } catch (const qev::error&) {
                qev::python::raise_file_error(py::none(), name_in_note::no);
            }
        },
        py::arg("fd"), py::arg("pixels"), py::arg("fields"), py::arg("prefix"), py::arg("threads"),
        "Encodes a 2-D int32, uint16, int16, uint8 or int8 buffer into the open descriptor fd at\n"
        "its position, as qev::encode_to_descriptor writes: a regular file as it is encoded,\n"
        "with no copy of the file in memory, and its position left at the file's end.");

    functions.def(
        "write_file",
        [](py::handle path, py::handle name, py::handle contents) {
            const std::string file = system_name(path);
            const pinned_buffer data(contents, PyBUF_SIMPLE);
            interpreter_lock lock;
            try {
                lock.without_lock(
                    [&] { qev::write_file(file.c_str(), data.bytes(), signal_handlers(lock)); });
            } catch (const qev::error&) {
                qev::python::raise_file_error(name, name_in_note::no);
            }
        },
        py::arg("path"), py::arg("name"), py::arg("contents"),
        "Writes the bytes of a contiguous buffer to the file at path (bytes), as write_path\n"
        "writes its file: links followed, FIFOs and devices written in place, other files\n"
        "replaced whole with their mode and owners kept.");

    functions.def(
        "writes_in_place",
        [](py::handle path) {
            const std::string file = system_name(path);
            return qev::writes_in_place(file.c_str());
        },
        py::arg("path"),
        "Whether write_file writes the name (bytes) where it is (a FIFO, a device, a folder)\n"
        "rather than putting a new file in its place.");

    functions.def(
        "encode_into",
        [](py::handle out, py::handle pixels, py::handle fields, std::uint64_t prefix,
           unsigned threads) {
            interpreter_lock lock;
            const image_to_write image(pixels, fields, prefix, threads, lock);
            const pinned_buffer target(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
            const std::span<std::byte> memory(static_cast<std::byte*>(target.view().buf),
                                              static_cast<std::size_t>(target.view().len));
            try {
                return lock.without_lock([&] {
                    return qev::encode_into(image.hdr, image.pixels(), memory, image.options);
                });
            } catch (const std::length_error&) {
                throw py::value_error(
                    "out holds " + std::to_string(memory.size()) +
                    " bytes, too few for the file; max_encoded_size() bytes always suffice");
            }
        },
        py::arg("out"), py::arg("pixels"), py::arg("fields"), py::arg("prefix"), py::arg("threads"),
        "Encodes a 2-D int32, uint16, int16, uint8 or int8 buffer into the writable buffer out;\n"
        "returns the bytes written.");

    functions.def(
        "encoded_size_bound",
        [](std::int64_t height, std::int64_t width) {
            if (height <= 0 || width <= 0 || height > INT32_MAX || width > INT32_MAX) {
                throw py::value_error("image size " + std::to_string(width) + " x " +
                                      std::to_string(height) + " is not positive or too large");
            }
            qev::header hdr;
            hdr.width = static_cast<std::int32_t>(width);
            hdr.height = static_cast<std::int32_t>(height);
            return qev::encoded_size_bound(hdr);
        },
        py::arg("height"), py::arg("width"),
        "The most bytes the file of an image of this shape takes.");

    functions.def(
        "write_stream",
        [](py::handle file, py::handle pixels, py::handle fields, std::uint64_t prefix,
           unsigned threads) {
            interpreter_lock lock;
            python_sink sink(file, lock);
            const image_to_write image(pixels, fields, prefix, threads, lock);
            lock.without_lock([&] {
                qev::encode(image.hdr, image.pixels(), sink.write_function(), image.options);
            });
        },
        py::arg("file"), py::arg("pixels"), py::arg("fields"), py::arg("prefix"),
        py::arg("threads"),
        "Encodes a 2-D int32, uint16, int16, uint8 or int8 buffer into a binary file object's "
        "write, piece by piece, in order.");
}
