// The boundary's half of errors: each exception of the core becomes a status
// and an error object holding its message and fields, which qev.hpp turns
// back into the same exception on its side.

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "capi/c_api.hpp"

namespace qev::capi {

namespace {

// Handed out when the error object itself cannot be had; never freed. Its
// message, std::bad_alloc's what(), is short enough to need no allocation.
qev_error no_memory_for_error{.status = QEV_ERROR_OUT_OF_MEMORY, .message = "std::bad_alloc"};

// Fills e from the exception being handled and returns its status.
qev_status describe(qev_error& e) {
    try {
        throw;
    } catch (const callback_failed& f) {
        e.status = QEV_ERROR_CALLBACK;
        e.message = f.what;
    } catch (const truncated_file& f) {
        e.status = QEV_ERROR_TRUNCATED_FILE;
        e.message = f.what();
        e.part_begin = f.part_begin;
        e.part_end = f.part_end;
        e.file_end = f.file_end;
    } catch (const invalid_lut_code& f) {
        e.status = QEV_ERROR_INVALID_LUT_CODE;
        e.message = f.what();
    } catch (const invalid_file& f) {
        e.status = QEV_ERROR_INVALID_FILE;
        e.message = f.what();
    } catch (const unallocatable_lut& f) {
        e.status = QEV_ERROR_UNALLOCATABLE_LUT;
        e.message = f.what();
    } catch (const io_error& f) {
        e.status = QEV_ERROR_IO;
        e.message = f.what();
        e.error_number = f.error_number;
    } catch (const pixel_overflow& f) {
        e.status = QEV_ERROR_PIXEL_OVERFLOW;
        e.message = f.what();
        e.pixel_index = f.index;
        e.pixel_row = f.row;
        e.pixel_column = f.column;
        e.pixel_value = f.value;
    } catch (const out_of_memory& f) {
        e.status = QEV_ERROR_OUT_OF_MEMORY;
        e.message = f.what();
        e.bytes = f.bytes;
    } catch (const std::bad_alloc& f) {
        e.status = QEV_ERROR_OUT_OF_MEMORY;
        e.message = f.what();
    } catch (const std::invalid_argument& f) {
        e.status = QEV_ERROR_INVALID_ARGUMENT;
        e.message = f.what();
    } catch (const std::length_error& f) {
        e.status = QEV_ERROR_LENGTH;
        e.message = f.what();
    } catch (const std::out_of_range& f) {
        e.status = QEV_ERROR_OUT_OF_RANGE;
        e.message = f.what();
    } catch (const std::logic_error& f) {
        e.status = QEV_ERROR_STATE;
        e.message = f.what();
    } catch (const std::exception& f) {
        e.status = QEV_ERROR_OTHER;
        e.message = f.what();
    } catch (...) {
        e.status = QEV_ERROR_OTHER;
        e.message = "an exception that is not a std::exception";
    }
    return e.status;
}

} // namespace

qev_status failure(qev_error** error, const char* path) noexcept {
    try {
        auto e = std::make_unique<qev_error>();
        if (path != nullptr) {
            e->path = path;
            e->has_path = true;
        }
        const qev_status status = describe(*e);
        if (error != nullptr) *error = e.release();
        return status;
    } catch (...) {
        // Only making the error object can fail here, and only for memory.
        if (error != nullptr) *error = &no_memory_for_error;
        return QEV_ERROR_OUT_OF_MEMORY;
    }
}

void require(bool present, const char* what) {
    if (!present) throw std::invalid_argument(std::string(what) + " is NULL");
}

} // namespace qev::capi

using qev::capi::no_memory_for_error;

extern "C" {

void qev_error_free(qev_error* error) {
    if (error != &no_memory_for_error) delete error;
}

qev_status qev_error_status(const qev_error* error) { return error->status; }
const char* qev_error_message(const qev_error* error) { return error->message.c_str(); }
const char* qev_error_path(const qev_error* error) {
    return error->has_path ? error->path.c_str() : nullptr;
}
int qev_error_errno(const qev_error* error) { return error->error_number; }
uint64_t qev_error_file_end(const qev_error* error) { return error->file_end; }
uint64_t qev_error_part_begin(const qev_error* error) { return error->part_begin; }
uint64_t qev_error_part_end(const qev_error* error) { return error->part_end; }
size_t qev_error_pixel_index(const qev_error* error) { return error->pixel_index; }
size_t qev_error_pixel_row(const qev_error* error) { return error->pixel_row; }
size_t qev_error_pixel_column(const qev_error* error) { return error->pixel_column; }
int32_t qev_error_pixel_value(const qev_error* error) { return error->pixel_value; }
size_t qev_error_bytes(const qev_error* error) { return error->bytes; }

} // extern "C"
