#include "decode/pixel_section.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

std::uint64_t bytes_of_codes(unsigned codes, std::size_t count, bool& valid) {
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < count; ++k, codes >>= 2) {
        if ((codes & 3) == format::invalid_code) {
            valid = false;
            return bytes;
        }
        bytes += code_width[codes & 3];
    }
    return bytes;
}

// At most this many segments, of at least 64 groups each: fine enough to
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
            bytes += bytes_of_codes(lut[g + measured.valid_groups], 4, valid);
            return {bytes, valid};
        }
        g += n;
    }
    section.segment_offsets.push_back(bytes);
    if (differences % 4 != 0) bytes += bytes_of_codes(lut[full], differences % 4, valid);
    return {bytes, valid};
}

// A window of about this many bytes holds the row above and the chunk being
// decoded when the output is streamed: well inside the L2 cache.
constexpr std::size_t window_bytes = 256 * 1024;
constexpr std::size_t min_chunk = 4096;  // pixels, however wide the rows
constexpr std::size_t stream_threshold = 4 << 20;

// Streaming stores write memory without first reading each line into the
// cache, which halves the memory traffic of filling memory that is not
// cached; finish_streaming() orders them before whatever follows.
template <pixel_type T>
void stream_out(T* dst, const T* src, std::size_t n) {
#if defined(__x86_64__)
    auto* d = reinterpret_cast<std::uint8_t*>(dst);
    const auto* s = reinterpret_cast<const std::uint8_t*>(src);
    std::size_t bytes = n * sizeof(T);
    const std::size_t head = std::min(bytes, (16 - reinterpret_cast<std::uintptr_t>(d) % 16) % 16);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    bytes -= head;
    for (; bytes >= 64; bytes -= 64, d += 64, s += 64) {
        for (int k = 0; k < 4; ++k) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(d) + k,
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s) + k));
        }
    }
    std::memcpy(d, s, bytes);
#else
    std::memcpy(dst, src, n * sizeof(T));
#endif
}

void finish_streaming() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

const std::uint8_t* next_bytes(byte_source& src, const pixel_section& section, std::size_t want) {
    const std::span<const std::uint8_t> view = src.peek(want);
    if (view.size() < want) {
        // Only an input that shrinks while it is read gets here.
        throw truncated_file("differences", section.differences_begin,
                             section.differences_begin + section.difference_bytes,
                             src.offset() + view.size());
    }
    return view.data();
}

} // namespace

header read_header(byte_source& src) {
    // The 8-byte prefix is not checked: any bytes are accepted there.
    std::uint8_t bytes[format::header_end];
    read_exact(src, bytes, sizeof bytes, "header");
    header hdr;
    static_assert(sizeof hdr == format::header_end - format::prefix_bytes);
    std::memcpy(&hdr, bytes + format::prefix_bytes, sizeof hdr);
    if (const std::string problem = format::dimension_problem(hdr); !problem.empty()) {
        throw invalid_file(problem);
    }
    return hdr;
}

pixel_section read_lut(byte_source& src, const header& hdr, lut_measurer measure_groups) {
    pixel_section section;
    section.width = static_cast<std::size_t>(hdr.width);
    section.height = static_cast<std::size_t>(hdr.height);
    section.difference_count =
        static_cast<std::size_t>(format::difference_count(section.width, section.height));

    const std::int32_t lut_size = read_field(src, "LUT size");
    if (lut_size < 0) {
        throw unallocatable_lut("LUT size " + std::to_string(lut_size) + " is negative");
    }
    const std::uint64_t lut_needed = format::lut_bytes_used(section.difference_count);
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

    const lut_scan scan = scan_lut(section.lut.get(), section.difference_count, measure_groups, section);
    section.difference_bytes = scan.bytes;

    // A reader going through the file in order meets a missing leading value,
    // or a difference cut short, before an invalid code that comes after it.
    const std::uint64_t leading_begin = src.offset();
    const std::uint64_t differences_begin = leading_begin + format::leading_bytes(section.width);
    section.differences_begin = differences_begin;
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

std::span<const std::uint8_t> next_differences(byte_source& src, const pixel_section& section) {
    std::uint64_t end = section.differences_begin + section.difference_bytes;
    if (src.size()) end = std::min(end, *src.size());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(decode_block, end - src.offset()));
    return {next_bytes(src, section, want), want};
}

void throw_pixel_overflow(const pixel_section& section, std::size_t pixel, std::uint32_t value,
                          const char* type) {
    throw pixel_overflow(pixel, pixel / section.width, pixel % section.width,
                         static_cast<std::int32_t>(value), type);
}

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

// Decodes the full groups [group, group_end) from src, whose next byte is the
// first of group `group`, into out (pixel `first_pixel` of the image), which
// has the row above before it. Throws pixel_overflow for the first pixel that
// does not fit in T.
template <pixel_type T>
static void decode_group_range(byte_source& src, const pixel_section& section, std::size_t group,
                               std::size_t group_end, T* out, std::size_t first_pixel,
                               std::uint32_t& running, group_decoder<T> decode_groups) {
    const std::size_t first_group = group;
    while (group < group_end) {
        const std::span<const std::uint8_t> view = next_differences(src, section);
        const std::uint8_t* begin = view.data();
        const std::uint8_t* cursor = begin;
        T* at = out + 4 * (group - first_group);
        const group_progress progress = decode_groups(section.lut.get() + group, group_end - group,
                                                      cursor, begin + view.size(), at,
                                                      section.width, running);
        group += progress.groups;
        at += 4 * progress.groups;
        if (progress.misfit) {
            // The kernel stopped at most three groups before the misfit.
            for (;; ++group, at += 4) {
                std::uint32_t value = 0;
                const std::size_t k =
                    decode_codes(section.lut[group], 4, cursor, at, section.width, running, value);
                if (k < 4) {
                    throw_pixel_overflow(section, first_pixel + static_cast<std::size_t>(at - out) + k,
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
static void decode_last_codes(byte_source& src, const pixel_section& section, T* out,
                              std::uint32_t& running) {
    const std::size_t count = section.difference_count % 4;
    const unsigned codes = section.lut[section.full_groups()];
    bool valid = true;
    const std::size_t want = static_cast<std::size_t>(bytes_of_codes(codes, count, valid));
    const std::uint8_t* cursor = next_bytes(src, section, want);
    std::uint32_t value = 0;
    const std::size_t done = decode_codes(codes, count, cursor, out, section.width, running, value);
    if (done < count) {
        throw_pixel_overflow(section, section.pixel_of_group(section.full_groups()) + done, value,
                             pixel_type_name<T>);
    }
    src.skip(want);
}

template <pixel_type T>
void decode_run(byte_source& src, const pixel_section& section, std::size_t group,
                std::size_t group_end, bool with_last_codes, const T* above, T* out,
                std::size_t first_pixel, std::uint32_t& running, group_decoder<T> decode_groups,
                std::vector<T>& scratch, bool stream) {
    const std::size_t width = section.width;
    const std::size_t last_codes = with_last_codes ? section.difference_count % 4 : 0;
    if (stream) {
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
        decode_group_range(src, section, group, group + n, row, first_pixel, running, decode_groups);
        if (last_codes_done && last_codes > 0) decode_last_codes(src, section, row + 4 * n, running);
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

bool worth_streaming(const void* pixels, std::size_t bytes) {
#if defined(__x86_64__)
    if (bytes < stream_threshold) return false;
    // Memory just mapped is zeroed by the kernel as it is first written, and
    // the zeroed lines wait in the cache, where ordinary stores are cheapest;
    // memory in use already (an array read into again) is where streaming
    // pays. Its first, middle and last pages tell which.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(pixels);
    for (const std::uintptr_t at : {begin, begin + bytes / 2, begin + bytes - 1}) {
        unsigned char resident = 0;
        if (::mincore(reinterpret_cast<void*>(at / page * page), 1, &resident) != 0 || !(resident & 1)) {
            return false;
        }
    }
    return true;
#else
    (void)pixels;
    (void)bytes;
    return false;
#endif
}

template <pixel_type T>
void decode_differences(byte_source& src, const pixel_section& section, T* pixels,
                        std::uint32_t running, group_decoder<T> decode_groups) {
    const std::size_t first = section.pixel_of_group(0);
    std::vector<T> scratch;
    decode_run(src, section, 0, section.full_groups(), section.difference_count % 4 != 0,
               pixels + 1, pixels + first, first, running, decode_groups, scratch, false);
}

#define QEV_INSTANTIATE(T)                                                                         \
    template std::uint32_t read_leading_values<T>(byte_source&, const pixel_section&, T*);        \
    template void decode_run<T>(byte_source&, const pixel_section&, std::size_t, std::size_t,     \
                                bool, const T*, T*, std::size_t, std::uint32_t&,                  \
                                group_decoder<T>, std::vector<T>&, bool);                          \
    template void decode_differences<T>(byte_source&, const pixel_section&, T*, std::uint32_t,    \
                                        group_decoder<T>);
QEV_INSTANTIATE(std::int32_t)
QEV_INSTANTIATE(std::uint16_t)
QEV_INSTANTIATE(std::int16_t)
QEV_INSTANTIATE(std::uint8_t)
#undef QEV_INSTANTIATE

} // namespace qev
