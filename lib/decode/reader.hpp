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
#include "qev/qev.hpp"

namespace qev::core {

// A descriptor the reader opened itself and so closes.
class owned_descriptor {
public:
    owned_descriptor(const char* path, const interrupt_handler& on_interrupt);
    ~owned_descriptor();
    owned_descriptor(const owned_descriptor&) = delete;
    owned_descriptor& operator=(const owned_descriptor&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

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

    std::optional<owned_descriptor> file_;  // declared first: the source reads from it
    byte_source source_;
    const kernel_passes& passes_;
    unsigned threads_;
    reader_in_flight in_flight_;
    stage reached_ = stage::start;
    qev::header hdr_{};
    pixel_section section_;
    // The rows decode() decodes: all of them unless select_rows() chose a band.
    std::optional<std::size_t> first_row_;
    std::size_t row_count_ = 0;
};

extern template void reader::decode(std::span<std::int32_t>);
extern template void reader::decode(std::span<std::uint16_t>);
extern template void reader::decode(std::span<std::int16_t>);
extern template void reader::decode(std::span<std::uint8_t>);

// The kernel kernel::best runs on this CPU.
const char* best_kernel_name();

} // namespace qev::core
