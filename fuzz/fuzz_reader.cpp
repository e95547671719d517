// libFuzzer target for the decoding core, with no Python in between.
//
// Every input is decoded five ways: by a plain sequential reading of the
// layout written here, sharing no code with the library; through the public
// reader from memory with the best kernel (AVX2 where the CPU has it) and with
// the scalar one; from an in-memory regular file (the descriptor path taken
// for files on disk); and from a pipe (the streaming path, where the size is
// only known at the end).
// All must agree: the same header and pixels, or a refusal with the same
// error, since problems are reported in the order a reader meets them.
//
// Two more decodes, from memory and from the regular file, run on a number
// of threads and into an output type that the input's first two bytes pick
// (the prefix, which readers skip): int32, uint16, int16 or uint8 on one to
// four threads. They too must give the plain reading's pixels, or refuse the
// first pixel that does not fit the type with pixel_overflow.
//
// A band of rows, which the input's third and fourth bytes pick, is read
// from memory and from the regular file too: it must give those rows of the
// plain reading of the image cut after the band, or its refusal, and stop
// right after the band's last difference.
//
// A refusal is one of the core's own exceptions. Anything else escaping (a
// std::logic_error from a broken invariant, std::bad_alloc from a size field
// taken at its word) is not caught and so crashes the fuzzer, as do sanitizer
// reports and the aborts below.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qev/qev.hpp"

namespace {

enum class outcome {
    decoded,
    truncated,
    invalid,
    invalid_lut_code,
    unallocatable_lut,
    pixel_overflow
};

const char* outcome_name(outcome o) {
    switch (o) {
    case outcome::decoded: return "decoded";
    case outcome::truncated: return "truncated_file";
    case outcome::invalid: return "invalid_file";
    case outcome::invalid_lut_code: return "invalid_lut_code";
    case outcome::unallocatable_lut: return "unallocatable_lut";
    case outcome::pixel_overflow: return "pixel_overflow";
    }
    return "?";
}

struct result {
    outcome how = outcome::decoded;
    qev::header hdr{};
    std::vector<std::int32_t> pixels;
    std::uint64_t end = 0;  // where the last difference ends
    std::size_t misfit_index = 0;  // of a pixel_overflow
    std::int32_t misfit_value = 0;
};

// How the input's own bytes ask for it to be decoded besides.
enum class pixel_kind { int32, uint16, int16, uint8 };
struct decoding {
    unsigned threads = 1;
    pixel_kind kind = pixel_kind::int32;
};

decoding chosen_by(const std::uint8_t* data, std::size_t size) {
    decoding how;
    if (size > 0) how.threads = 1 + data[0] % 4u;
    if (size > 1) how.kind = static_cast<pixel_kind>(data[1] % 4u);
    return how;
}

const char* kind_name(pixel_kind kind) {
    switch (kind) {
    case pixel_kind::int32: return "int32";
    case pixel_kind::uint16: return "uint16";
    case pixel_kind::int16: return "int16";
    case pixel_kind::uint8: return "uint8";
    }
    return "?";
}

bool fits(pixel_kind kind, std::int32_t value) {
    switch (kind) {
    case pixel_kind::int32: return true;
    case pixel_kind::uint16: return value >= 0 && value <= 65535;
    case pixel_kind::int16: return value >= -32768 && value <= 32767;
    case pixel_kind::uint8: return value >= 0 && value <= 255;
    }
    return false;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_reader: %s\n", what);
    std::abort();
}

// Rows [first, first + count) of an image, or all of them.
struct rows {
    std::size_t first = 0;
    std::size_t count = 0;
    bool all = true;
};

// Decodes one input into T, the whole image or a band of it. Pixels start out
// as `fill` everywhere, so that an element the decoder forgets to write
// differs between two runs with different fills.
template <typename T>
result decode_into(qev::reader& image, std::size_t input_size, std::uint32_t fill, rows band = {}) {
    result r;
    try {
        r.hdr = image.header();
        const std::size_t pixel_count =
            band.all ? image.pixel_count() : image.select_rows(band.first, band.count);
        // Once the header and LUT are accepted, the input holds at least one
        // byte per pixel, so a forged size field cannot make us allocate more
        // than a small multiple of the input.
        if (pixel_count > input_size) fail("pixel count exceeds the input size");
        std::vector<T> pixels(pixel_count, static_cast<T>(fill));
        image.decode(std::span<T>(pixels));
        r.pixels.assign(pixels.begin(), pixels.end());
        r.end = image.offset();
        if (r.end > input_size) fail("decoding went past the end of the input");
    } catch (const qev::pixel_overflow& e) {
        r.how = outcome::pixel_overflow;
        r.misfit_index = e.index;
        r.misfit_value = e.value;
        if (e.row * static_cast<std::size_t>(r.hdr.width) + e.column != e.index) {
            fail("a pixel_overflow's row and column do not match its index");
        }
    } catch (const qev::truncated_file&) {
        r.how = outcome::truncated;
    } catch (const qev::invalid_lut_code&) {
        r.how = outcome::invalid_lut_code;
    } catch (const qev::invalid_file&) {
        r.how = outcome::invalid;
    } catch (const qev::unallocatable_lut&) {
        r.how = outcome::unallocatable_lut;
    }
    if (r.how != outcome::decoded) r.pixels.clear();
    return r;
}

result decode(qev::reader& image, std::size_t input_size, std::uint32_t fill) {
    return decode_into<std::int32_t>(image, input_size, fill);
}

result decode_as(pixel_kind kind, qev::reader& image, std::size_t input_size, std::uint32_t fill,
                 rows band = {}) {
    switch (kind) {
    case pixel_kind::int32: return decode_into<std::int32_t>(image, input_size, fill, band);
    case pixel_kind::uint16: return decode_into<std::uint16_t>(image, input_size, fill, band);
    case pixel_kind::int16: return decode_into<std::int16_t>(image, input_size, fill, band);
    case pixel_kind::uint8: return decode_into<std::uint8_t>(image, input_size, fill, band);
    }
    fail("no such pixel type");
}

// The layout read field by field, front to back, as plainly as possible; with
// a band, as if the image ended with it, keeping its rows alone.
result decode_plainly(const std::uint8_t* data, std::size_t size, rows band = {}) {
    result r;
    std::size_t at = 0;
    const auto left = [&] { return static_cast<std::uint64_t>(size - at); };
    const auto int32 = [&] {
        std::int32_t v;
        std::memcpy(&v, data + at, 4);
        at += 4;
        return v;
    };
    const auto refuse = [&](outcome how) {
        r.how = how;
        r.pixels.clear();
        return r;
    };

    if (left() < 32) return refuse(outcome::truncated);
    at = 8;  // the prefix may hold anything
    r.hdr = {int32(), int32(), int32(), int32(), int32(), int32()};
    const std::int64_t width = r.hdr.width, height = r.hdr.height;
    if (width <= 0 || height <= 0 || width * height > INT32_MAX) return refuse(outcome::invalid);

    // One difference per pixel after the first row and one more pixel.
    const std::uint64_t all_differences =
        height >= 2 ? static_cast<std::uint64_t>(width * height - width - 1) : 0;
    const std::uint64_t lut_needed = (all_differences + 3) / 4;
    const std::int64_t reach =
        band.all ? height : static_cast<std::int64_t>(band.first + band.count);
    const std::uint64_t differences =
        reach >= 2 ? static_cast<std::uint64_t>(width * reach - width - 1) : 0;
    if (left() < 4) return refuse(outcome::truncated);
    const std::int32_t lut_size = int32();
    if (lut_size < 0) return refuse(outcome::unallocatable_lut);
    if (static_cast<std::uint64_t>(lut_size) < lut_needed) return refuse(outcome::invalid);
    if (left() < static_cast<std::uint64_t>(lut_size)) return refuse(outcome::truncated);
    const std::uint8_t* lut = data + at;
    at += static_cast<std::size_t>(lut_size);
    if (left() < 4) return refuse(outcome::truncated);
    at += 4;  // the word after the LUT is not used

    // Sums wrap at 32 bits, so they are done unsigned. The pixels grow as
    // they are read, so the header alone cannot make this allocate much.
    std::vector<std::uint32_t> p;
    for (std::int64_t k = 0; k <= width; ++k) {
        if (left() < 4) return refuse(outcome::truncated);
        p.push_back(static_cast<std::uint32_t>(int32()));
    }
    for (std::uint64_t j = 0; j < differences; ++j) {
        const unsigned code = (lut[j / 4] >> (2 * (j % 4))) & 3;  // lowest bits first
        std::int32_t d;
        if (code == 3) return refuse(outcome::invalid_lut_code);
        if (left() < (code == 0 ? 1u : code == 1 ? 2u : 4u)) return refuse(outcome::truncated);
        if (code == 0) {
            d = static_cast<std::int8_t>(data[at]);
            at += 1;
        } else if (code == 1) {
            std::int16_t v;
            std::memcpy(&v, data + at, 2);
            d = v;
            at += 2;
        } else {
            d = int32();
        }
        const std::size_t i = p.size();  // the pixel of difference j: width + 1 + j
        const std::size_t w = static_cast<std::size_t>(width);
        p.push_back(p[i - 1] + p[i - w] - p[i - w - 1] + static_cast<std::uint32_t>(d));
    }
    const std::size_t begin = band.all ? 0 : band.first * static_cast<std::size_t>(width);
    r.pixels.assign(p.begin() + static_cast<std::ptrdiff_t>(begin), p.begin() + width * reach);
    r.end = at;
    return r;
}

// The band the input's third and fourth bytes pick, of at least one row, in
// an image of `height` rows.
rows band_chosen_by(const std::uint8_t* data, std::size_t size, std::int32_t height) {
    if (size < 4 || height <= 0) return {};
    const auto h = static_cast<std::size_t>(height);
    const std::size_t first = h * data[2] / 256;
    return {first, 1 + (h - first - 1) * data[3] / 255, false};
}

bool same_header(const qev::header& a, const qev::header& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expect_same(const result& expected, const result& got, const char* path) {
    if (expected.how != got.how) {
        std::fprintf(stderr, "fuzz_reader: the plain reading gave %s, %s gave %s\n",
                     outcome_name(expected.how), path, outcome_name(got.how));
        std::abort();
    }
    if (expected.how != outcome::decoded) return;
    if (!same_header(expected.hdr, got.hdr)) fail("headers differ");
    // Exactly the differences are consumed: not a byte beyond the last one.
    if (expected.end != got.end) fail("decoding stopped elsewhere than after the last difference");
    if (expected.pixels != got.pixels) {
        for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
            if (expected.pixels[i] != got.pixels[i]) {
                std::fprintf(stderr,
                             "fuzz_reader: pixel %zu is %d from the plain reading, %d from %s\n", i,
                             expected.pixels[i], got.pixels[i], path);
                break;
            }
        }
        std::abort();
    }
}

// What a decode into another type must give: the plain reading, or, where
// that decoded a pixel the type cannot hold, a refusal of the first one.
void expect_as(const result& expected, const result& got, decoding how, const char* path,
               std::size_t first_pixel = 0) {
    if (expected.how == outcome::decoded) {
        for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
            if (fits(how.kind, expected.pixels[i])) continue;
            if (got.how != outcome::pixel_overflow || got.misfit_index != first_pixel + i ||
                got.misfit_value != expected.pixels[i]) {
                std::fprintf(
                    stderr,
                    "fuzz_reader: %s as %s on %u threads: pixel %zu (%d) does not fit, but "
                    "it gave %s (pixel %zu, %d)\n",
                    path, kind_name(how.kind), how.threads, i, expected.pixels[i],
                    outcome_name(got.how), got.misfit_index, got.misfit_value);
                std::abort();
            }
            return;
        }
    }
    expect_same(expected, got, path);
}

struct descriptor {
    int fd = -1;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w <= 0) return false;
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

// The input as a regular file that lives in memory (mapped when it is
// decoded on several threads).
result decode_regular_file(const std::uint8_t* data, std::size_t size, decoding how,
                           rows band = {}) {
    descriptor file;
    file.fd = ::memfd_create("fuzz_reader", MFD_CLOEXEC);
    if (file.fd < 0 || !write_all(file.fd, data, size) || ::lseek(file.fd, 0, SEEK_SET) != 0) {
        fail("cannot set up the in-memory file");
    }
    qev::reader image(file.fd, {.threads = how.threads});
    return decode_as(how.kind, image, size, 0xC0C0C0C0u, band);
}

// The input through a pipe. The whole input is written before reading starts,
// so it must fit in the pipe's buffer; longer inputs skip this path.
std::optional<result> decode_pipe(const std::uint8_t* data, std::size_t size) {
    static const std::size_t capacity = [] {
        int ends[2];
        if (::pipe(ends) != 0) fail("cannot create a pipe");
        const int c = ::fcntl(ends[0], F_GETPIPE_SZ);
        ::close(ends[0]);
        ::close(ends[1]);
        return c > 0 ? static_cast<std::size_t>(c) : 0;
    }();
    if (size > capacity) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("cannot create a pipe");
    descriptor read_end{ends[0]};
    {
        descriptor write_end{ends[1]};
        if (!write_all(write_end.fd, data, size)) fail("cannot fill the pipe");
    }
    qev::reader image(read_end.fd);
    return decode(image, size, 0x3F3F3F3Fu);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::fprintf(stderr, "fuzz_reader: the best kernel here is %s\n", qev::best_kernel_name());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const result plain = decode_plainly(data, size);

    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    qev::reader from_memory(bytes);
    expect_same(plain, decode(from_memory, size, 0xAAAAAAAAu), "memory/best");

    qev::reader scalar_from_memory(bytes, {.decoder = qev::kernel::scalar});
    expect_same(plain, decode(scalar_from_memory, size, 0x55555555u), "memory/scalar");

    expect_same(plain, decode_regular_file(data, size, {}), "regular file/best");

    const decoding how = chosen_by(data, size);
    qev::reader chosen(bytes, {.threads = how.threads});
    expect_as(plain, decode_as(how.kind, chosen, size, 0x99999999u), how, "memory/chosen");
    expect_as(plain, decode_regular_file(data, size, how), how, "regular file/chosen");

    if (const std::optional<result> piped = decode_pipe(data, size)) {
        expect_same(plain, *piped, "pipe/best");
    }

    // A band of an image whose header is good.
    if (size < 32 || plain.hdr.width <= 0 || plain.hdr.height <= 0 ||
        static_cast<std::int64_t>(plain.hdr.width) * plain.hdr.height > INT32_MAX) {
        return 0;
    }
    const rows band = band_chosen_by(data, size, plain.hdr.height);
    const result plain_band = decode_plainly(data, size, band);
    const std::size_t first_pixel = band.first * static_cast<std::size_t>(plain.hdr.width);
    qev::reader band_from_memory(bytes, {.threads = how.threads});
    expect_as(plain_band, decode_as(how.kind, band_from_memory, size, 0x77777777u, band), how,
              "memory/band", first_pixel);
    expect_as(plain_band, decode_regular_file(data, size, how, band), how, "regular file/band",
              first_pixel);
    return 0;
}
