// qev_encoder and the writing of files by name: the C face of the core's
// encoder and file writer.

#include <exception>
#include <span>
#include <stdexcept>
#include <string>

#include "capi/c_api.hpp"
#include "encode/encoder.hpp"
#include "io/output_file.hpp"

// The state of an encoder between qev_encoder_new and qev_encoder_free: the header, the pixels as
// pixels_of made them, and the options converted once. Each output function reads these three.
struct qev_encoder {
    qev::header hdr;
    qev::pixel_view pixels;
    qev::write_options options;
};

namespace {

using qev::capi::callback_failed;
using qev::capi::guarded;
using qev::capi::require;

// Refuses a NULL header, then copies the C header's fields into the core's header.
qev::header header_of(const qev_header* h) {
    require(h, "the header");
    return {.version = h->version,
            .width = h->width,
            .height = h->height,
            .bits_per_pixel = h->bits_per_pixel,
            .bytes_per_pixel = h->bytes_per_pixel,
            .compressed = h->compressed};
}

// A NULL pointer is accepted only when count is 0.
template <typename T>
qev::pixel_view view_of(const void* pixels, std::size_t count) {
    if (count > 0) require(pixels, "the pixels");
    return std::span<const T>(static_cast<const T*>(pixels), count);
}

// Unlike decoding, this accepts all five pixel types, int8 included. Any other value is refused
// with invalid_argument.
qev::pixel_view pixels_of(const void* pixels, std::size_t count, qev_pixel_type type) {
    switch (type) {
    case QEV_PIXEL_INT32: return view_of<std::int32_t>(pixels, count);
    case QEV_PIXEL_UINT16: return view_of<std::uint16_t>(pixels, count);
    case QEV_PIXEL_INT16: return view_of<std::int16_t>(pixels, count);
    case QEV_PIXEL_UINT8: return view_of<std::uint8_t>(pixels, count);
    case QEV_PIXEL_INT8: return view_of<std::int8_t>(pixels, count);
    }
    throw std::invalid_argument("pixel type " + std::to_string(static_cast<int>(type)) +
                                " is none of qev_pixel_type's");
}

// A NULL callback is refused here, inside guarded and before encoding starts. A nonzero return
// from the callback ends the call with QEV_ERROR_CALLBACK.
qev::write_function write_function_of(qev_write_fn write, void* context) {
    require(write != nullptr, "the write callback");
    return [write, context](std::span<const std::byte> piece) {
        if (write(context, piece.data(), piece.size()) != 0) {
            throw callback_failed{"the write callback failed"};
        }
    };
}

// Runs a write of encoder; path is the file it writes, if any.
template <typename Write>
qev_status with_encoder(qev_encoder* encoder, const char* path, qev_error** error, Write&& run) {
    // path is only for errors, so a write that is not to a file passes NULL.
    return guarded(error, path, [&] {
        require(encoder, "the encoder");
        run(*encoder);
    });
}

// What a producer's write function hands it: the core's write function, and
// the first failure of a write, which the producer cannot throw back.
struct producer_writes {
    // This refers to the core's write function, which lives for the whole producer call because
    // writes is on that call's stack.
    const qev::write_function& write;
    // The C producer stands between the write and qev_write_file_from, so an exception cannot pass
    // through it. It is kept here instead.
    std::exception_ptr failure;
};

// The C function handed to the producer. Its context is always the producer_writes made in
// qev_write_file_from.
int write_for_producer(void* context, const void* bytes, size_t size) {
    auto& writes = *static_cast<producer_writes*>(context);
    if (writes.failure) return 1;  // nothing more after a failed write
    try {
        writes.write({static_cast<const std::byte*>(bytes), size});
        return 0;
    } catch (...) {
        // A forced unwind, which has no exception_ptr, is left to go on unwinding.
        if (!std::current_exception()) throw;
        // Kept so that qev_write_file_from can rethrow it after produce returns. The producer only
        // sees 1.
        writes.failure = std::current_exception();
        return 1;
    }
}

} // namespace

extern "C" {

// Needs no encoder. header_of refuses a NULL header inside guarded.
qev_status qev_encoded_size_bound(const qev_header* header, size_t* bound, qev_error** error) {
    return guarded(error, nullptr, [&] {
        require(bound, "the bound pointer");
        *bound = qev::core::encoded_size_bound(header_of(header));
    });
}

// Every check runs before anything is allocated: the header, the pixel type, check_encodable, and
// then the options. An encoder is made only when all of them pass.
qev_status qev_encoder_new(qev_encoder** encoder, const qev_header* header, const void* pixels,
                           size_t count, qev_pixel_type type, const qev_write_options* options,
                           qev_error** error) {
    // Cleared first, so *encoder is NULL after every failure.
    if (encoder != nullptr) *encoder = nullptr;
    return guarded(error, nullptr, [&] {
        require(encoder, "the encoder pointer");
        const qev::header hdr = header_of(header);
        const qev::pixel_view view = pixels_of(pixels, count, type);
        // Unencodable input is reported here, when the encoder is made, rather than at the first
        // write.
        qev::core::check_encodable(hdr, view);
        *encoder = new qev_encoder{hdr, view, qev::capi::write_options_of(options)};
    });
}

void qev_encoder_free(qev_encoder* encoder) { delete encoder; }

qev_status qev_encoder_encoded_size(qev_encoder* encoder, size_t* size, qev_error** error) {
    return with_encoder(encoder, nullptr, error, [&](const qev_encoder& e) {
        require(size, "the size pointer");
        *size = qev::core::encoded_size(e.hdr, e.pixels, e.options);
    });
}

// out may be NULL only when capacity is 0. *written receives the count that encode_into returns.
qev_status qev_encoder_to_memory(qev_encoder* encoder, void* out, size_t capacity, size_t* written,
                                 qev_error** error) {
    return with_encoder(encoder, nullptr, error, [&](const qev_encoder& e) {
        require(written, "the written pointer");
        if (capacity > 0) require(out, "the output memory");
        *written = qev::core::encode_into(e.hdr, e.pixels, {static_cast<std::byte*>(out), capacity},
                                          e.options);
    });
}

qev_status qev_encoder_to_buffer(qev_encoder* encoder, void** bytes, size_t* size,
                                 qev_error** error) {
    // Cleared first, so a failure leaves *bytes NULL and there is nothing to free.
    if (bytes != nullptr) *bytes = nullptr;
    return with_encoder(encoder, nullptr, error, [&](const qev_encoder& e) {
        require(bytes, "the bytes pointer");
        require(size, "the size pointer");
        // *size and *bytes are set only after encoding succeeds.
        qev::core::encoded_bytes encoded = qev::core::encode_in_memory(e.hdr, e.pixels, e.options);
        *size = encoded.size;
        *bytes = encoded.memory.release();  // malloc's, which qev_free gives back
    });
}

qev_status qev_encoder_to_callback(qev_encoder* encoder, qev_write_fn write, void* context,
                                   qev_error** error) {
    return with_encoder(encoder, nullptr, error, [&](const qev_encoder& e) {
        // write_function_of is called inside the lambda, so a NULL callback is reported through
        // guarded.
        qev::core::encode(e.hdr, e.pixels, write_function_of(write, context), e.options);
    });
}

qev_status qev_encoder_to_fd(qev_encoder* encoder, int fd, qev_error** error) {
    return with_encoder(encoder, nullptr, error, [&](const qev_encoder& e) {
        qev::core::encode_to_descriptor(fd, e.hdr, e.pixels, e.options);
    });
}

qev_status qev_encoder_to_path(qev_encoder* encoder, const char* path, qev_error** error) {
    return with_encoder(encoder, path, error, [&](const qev_encoder& e) {
        // path was also passed to with_encoder, so errors from writing name this file.
        require(path, "the path");
        qev::core::encode_to_path(path, e.hdr, e.pixels, e.options);
    });
}

qev_status qev_write_file(const char* path, const void* bytes, size_t size,
                          qev_interrupt_fn on_interrupt, void* interrupt_context,
                          qev_error** error) {
    return guarded(error, path, [&] {
        require(path, "the path");
        // bytes may be NULL only when size is 0. A NULL on_interrupt gives an empty handler.
        if (size > 0) require(bytes, "the bytes");
        qev::core::write_file(path, {static_cast<const std::byte*>(bytes), size},
                              qev::capi::interrupt_handler_of(on_interrupt, interrupt_context));
    });
}

qev_status qev_write_file_from(const char* path, qev_produce_fn produce, void* context,
                               qev_interrupt_fn on_interrupt, void* interrupt_context,
                               qev_error** error) {
    return guarded(error, path, [&] {
        require(path, "the path");
        require(produce != nullptr, "the produce callback");
        qev::core::write_file(
            path,
            [&](const qev::write_function& write) {
                // Lives on the stack of this call, so write_for_producer's context is valid for
                // the whole produce call.
                producer_writes writes{write, nullptr};
                const int failed = produce(context, write_for_producer, &writes);
                // A failed write is the cause, whatever the producer made of it.
                if (writes.failure) std::rethrow_exception(writes.failure);
                // Reached only when every write succeeded, so this is the producer's own failure.
                if (failed != 0) throw callback_failed{"the produce callback failed"};
            },
            qev::capi::interrupt_handler_of(on_interrupt, interrupt_context));
    });
}

// Returns 0 both for "no" and for a NULL path or any exception, so the caller cannot tell the two
// apart.
int qev_writes_in_place(const char* path) {
    if (path == nullptr) return 0;
    try {
        return qev::core::writes_in_place(path) ? 1 : 0;
    } catch (...) {
        // A forced unwind goes on unwinding. Every other exception becomes 0.
        if (!std::current_exception()) throw;
        return 0;
    }
}

} // extern "C"
