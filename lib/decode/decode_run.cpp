#include "decode/decode_run.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "decode/output_streaming.hpp"
#include "format/layout.hpp"
#include "qev/qev.hpp"

namespace qev {

namespace {

// A window of about this many bytes holds the row above and the chunk being
// decoded when the output is streamed: well inside the L2 cache.
constexpr std::size_t window_bytes = 256 * 1024;
constexpr std::size_t min_chunk = 4096;  // pixels, however wide the rows

// The first pixel that does not fit in T, as the caller sees it.
[[noreturn]] void throw_pixel_overflow(const pixel_section& section, std::size_t pixel,
                                       std::uint32_t value, const char* type) {
    throw pixel_overflow(pixel, pixel / section.width, pixel % section.width,
                         static_cast<std::int32_t>(value), type);
}

// Decodes the full groups [group, group_end) from src, whose next byte is the
// first of group `group`, into out (pixel `first_pixel` of the image), which
// has the row above before it. Throws pixel_overflow for the first pixel that
// does not fit in T.
template <pixel_type T>
void decode_group_range(byte_source& src, const pixel_section& section, std::size_t group,
                        std::size_t group_end, T* out, std::size_t first_pixel,
                        std::uint32_t& running, group_decoder<T> decode_groups) {
    const std::size_t first_group = group;
    while (group < group_end) {
        const std::span<const std::uint8_t> view = next_differences(src, section);
        const std::uint8_t* begin = view.data();
        const std::uint8_t* cursor = begin;
        T* at = out + 4 * (group - first_group);
        const group_progress progress =
            decode_groups(section.lut.get() + group, group_end - group, cursor, begin + view.size(),
                          at, section.width, running);
        group += progress.groups;
        at += 4 * progress.groups;
        if (progress.misfit) {
            // The kernel stopped at most three groups before the misfit.
            for (;; ++group, at += 4) {
                std::uint32_t value = 0;
                const std::size_t k =
                    decode_codes(section.lut[group], 4, cursor, at, section.width, running, value);
                if (k < 4) {
                    throw_pixel_overflow(section,
                                         first_pixel + static_cast<std::size_t>(at - out) + k,
                                         value, pixel_type_name<T>);
                }
            }
        }
        if (cursor == begin) {
            // The scan of the LUT gave the exact length, so whole groups always fit.
            throw std::logic_error("difference bytes do not match the LUT");
        }
        src.skip(static_cast<std::size_t>(cursor - begin));
    }
}

// Decodes the differences of the last LUT byte when their count is not a
// multiple of four; out is the first of their pixels.
template <pixel_type T>
void decode_last_codes(byte_source& src, const pixel_section& section, T* out,
                       std::uint32_t& running) {
    const std::size_t count = section.difference_count % 4;
    const unsigned codes = section.lut[section.full_groups()];
    bool valid = true;
    const std::size_t want = static_cast<std::size_t>(format::code_bytes(codes, count, valid));
    const std::uint8_t* cursor = next_difference_bytes(src, section, want);
    std::uint32_t value = 0;
    const std::size_t done = decode_codes(codes, count, cursor, out, section.width, running, value);
    if (done < count) {
        throw_pixel_overflow(section, section.pixel_of_group(section.full_groups()) + done, value,
                             pixel_type_name<T>);
    }
    src.skip(want);
}

} // namespace

template <pixel_type T>
std::uint32_t read_leading_values(byte_source& src, const pixel_section& section, T* pixels) {
    // A single row still stores the first pixel of a second row; it has no
    // place in the image and is dropped.
    const std::size_t kept = section.height >= 2 ? section.width + 1 : section.width;
    const std::uint64_t begin = src.offset();
    const std::uint64_t end = begin + format::leading_bytes(section.width);
    const auto read_values = [&](void* dst, std::size_t count) {
        const std::size_t got = src.read(dst, 4 * count);
        if (got < 4 * count) throw truncated_file("leading values", begin, end, src.offset());
    };
    if constexpr (std::is_same_v<T, std::int32_t>) {
        read_values(pixels, kept);
    } else {
        // Through a small buffer, checking each value on the way.
        constexpr std::size_t chunk = 4096;
        std::uint32_t values[chunk];
        for (std::size_t k = 0; k < kept; k += chunk) {
            const std::size_t n = std::min(chunk, kept - k);
            read_values(values, n);
            for (std::size_t j = 0; j < n; ++j) {
                if (!pixel_fits<T>(values[j])) {
                    throw_pixel_overflow(section, k + j, values[j], pixel_type_name<T>);
                }
                pixels[k + j] = static_cast<T>(values[j]);
            }
        }
    }
    if (section.height < 2) {
        std::int32_t dropped;
        read_values(&dropped, 1);
        return 0;
    }
    return widen(pixels[section.width]) - widen(pixels[0]);
}

template <pixel_type T>
void decode_run(byte_source& src, const run_decoder<T>& decoder, const pixel_run<T>& run,
                std::uint32_t& running) {
    const pixel_section& section = decoder.section;
    const group_decoder<T> decode_groups = decoder.decode_groups;
    std::vector<T>& scratch = decoder.scratch;
    const std::size_t width = section.width;
    const std::size_t last_codes = run.with_last_codes ? section.difference_count % 4 : 0;
    const T* const above = run.above;
    std::size_t group = run.group;
    const std::size_t group_end = run.group_end;
    T* out = run.out;
    std::size_t first_pixel = run.first_pixel;
    if (decoder.stream) {
        // Chunks of the run are decoded in scratch, a window laid out as the
        // row above followed by the chunk, and streamed out.
        const std::size_t chunk_groups =
            (std::max(window_bytes / sizeof(T), width + min_chunk) - width) / 4;
        scratch.resize(width + 4 * chunk_groups + 4);
        std::copy_n(above, width, scratch.data());
        T* const row = scratch.data() + width;
        for (std::size_t done = 0;;) {
            const std::size_t n = std::min(chunk_groups, group_end - group);
            decode_group_range(src, section, group, group + n, row, first_pixel + done, running,
                               decode_groups);
            group += n;
            std::size_t count = 4 * n;
            if (group == group_end && last_codes > 0) {
                decode_last_codes(src, section, row + count, running);
                count += last_codes;
            }
            stream_out(out + done, row, count);
            done += count;
            if (group == group_end) break;
            // The last row decoded is the row above the next chunk.
            std::memmove(scratch.data(), scratch.data() + count, width * sizeof(T));
        }
        finish_streaming();
        return;
    }
    bool last_codes_done = false;
    if (above != out - width) {
        // The run's first row reads its row above from `above`: it is decoded
        // in scratch, laid out as that row followed by the first row, and
        // copied out; the rest of the run then finds its row above in out.
        const std::size_t n = std::min((width + 3) / 4, group_end - group);
        last_codes_done = group + n == group_end;
        const std::size_t count = 4 * n + (last_codes_done ? last_codes : 0);
        scratch.resize(width + 4 * n + 4);
        std::copy_n(above, width, scratch.data());
        T* row = scratch.data() + width;
        decode_group_range(src, section, group, group + n, row, first_pixel, running,
                           decode_groups);
        if (last_codes_done && last_codes > 0)
            decode_last_codes(src, section, row + 4 * n, running);
        std::copy_n(row, count, out);
        group += n;
        out += count;
        first_pixel += count;
    }
    decode_group_range(src, section, group, group_end, out, first_pixel, running, decode_groups);
    if (last_codes > 0 && !last_codes_done) {
        decode_last_codes(src, section, out + 4 * (group_end - group), running);
    }
}

template <pixel_type T>
void decode_differences(byte_source& src, const pixel_section& section, T* pixels,
                        std::uint32_t running, group_decoder<T> decode_groups) {
    const std::size_t first = section.pixel_of_group(0);
    std::vector<T> scratch;
    const run_decoder<T> decoder{section, decode_groups, scratch, false};
    decode_run(src, decoder,
               {.group = 0,
                .group_end = section.full_groups(),
                .with_last_codes = section.difference_count % 4 != 0,
                .above = pixels + 1,
                .out = pixels + first,
                .first_pixel = first},
               running);
}

#define QEV_INSTANTIATE(name, T)                                                            \
    template std::uint32_t read_leading_values(byte_source&, const pixel_section&, T*);     \
    template void decode_run(byte_source&, const run_decoder<T>&, const pixel_run<T>&,      \
                             std::uint32_t&);                                               \
    template void decode_differences(byte_source&, const pixel_section&, T*, std::uint32_t, \
                                     group_decoder<T>);
QEV_DECODED_PIXEL_TYPES(QEV_INSTANTIATE)
#undef QEV_INSTANTIATE

} // namespace qev
