// The reader behind qev_reader: one image's input, read in the three steps
// that qev::reader documents (header, pixel count, decode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "decode/file_sections.hpp"
#include "decode/group_decoders.hpp"
#include "decode/parallel_decode.hpp"
#include "io/byte_source.hpp"
#include "platform/files.hpp"
#include "qev/qev.hpp"
#include "threads/budget.hpp"

namespace qev::core {

class reader {
public:
    reader(const char* path, const read_options& options);
    reader(int fd, const read_options& options);
    reader(std::span<const std::byte> bytes, const read_options& options);
    reader(read_function read, const read_options& options);
    reader(read_at_function read_at, std::uint64_t size, const read_options& options);
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    const qev::header& header();
    std::size_t pixel_count();
    std::size_t select_rows(std::size_t first, std::size_t count);
    qev::difference_widths difference_widths();
    template <pixel_type T>
    void decode(std::span<T> pixels);
    std::uint64_t offset() const { return source_.offset(); }

private:
    enum class stage { start, header_read, lut_read, decoded, failed };

    template <typename Step>
    void advance(stage to, Step step);

    platform::descriptor file_;  // declared first: the source reads from it; opened by path
    byte_source source_;
    const kernel_passes& passes_;
    unsigned threads_;
    image_in_flight in_flight_;
    stage reached_ = stage::start;
    qev::header hdr_{};
    pixel_section section_;
    // The rows decode() decodes: all of them unless select_rows() chose a band.
    std::optional<std::size_t> first_row_;
    std::size_t row_count_ = 0;
};

#define QEV_DECODE_INSTANCE(name, T) extern template void reader::decode(std::span<T>);
QEV_DECODED_PIXEL_TYPES(QEV_DECODE_INSTANCE)
#undef QEV_DECODE_INSTANCE

// The kernel kernel::best runs on this CPU.
const char* best_kernel_name();

} // namespace qev::core
