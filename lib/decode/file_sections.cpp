#include "decode/file_sections.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "format/layout.hpp"
#include "qev/qev.hpp"

namespace qev {

static_assert(std::endian::native == std::endian::little,
              "the file is little-endian and is read without byte swapping");

namespace {

constexpr std::size_t decode_block = 256 * 1024;

void read_exact(byte_source& src, void* dst, std::size_t n, const char* part) {
    const std::uint64_t begin = src.offset();
    const std::size_t got = src.read(dst, n);
    if (got < n) throw truncated_file(part, begin, begin + n, begin + got);
}

std::int32_t read_field(byte_source& src, const char* part) {
    std::int32_t value;
    read_exact(src, &value, sizeof value, part);
    return value;
}

// Reads n bytes into an array that grows with the bytes that arrive, so that a
// size field alone never makes us allocate much more than the file holds. The
// bytes belong to a part that ends at part_end, named if the file ends early;
// what names the array if memory runs out.
byte_buffer read_growing(byte_source& src, std::size_t n, const char* part, std::uint64_t part_end,
                         std::string_view what) {
    const std::uint64_t begin = src.offset();
    if (src.size() && *src.size() < begin + n) {
        throw truncated_file(part, begin, part_end, *src.size());
    }
    std::size_t capacity = src.size() ? n : std::min<std::size_t>(n, 1 << 20);
    byte_buffer bytes = allocate_bytes(capacity, what);
    std::size_t have = 0;
    for (;;) {
        have += src.read(bytes.get() + have, capacity - have);
        if (have < capacity) throw truncated_file(part, begin, part_end, begin + have);
        if (have == n) return bytes;
        capacity = std::min(n, 2 * capacity);
        byte_buffer bigger = allocate_bytes(capacity, what);
        std::memcpy(bigger.get(), bytes.get(), have);
        bytes = std::move(bigger);
    }
}

// Consumes n bytes without keeping them; part_begin and part_end name the
// part they belong to if the file ends among them.
void skip_exact(byte_source& src, std::uint64_t n, const char* part, std::uint64_t part_begin,
                std::uint64_t part_end) {
    while (n > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, decode_block));
        const std::size_t got = src.peek(want).size();
        if (got < want) throw truncated_file(part, part_begin, part_end, src.offset() + got);
        src.skip(got);
        n -= got;
    }
}

struct lut_scan {
    std::uint64_t bytes;  // of all differences, or of those before the first invalid code
    bool valid;
};

// The split table comes from the same pass over the LUT that measures the
// differences. At most this many segments, of at least 64 groups each: fine enough to
// balance threads on any image, coarse enough that the table stays small.
constexpr std::size_t max_segments = 4096;
constexpr std::size_t min_segment_groups = 64;

lut_scan scan_lut(const std::uint8_t* lut, std::uint64_t differences, lut_measurer measure,
                  pixel_section& section) {
    const std::size_t full = static_cast<std::size_t>(differences / 4);
    section.segment_groups = min_segment_groups;
    while (full / section.segment_groups > max_segments) section.segment_groups *= 2;
    section.segment_offsets.reserve(full / section.segment_groups + 2);

    bool valid = true;
    std::uint64_t bytes = 0;
    for (std::size_t g = 0; g < full;) {
        section.segment_offsets.push_back(bytes);
        const std::size_t n = std::min(section.segment_groups, full - g);
        const lut_measure measured = measure(lut + g, n);
        bytes += measured.bytes;
        if (measured.valid_groups < n) {
            bytes += format::code_bytes(lut[g + measured.valid_groups], 4, valid);
            return {bytes, valid};
        }
        g += n;
    }
    section.segment_offsets.push_back(bytes);
    if (differences % 4 != 0) bytes += format::code_bytes(lut[full], differences % 4, valid);
    return {bytes, valid};
}

} // namespace

header read_header(byte_source& src) {
    // The 8-byte prefix is not checked: any bytes are accepted there.
    std::uint8_t bytes[header_bytes];
    read_exact(src, bytes, sizeof bytes, "header");
    header hdr;
    static_assert(sizeof hdr == header_bytes - format::prefix_bytes);
    std::memcpy(&hdr, bytes + format::prefix_bytes, sizeof hdr);
    if (const std::string problem = format::dimension_problem(hdr); !problem.empty()) {
        throw invalid_file(problem);
    }
    return hdr;
}

// Passes over n bytes of the part [part_begin, part_end), without reading
// them where the source can skip.
void pass_over(byte_source& src, std::uint64_t n, const char* part, std::uint64_t part_begin,
               std::uint64_t part_end) {
    if (src.seekable() && src.size()) {
        if (*src.size() < src.offset() + n)
            throw truncated_file(part, part_begin, part_end, *src.size());
        src.skip_read_elsewhere(n);
    } else {
        skip_exact(src, n, part, part_begin, part_end);
    }
}

pixel_section read_lut(byte_source& src, const header& hdr, lut_measurer measure_groups,
                       std::size_t rows) {
    pixel_section section;
    section.width = static_cast<std::size_t>(hdr.width);
    section.height = rows;
    const std::uint64_t all_differences =
        format::difference_count(section.width, static_cast<std::size_t>(hdr.height));
    section.difference_count =
        static_cast<std::size_t>(format::difference_count(section.width, rows));

    const std::int32_t lut_size = read_field(src, "LUT size");
    if (lut_size < 0) {
        throw unallocatable_lut("LUT size " + std::to_string(lut_size) + " is negative");
    }
    const std::uint64_t lut_needed = format::lut_bytes_used(all_differences);
    if (static_cast<std::uint64_t>(lut_size) < lut_needed) {
        throw invalid_file("LUT of " + std::to_string(lut_size) + " bytes is too short: a " +
                           std::to_string(hdr.width) + " x " + std::to_string(hdr.height) +
                           " image needs " + std::to_string(lut_needed));
    }
    // Bytes past those that hold codes are read and ignored. A source that
    // can skip keeps only the codes of the rows asked for; a stream has to
    // read through the LUT anyway, and keeps all of it.
    const std::uint64_t lut_begin = src.offset();
    const std::uint64_t lut_end = lut_begin + static_cast<std::uint64_t>(lut_size);
    const std::uint64_t lut_kept =
        src.seekable() ? format::lut_bytes_used(section.difference_count) : lut_needed;
    section.lut = read_growing(src, static_cast<std::size_t>(lut_kept), "LUT", lut_end,
                               "the LUT of a " + std::to_string(hdr.width) + " x " +
                                   std::to_string(hdr.height) + " image");
    pass_over(src, static_cast<std::uint64_t>(lut_size) - lut_kept, "LUT", lut_begin, lut_end);
    read_field(src, "word after the LUT");

    const lut_scan scan =
        scan_lut(section.lut.get(), section.difference_count, measure_groups, section);
    section.difference_bytes = scan.bytes;

    // A reader going through the file in order meets a missing leading value,
    // or a difference cut short, before an invalid code that comes after it.
    const std::uint64_t leading_begin = src.offset();
    const std::uint64_t differences_begin = leading_begin + format::leading_bytes(section.width);
    section.differences_begin = differences_begin;
    const std::uint64_t needed_end = differences_begin + scan.bytes;
    const std::uint64_t file_end =
        src.size()
            ? *src.size()
            : leading_begin + src.peek(static_cast<std::size_t>(needed_end - leading_begin)).size();
    if (file_end < differences_begin) {
        throw truncated_file("leading values", leading_begin, differences_begin, file_end);
    }
    if (file_end < needed_end) {
        // The differences' part as the whole image's LUT gives it.
        std::uint64_t part_end = needed_end;
        if (section.difference_count < all_differences && scan.valid) {
            byte_buffer lut = allocate_bytes(static_cast<std::size_t>(lut_needed), "the LUT");
            const std::size_t kept = static_cast<std::size_t>(lut_kept);
            std::memcpy(lut.get(), section.lut.get(), kept);
            if (kept < lut_needed && src.read_at(lut_begin + kept, lut.get() + kept,
                                                 lut_needed - kept) < lut_needed - kept) {
                throw truncated_file("LUT", lut_begin, lut_end, file_end);
            }
            pixel_section whole;
            part_end = differences_begin +
                       scan_lut(lut.get(), all_differences, measure_groups, whole).bytes;
        }
        throw truncated_file("differences", differences_begin, part_end, file_end);
    }
    if (!scan.valid) throw invalid_lut_code();
    return section;
}

void limit_section(pixel_section& section, std::size_t rows, lut_measurer measure_groups) {
    if (rows == section.height) return;
    const std::uint64_t differences = format::difference_count(section.width, rows);
    section.height = rows;
    section.difference_count = static_cast<std::size_t>(differences);
    section.segment_offsets.clear();
    section.difference_bytes =
        scan_lut(section.lut.get(), differences, measure_groups, section).bytes;
}

std::span<const std::uint8_t> next_differences(byte_source& src, const pixel_section& section) {
    std::uint64_t end = section.differences_begin + section.difference_bytes;
    if (src.size()) end = std::min(end, *src.size());
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(decode_block, end - src.offset()));
    return {next_difference_bytes(src, section, want), want};
}

const std::uint8_t* next_difference_bytes(byte_source& src, const pixel_section& section,
                                          std::size_t want) {
    const std::span<const std::uint8_t> view = src.peek(want);
    if (view.size() < want) {
        // Only an input that shrinks while it is read gets here.
        throw truncated_file("differences", section.differences_begin,
                             section.differences_begin + section.difference_bytes,
                             src.offset() + view.size());
    }
    return view.data();
}

} // namespace qev
