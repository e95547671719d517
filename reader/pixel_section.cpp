#include "pixel_section.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "qev/qev.hpp"

namespace qev {

static_assert(std::endian::native == std::endian::little,
              "the file is little-endian and is read without byte swapping");

namespace {

constexpr std::uint64_t prefix_size = 8;
constexpr std::uint64_t header_end = 32;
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

std::uint64_t difference_count(std::uint64_t width, std::uint64_t height) {
    return width * height - width - 1;  // the caller ensures height >= 2
}

std::uint64_t lut_bytes_used(std::uint64_t differences) { return (differences + 3) / 4; }

std::uint64_t leading_bytes(std::uint64_t width) { return 4 * (width + 1); }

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

std::uint64_t bytes_of_codes(unsigned codes, unsigned count, bool& valid) {
    std::uint64_t bytes = 0;
    for (unsigned k = 0; k < count; ++k, codes >>= 2) {
        if ((codes & 3) == 3) {
            valid = false;
            return bytes;
        }
        bytes += code_width[codes & 3];
    }
    return bytes;
}

lut_scan scan_lut(const std::uint8_t* lut, std::uint64_t differences, lut_measurer measure) {
    const std::size_t full = static_cast<std::size_t>(differences / 4);
    const lut_measure measured = measure(lut, full);
    bool valid = true;
    std::uint64_t bytes = measured.bytes;
    if (measured.valid_groups < full) {
        bytes += bytes_of_codes(lut[measured.valid_groups], 4, valid);
    } else if (differences % 4 != 0) {
        bytes += bytes_of_codes(lut[full], differences % 4, valid);
    }
    return {bytes, valid};
}

} // namespace

header read_header(byte_source& src) {
    // The 8-byte prefix is not checked: any bytes are accepted there.
    std::uint8_t bytes[header_end];
    read_exact(src, bytes, sizeof bytes, "header");
    header hdr;
    static_assert(sizeof hdr == header_end - prefix_size);
    std::memcpy(&hdr, bytes + prefix_size, sizeof hdr);

    const auto size_text = [&] {
        return "image size " + std::to_string(hdr.width) + " x " + std::to_string(hdr.height);
    };
    if (hdr.width <= 0 || hdr.height <= 0) throw invalid_file(size_text() + " is not positive");
    const std::uint64_t width = static_cast<std::uint64_t>(hdr.width);
    const std::uint64_t height = static_cast<std::uint64_t>(hdr.height);
    if (width * height > std::numeric_limits<std::int32_t>::max()) {
        throw invalid_file(size_text() + " exceeds 2147483647 pixels");
    }

    return hdr;
}

pixel_section read_lut(byte_source& src, const header& hdr, lut_measurer measure_groups) {
    pixel_section section;
    section.width = static_cast<std::size_t>(hdr.width);
    section.height = static_cast<std::size_t>(hdr.height);
    section.difference_count =
        section.height >= 2 ? difference_count(section.width, section.height) : 0;

    const std::int32_t lut_size = read_field(src, "LUT size");
    if (lut_size < 0) {
        throw unallocatable_lut("LUT size " + std::to_string(lut_size) + " is negative");
    }
    const std::uint64_t lut_needed = lut_bytes_used(section.difference_count);
    if (static_cast<std::uint64_t>(lut_size) < lut_needed) {
        throw invalid_file("LUT of " + std::to_string(lut_size) + " bytes is too short: a " +
                           std::to_string(hdr.width) + " x " + std::to_string(hdr.height) +
                           " image needs " + std::to_string(lut_needed));
    }
    // Bytes past those that hold codes are read and ignored.
    const std::uint64_t lut_begin = src.offset();
    const std::uint64_t lut_end = lut_begin + static_cast<std::uint64_t>(lut_size);
    section.lut = read_growing(src, static_cast<std::size_t>(lut_needed), "LUT", lut_end,
                               "the LUT of a " + std::to_string(hdr.width) + " x " +
                                   std::to_string(hdr.height) + " image");
    skip_exact(src, static_cast<std::uint64_t>(lut_size) - lut_needed, "LUT", lut_begin, lut_end);
    read_field(src, "word after the LUT");

    const lut_scan scan = scan_lut(section.lut.get(), section.difference_count, measure_groups);
    section.difference_bytes = scan.bytes;

    // A reader going through the file in order meets a missing leading value,
    // or a difference cut short, before an invalid code that comes after it.
    const std::uint64_t leading_begin = src.offset();
    const std::uint64_t differences_begin = leading_begin + leading_bytes(section.width);
    const std::uint64_t needed_end = differences_begin + scan.bytes;
    const std::uint64_t file_end =
        src.size() ? *src.size()
                   : leading_begin + src.peek(static_cast<std::size_t>(needed_end - leading_begin)).size();
    if (file_end < differences_begin) {
        throw truncated_file("leading values", leading_begin, differences_begin, file_end);
    }
    if (file_end < needed_end) {
        throw truncated_file("differences", differences_begin, needed_end, file_end);
    }
    if (!scan.valid) throw invalid_lut_code();
    return section;
}

void decode_pixel_section(byte_source& src, const pixel_section& section, std::int32_t* pixels,
                          group_decoder decode_groups) {
    const std::size_t width = section.width;
    if (section.height >= 2) {
        read_exact(src, pixels, leading_bytes(width), "leading values");
    } else {
        // A single row still stores the first pixel of a second row; it has
        // no place in the image and is dropped.
        read_exact(src, pixels, 4 * width, "leading values");
        read_field(src, "leading values");
    }

    const std::size_t full_groups = section.difference_count / 4;
    const std::size_t last_codes = section.difference_count % 4;
    const std::uint64_t differences_begin = src.offset();
    std::uint64_t remaining = section.difference_bytes;
    const auto next_bytes = [&](std::size_t want) {
        const std::span<const std::uint8_t> view = src.peek(want);
        if (view.size() < want) {
            // Only an input that shrinks while it is read gets here.
            throw truncated_file("differences", differences_begin,
                                 differences_begin + section.difference_bytes,
                                 src.offset() + view.size());
        }
        return view.data();
    };

    std::size_t group = 0;
    while (group < full_groups) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(decode_block, remaining));
        const std::uint8_t* begin = next_bytes(want);
        const std::uint8_t* cursor = begin;
        group = decode_groups(section.lut.get(), group, full_groups, cursor, begin + want, pixels,
                              width);
        if (cursor == begin) {
            // The scan of the LUT gave the exact length, so whole groups always fit.
            throw std::logic_error("difference bytes do not match the LUT");
        }
        src.skip(static_cast<std::size_t>(cursor - begin));
        remaining -= static_cast<std::uint64_t>(cursor - begin);
    }
    if (last_codes > 0) {
        const std::size_t want = static_cast<std::size_t>(remaining);
        const std::uint8_t* cursor = next_bytes(want);
        decode_pixels_of_codes(section.lut[full_groups], last_codes, cursor,
                               reinterpret_cast<std::uint32_t*>(pixels), width + 1 + 4 * full_groups,
                               width);
        src.skip(want);
    }
}

} // namespace qev
