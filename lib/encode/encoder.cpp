// Writing files: each difference in the narrowest width that holds it.
//
// Two passes over the pixels: the first finds every difference's code, which
// gives the LUT and the exact length of the file; the second computes the
// differences again and writes them. Recomputing is cheaper than keeping up
// to four bytes of every difference between the passes.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "format/layout.hpp"
#include "qev/qev.hpp"

namespace qev {

static_assert(std::endian::native == std::endian::little,
              "the file is little-endian and is written without byte swapping");

namespace {

// Differences are computed and written this many at a time.
constexpr std::size_t chunk = 64 * 1024;

struct geometry {
    std::size_t width;
    std::size_t height;
    std::size_t differences;  // one for each pixel after the first width + 1
};

geometry check_geometry(const header& hdr, std::size_t pixel_count) {
    if (const std::string problem = format::dimension_problem(hdr); !problem.empty()) {
        throw std::invalid_argument(problem);
    }
    const std::uint64_t width = static_cast<std::uint64_t>(hdr.width);
    const std::uint64_t height = static_cast<std::uint64_t>(hdr.height);
    if (width * height != pixel_count) {
        throw std::invalid_argument("image size " + std::to_string(hdr.width) + " x " +
                                    std::to_string(hdr.height) + " needs " +
                                    std::to_string(width * height) + " pixels, not " +
                                    std::to_string(pixel_count));
    }
    return {static_cast<std::size_t>(width), static_cast<std::size_t>(height),
            static_cast<std::size_t>(format::difference_count(width, height))};
}

// Differences first .. first + count - 1 into d: each pixel less its planar
// prediction from the left, above and above-left pixels, modulo 2^32.
void compute_differences(const std::uint32_t* p, std::size_t width, std::size_t first,
                         std::size_t count, std::uint32_t* d) {
    // Indices from p, which every neighbour follows: at[k - 1] from a pointer
    // past them would wrap an unsigned index, which pointer arithmetic may not.
    for (std::size_t k = 0, i = width + 1 + first; k < count; ++k, ++i) {
        d[k] = p[i] - (p[i - 1] + p[i - width] - p[i - width - 1]);
    }
}

// 0 for a difference that fits int8, 1 for int16, 2 otherwise.
unsigned narrowest_code(std::uint32_t d) {
    const auto v = static_cast<std::int32_t>(d);
    return v >= -128 && v < 128 ? 0 : v >= -32768 && v < 32768 ? 1 : 2;
}

// Fills lut (codes four to a byte, lowest bits first, unused high bits 0)
// and returns the bytes the differences take.
std::uint64_t build_lut(const std::uint32_t* pixels, const geometry& g, std::vector<std::byte>& lut,
                        std::vector<std::uint32_t>& scratch) {
    lut.assign(format::lut_bytes_used(g.differences), std::byte{0});
    std::uint64_t bytes = 0;
    for (std::size_t first = 0; first < g.differences; first += chunk) {
        const std::size_t count = std::min(chunk, g.differences - first);
        compute_differences(pixels, g.width, first, count, scratch.data());
        for (std::size_t k = 0; k < count; ++k) {
            const unsigned code = narrowest_code(scratch[k]);
            const std::size_t j = first + k;
            lut[j / 4] |= static_cast<std::byte>(code << (2 * (j % 4)));
            bytes += format::code_width[code];
        }
    }
    return bytes;
}

class buffered_writer {
public:
    explicit buffered_writer(const write_function& write) : write_(write) { buffer_.reserve(capacity); }
    void put(const void* data, std::size_t n) {
        const auto* bytes = static_cast<const std::byte*>(data);
        if (buffer_.size() + n > capacity) flush();
        if (n >= capacity) {
            write_({bytes, n});
            return;
        }
        buffer_.insert(buffer_.end(), bytes, bytes + n);
    }
    void put_int32(std::int32_t v) { put(&v, sizeof v); }
    void flush() {
        if (!buffer_.empty()) write_(buffer_);
        buffer_.clear();
    }

private:
    static constexpr std::size_t capacity = 1 << 20;
    const write_function& write_;
    std::vector<std::byte> buffer_;
};

void write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            throw io_error(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(w));
    }
}

} // namespace

void encode(const header& hdr, std::span<const std::int32_t> pixels, const write_function& write,
            const write_options& options) {
    const geometry g = check_geometry(hdr, pixels.size());
    const auto* p = reinterpret_cast<const std::uint32_t*>(pixels.data());
    std::vector<std::uint32_t> scratch(std::min(chunk, g.differences));
    std::vector<std::byte> lut;
    build_lut(p, g, lut, scratch);

    buffered_writer out(write);
    out.put(options.prefix.data(), options.prefix.size());
    for (std::int32_t field : {hdr.version, hdr.width, hdr.height, hdr.bits_per_pixel,
                               hdr.bytes_per_pixel, hdr.compressed}) {
        out.put_int32(field);
    }
    out.put_int32(static_cast<std::int32_t>(lut.size()));
    out.put(lut.data(), lut.size());
    out.put_int32(0);  // the word after the LUT, which readers skip
    if (g.height >= 2) {
        out.put(p, 4 * (g.width + 1));
    } else {
        // A single row still has room for the first pixel of a second one.
        out.put(p, 4 * g.width);
        out.put_int32(0);
    }

    std::vector<std::byte> packed(4 * scratch.size());
    for (std::size_t first = 0; first < g.differences; first += chunk) {
        const std::size_t count = std::min(chunk, g.differences - first);
        compute_differences(p, g.width, first, count, scratch.data());
        std::byte* at = packed.data();
        for (std::size_t k = 0; k < count; ++k) {
            // Little-endian: the narrow form of a difference is its low bytes.
            static constexpr unsigned widths[] = {1, 2, 4};
            const unsigned width = widths[narrowest_code(scratch[k])];
            std::memcpy(at, &scratch[k], 4);
            at += width;
        }
        out.put(packed.data(), static_cast<std::size_t>(at - packed.data()));
    }
    out.flush();
}

std::vector<std::byte> encode(const header& hdr, std::span<const std::int32_t> pixels,
                              const write_options& options) {
    std::vector<std::byte> file;
    encode(hdr, pixels, [&](std::span<const std::byte> piece) {
        file.insert(file.end(), piece.begin(), piece.end());
    }, options);
    return file;
}

void encode_to_descriptor(int fd, const header& hdr, std::span<const std::int32_t> pixels,
                          const write_options& options) {
    encode(hdr, pixels, [fd](std::span<const std::byte> piece) { write_all(fd, piece); }, options);
}

void encode_to_path(const char* path, const header& hdr, std::span<const std::int32_t> pixels,
                    const write_options& options) {
    check_geometry(hdr, pixels.size());  // refuse before a temporary file exists
    // O_EXCL on a name no other writer uses: this process's id and a counter
    // tell concurrent writers in and across processes apart.
    static std::atomic<unsigned> serial{0};
    std::string temporary;
    int fd;
    do {
        temporary = std::string(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(serial.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && (errno == EEXIST || errno == EINTR));
    if (fd < 0) throw io_error(errno);
    try {
        encode_to_descriptor(fd, hdr, pixels, options);
        if (::close(fd) != 0) {
            fd = -1;
            throw io_error(errno);
        }
        fd = -1;
        if (::rename(temporary.c_str(), path) != 0) throw io_error(errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
}

} // namespace qev
