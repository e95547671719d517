// What the C interface's functions share: turning the core's exceptions into
// statuses and error objects at the boundary, and the caller's C options and
// callbacks into the core's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "qev/qev.h"
#include "qev/qev.hpp"

struct qev_error {
    qev_status status = QEV_ERROR_OTHER;
    std::string message;
    std::string path;
    bool has_path = false;
    int error_number = 0;
    std::uint64_t file_end = 0;
    std::uint64_t part_begin = 0;
    std::uint64_t part_end = 0;
    std::size_t pixel_index = 0;
    std::size_t pixel_row = 0;
    std::size_t pixel_column = 0;
    std::int32_t pixel_value = 0;
    std::size_t bytes = 0;
};

namespace qev::capi {

// Thrown through the core when a callback of the caller's returns failure:
// the call ends with QEV_ERROR_CALLBACK.
struct callback_failed {
    const char* what;
};

// Call from a catch (...) handler, with a C++ exception (not a forced unwind)
// being handled: its status, with an error object for it in *error unless
// error is NULL. path is the file name the call was given, or NULL.
qev_status failure(qev_error** error, const char* path) noexcept;

// Runs call, which is the whole of a C function's work: QEV_OK, or the
// status of what it threw. A forced unwind (a thread that pthread_exit or a
// cancellation ends) and foreign exceptions, which have no std::exception_ptr,
// go on unwinding through the caller's frames, as through any C function
// built with unwind tables.
template <typename Call>
qev_status guarded(qev_error** error, const char* path, Call&& call) {
    if (error != nullptr) *error = nullptr;
    try {
        call();
        return QEV_OK;
    } catch (...) {
        if (!std::current_exception()) throw;
        return failure(error, path);
    }
}

// The caller's options as the core takes them; NULL means the defaults.
// Refuses (std::invalid_argument) a size that no release has had, fields
// unknown to this library that are not zero, and values out of range.
read_options read_options_of(const qev_read_options* options);
write_options write_options_of(const qev_write_options* options);

// A handler that calls on_interrupt and abandons the call when it returns
// nonzero; empty for NULL.
interrupt_handler interrupt_handler_of(qev_interrupt_fn on_interrupt, void* context);

// Refuses a NULL pointer the call cannot do without: what names it.
void require(bool present, const char* what);

} // namespace qev::capi
