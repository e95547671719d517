// qev_reader: the C face of the core's reader.

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "capi/c_api.hpp"
#include "decode/reader.hpp"

// A reader as the C functions hand it out. It keeps the core reader and the file name it was
// opened by. path is declared before reader, so it is built first. If read_options_of refuses the
// options or the core reader throws, the constructor throws into open's guarded call, and no
// qev_reader is left behind.
struct qev_reader {
    // Source is whatever the core reader takes before its options: a path, a descriptor, a byte
    // span, a read function, or a read-at function with its size.
    template <typename... Source>
    qev_reader(const char* name, const qev_read_options* options, Source&&... source)
        : path(name != nullptr ? std::optional<std::string>(name) : std::nullopt),
          reader(std::forward<Source>(source)..., qev::capi::read_options_of(options)) {}

    // The file name it was opened by, which its errors carry.
    const char* name() const { return path ? path->c_str() : nullptr; }

    // Holds its own copy of the name, so the caller's string may go once the open returns. It is
    // nullopt for descriptors, memory and callbacks, and then errors carry no path.
    std::optional<std::string> path;
    qev::core::reader reader;
};

namespace {

using qev::capi::guarded;
using qev::capi::require;

// Opens a reader of source into *reader; path is the file name, if any.
template <typename... Source>
qev_status open(qev_reader** reader, const char* path, const qev_read_options* options,
                qev_error** error, Source&&... source) {
    // Cleared before anything can fail, so the caller finds NULL in *reader after every failed
    // open.
    if (reader != nullptr) *reader = nullptr;
    // The path is passed to guarded so that an error from opening names the file.
    return guarded(error, path, [&] {
        // Inside guarded this becomes QEV_ERROR_INVALID_ARGUMENT with the message "the reader
        // pointer is NULL".
        require(reader, "the reader pointer");
        *reader = new qev_reader(path, options, std::forward<Source>(source)...);
    });
}

// Runs a step of reader, whose errors name its file.
template <typename Step>
qev_status step(qev_reader* reader, qev_error** error, Step&& run) {
    // The name is taken before reader is checked, so the ternary keeps a NULL reader from being
    // dereferenced; require then refuses it.
    return guarded(error, reader != nullptr ? reader->name() : nullptr, [&] {
        require(reader, "the reader");
        run(reader->reader);
    });
}

// A call refused for a NULL pointer that it needs.
qev_status refused(qev_reader** reader, const char* what, qev_error** error) {
    // This does the same as open for a NULL argument found before any work, so the caller gets the
    // same cleared *reader and a status made through guarded.
    if (reader != nullptr) *reader = nullptr;
    // require(false, ...) always throws. For example, a NULL path gives QEV_ERROR_INVALID_ARGUMENT
    // with the message "the path is NULL" and no file name.
    return guarded(error, nullptr, [&] { require(false, what); });
}

// Decodes into the caller's memory, read as count values of T.
template <typename T>
void decode_as(qev::core::reader& r, void* pixels, std::size_t count) {
    // A NULL pointer is accepted only with count 0. It then makes an empty span.
    if (pixels == nullptr && count > 0) require(pixels, "the pixel memory");
    r.decode(std::span<T>(static_cast<T*>(pixels), count));
}

} // namespace

extern "C" {

qev_status qev_reader_open_path(qev_reader** reader, const char* path,
                                const qev_read_options* options, qev_error** error) {
    // A NULL path is refused before the path is copied into a std::string.
    if (path == nullptr) return refused(reader, "the path", error);
    // The path is passed twice: once as the name that errors carry and once as the source to open.
    return open(reader, path, options, error, path);
}

qev_status qev_reader_open_fd(qev_reader** reader, int fd, const qev_read_options* options,
                              qev_error** error) {
    return open(reader, nullptr, options, error, fd);
}

// NULL bytes with size 0 is allowed and opens an empty span.
qev_status qev_reader_open_memory(qev_reader** reader, const void* bytes, size_t size,
                                  const qev_read_options* options, qev_error** error) {
    if (bytes == nullptr && size > 0) return refused(reader, "the memory", error);
    return open(reader, nullptr, options, error,
                std::span(static_cast<const std::byte*>(bytes), size));
}

qev_status qev_reader_open_callback(qev_reader** reader, qev_read_fn read, void* context,
                                    const qev_read_options* options, qev_error** error) {
    if (read == nullptr) return refused(reader, "the read callback", error);
    // A negative return from the caller's callback ends the call with QEV_ERROR_CALLBACK. Any
    // other return is the number of bytes read.
    qev::read_function function = [read, context](std::span<std::byte> into) -> std::size_t {
        const std::ptrdiff_t got = read(context, into.data(), into.size());
        if (got < 0) throw qev::capi::callback_failed{"the read callback failed"};
        return static_cast<std::size_t>(got);
    };
    return open(reader, nullptr, options, error, std::move(function));
}

// size, passed after the function, is the total size of what the callback reads from.
qev_status qev_reader_open_read_at(qev_reader** reader, qev_read_at_fn read, void* context,
                                   uint64_t size, const qev_read_options* options,
                                   qev_error** error) {
    if (read == nullptr) return refused(reader, "the read callback", error);
    qev::read_at_function function = [read, context](std::uint64_t offset,
                                                     std::span<std::byte> into) -> std::size_t {
        const std::ptrdiff_t got = read(context, offset, into.data(), into.size());
        if (got < 0) throw qev::capi::callback_failed{"the read callback failed"};
        return static_cast<std::size_t>(got);
    };
    return open(reader, nullptr, options, error, std::move(function), size);
}

// delete on NULL does nothing, so freeing a NULL reader is allowed.
void qev_reader_free(qev_reader* reader) { delete reader; }

qev_status qev_reader_header(qev_reader* reader, qev_header* header, qev_error** error) {
    return step(reader, error, [&](qev::core::reader& r) {
        require(header, "the header pointer");
        // Copied field by field into the C struct, so the caller's header does not depend on the
        // core's layout.
        const qev::header& h = r.header();
        *header = {.version = h.version,
                   .width = h.width,
                   .height = h.height,
                   .bits_per_pixel = h.bits_per_pixel,
                   .bytes_per_pixel = h.bytes_per_pixel,
                   .compressed = h.compressed};
    });
}

qev_status qev_reader_pixel_count(qev_reader* reader, size_t* count, qev_error** error) {
    return step(reader, error, [&](qev::core::reader& r) {
        require(count, "the count pointer");
        *count = r.pixel_count();
    });
}

qev_status qev_reader_select_rows(qev_reader* reader, size_t first, size_t count, size_t* pixels,
                                  qev_error** error) {
    return step(reader, error, [&](qev::core::reader& r) {
        require(pixels, "the pixels pointer");
        *pixels = r.select_rows(first, count);
    });
}

qev_status qev_reader_difference_widths(qev_reader* reader, qev_difference_widths* widths,
                                        qev_error** error) {
    return step(reader, error, [&](qev::core::reader& r) {
        require(widths, "the widths pointer");
        const qev::difference_widths w = r.difference_widths();
        *widths = {.one_byte = w.one_byte, .two_bytes = w.two_bytes, .four_bytes = w.four_bytes};
    });
}

// Decodes into int32, uint16, int16 or uint8. QEV_PIXEL_INT8 is refused here even though writing
// accepts it.
qev_status qev_reader_decode(qev_reader* reader, void* pixels, size_t count, qev_pixel_type type,
                             qev_error** error) {
    return step(reader, error, [&](qev::core::reader& r) {
        switch (type) {
        case QEV_PIXEL_INT32: return decode_as<std::int32_t>(r, pixels, count);
        case QEV_PIXEL_UINT16: return decode_as<std::uint16_t>(r, pixels, count);
        case QEV_PIXEL_INT16: return decode_as<std::int16_t>(r, pixels, count);
        case QEV_PIXEL_UINT8: return decode_as<std::uint8_t>(r, pixels, count);
        // QEV_PIXEL_INT8 falls through to the throw, where its message names "int8".
        case QEV_PIXEL_INT8: break;
        }
        // A value outside the enum is named by its number. For example, 7 gives "...not type 7".
        throw std::invalid_argument("pixels are decoded into int32, uint16, int16 or uint8, not " +
                                    (type == QEV_PIXEL_INT8
                                         ? std::string("int8")
                                         : "type " + std::to_string(static_cast<int>(type))));
    });
}

// This returns no status. A NULL reader gives 0 instead of an error.
uint64_t qev_reader_offset(const qev_reader* reader) {
    return reader != nullptr ? reader->reader.offset() : 0;
}

} // extern "C"
