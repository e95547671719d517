// libFuzzer target for the encoder, with no Python in between.
//
// The input chooses an image: its size (up to 64 x 64), its header fields and
// prefix, and each pixel, taken whole, as one of the extreme values, or as its
// prediction plus a difference at the edge of a stored width, where sums wrap
// at 32 bits. qev::encode writes it, and qev::reader must read the same header
// and pixels back with both kernels and stop at the file's end.
//
// Each difference must be stored in the narrowest width that holds it: the
// differences are computed here again, on their own, and the file's length,
// its LUT size and every LUT byte must be what their narrowest widths make.
// Dimensions that are not an image must be refused with std::invalid_argument.
// Any other exception escaping crashes the fuzzer, as do the aborts below.
//
// The input also picks the pixel type the image is handed over in (int32,
// uint16, int16, uint8 or int8, its values then taken in that type's range),
// the encoding kernel and a thread count of 1 to 4; now and then it asks for
// an image of more than one of the encoder's chunks of 65536 differences,
// its pixels repeating those the input gives, so that threads share it.
// Every way must give the bytes of the plain encode, int32 on one thread:
// through a write function, into a vector, into memory of exactly the file's
// size (encoded_size), where one byte less must be refused, and into a
// regular file through its descriptor.

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qev/qev.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_encoder: %s\n", what);
    std::abort();
}

constexpr std::array<std::int32_t, 7> extreme_values = {INT_MIN, INT_MIN + 1, -1,     0,
                                                        1,       INT_MAX - 1, INT_MAX};
// Both sides of the edge of each stored width, and the widest ones.
constexpr std::array<std::int32_t, 16> edge_differences = {
    0,     -1,     127,     -128,    128, -129, 32767, -32768,
    32768, -32769, INT_MAX, INT_MIN, 255, 256,  65535, 65536};

std::int32_t next_pixel(FuzzedDataProvider& in, const std::vector<std::uint32_t>& p,
                        std::size_t width) {
    const std::size_t i = p.size();
    // The prediction the format makes, and for the leading values their left neighbour.
    const std::uint32_t predicted = i > width ? p[i - 1] + p[i - width] - p[i - width - 1]
                                    : i > 0   ? p[i - 1]
                                              : 0;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.PickValueInArray(extreme_values);
    case 1: return in.ConsumeIntegral<std::int32_t>();
    case 2:
        return static_cast<std::int32_t>(
            predicted + static_cast<std::uint32_t>(in.PickValueInArray(edge_differences)));
    default:
        return static_cast<std::int32_t>(
            predicted + static_cast<std::uint32_t>(in.ConsumeIntegral<std::int8_t>()));
    }
}

// The file a correct encoder writes for these pixels has this LUT and length.
struct expected_layout {
    std::vector<std::uint8_t> lut;
    std::size_t length;
};

expected_layout narrowest_layout(const std::vector<std::int32_t>& pixels, std::size_t width,
                                 std::size_t height) {
    expected_layout e;
    std::size_t difference_bytes = 0;
    if (height >= 2) {
        const std::size_t differences = width * height - width - 1;
        e.lut.assign((differences + 3) / 4, 0);
        for (std::size_t j = 0; j < differences; ++j) {
            const std::size_t i = width + 1 + j;
            const auto p = [&](std::size_t k) { return static_cast<std::uint32_t>(pixels[k]); };
            const auto d =
                static_cast<std::int32_t>(p(i) - (p(i - 1) + p(i - width) - p(i - width - 1)));
            const unsigned code = d >= -128 && d < 128 ? 0 : d >= -32768 && d < 32768 ? 1 : 2;
            e.lut[j / 4] = static_cast<std::uint8_t>(e.lut[j / 4] | code << (2 * (j % 4)));
            difference_bytes += code == 0 ? 1 : code == 1 ? 2 : 4;
        }
    }
    // Prefix and header, LUT size, LUT, the word after it, width + 1 leading values.
    e.length = 32 + 4 + e.lut.size() + 4 + 4 * (width + 1) + difference_bytes;
    return e;
}

void read_back(const std::vector<std::byte>& file, const qev::header& hdr,
               const std::vector<std::int32_t>& pixels, qev::kernel k) {
    qev::reader image(std::span<const std::byte>(file), {.decoder = k});
    if (image.header() != hdr) fail("the header read back differs");
    if (image.pixel_count() != pixels.size()) fail("the pixel count read back differs");
    std::vector<std::int32_t> got(pixels.size(), 0x5A5A5A5A);
    image.decode(got);
    if (got != pixels) {
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] != pixels[i]) {
                std::fprintf(stderr,
                             "fuzz_encoder: pixel %zu of %d x %d is %d, read back %d (%s kernel)\n",
                             i, hdr.width, hdr.height, pixels[i], got[i],
                             k == qev::kernel::scalar ? "scalar" : "best");
                break;
            }
        }
        std::abort();
    }
    if (image.offset() != file.size()) fail("reading stopped before the end of the file");
}

// The pixels in T, each value wrapped into T's range, and back as int32.
template <typename T>
std::vector<T> narrowed(std::vector<std::int32_t>& pixels) {
    std::vector<T> typed(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        typed[i] = static_cast<T>(pixels[i]);
        pixels[i] = typed[i];
    }
    return typed;
}

// The file of pixels handed over as T, on `threads` threads and kernel k,
// every way the encoder offers; they must agree.
template <typename T>
std::vector<std::byte> encode_typed(const qev::header& hdr, const std::vector<T>& pixels,
                                    const qev::write_options& options) {
    std::vector<std::byte> file = qev::encode(hdr, pixels, options);
    std::vector<std::byte> pieces;
    qev::encode(
        hdr, pixels,
        [&](std::span<const std::byte> piece) {
            pieces.insert(pieces.end(), piece.begin(), piece.end());
        },
        options);
    if (pieces != file) fail("the write function's pieces differ from the vector");
    const std::size_t size = qev::encoded_size(hdr, pixels, options);
    if (size != file.size()) fail("encoded_size is not the file's size");
    if (size > qev::encoded_size_bound(hdr)) fail("the file exceeds encoded_size_bound");
    std::vector<std::byte> exact(size);
    if (qev::encode_into(hdr, pixels, exact, options) != size || exact != file) {
        fail("encode_into memory of the file's size differs");
    }
    // A regular file, in memory: written at offsets by the threads.
    static const int file_in_memory = ::memfd_create("fuzz_encoder", MFD_CLOEXEC);
    if (file_in_memory < 0 || ::ftruncate(file_in_memory, 0) != 0 ||
        ::lseek(file_in_memory, 0, SEEK_SET) != 0) {
        fail("no file in memory to write");
    }
    qev::encode_to_descriptor(file_in_memory, hdr, pixels, options);
    std::vector<std::byte> written(size + 1);
    if (::lseek(file_in_memory, 0, SEEK_CUR) != static_cast<off_t>(size) ||
        ::pread(file_in_memory, written.data(), written.size(), 0) != static_cast<ssize_t>(size) ||
        !std::equal(file.begin(), file.end(), written.begin())) {
        fail("the file written to a descriptor differs");
    }
    try {
        qev::encode_into(hdr, pixels, std::span<std::byte>(exact).first(size - 1), options);
        fail("encode_into memory one byte short was not refused");
    } catch (const std::length_error&) {
    }
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    qev::header hdr;
    qev::write_options options;
    hdr.width = in.ConsumeIntegralInRange<std::int32_t>(1, 64);
    hdr.height = in.ConsumeIntegralInRange<std::int32_t>(1, 64);
    hdr.version = in.ConsumeIntegral<std::int32_t>();
    hdr.bits_per_pixel = in.ConsumeIntegral<std::int32_t>();
    hdr.bytes_per_pixel = in.ConsumeIntegral<std::int32_t>();
    hdr.compressed = in.ConsumeIntegral<std::int32_t>();
    for (std::byte& b : options.prefix) b = std::byte{in.ConsumeIntegral<std::uint8_t>()};

    const int type = in.ConsumeIntegralInRange<int>(0, 4);
    options.threads = in.ConsumeIntegralInRange<unsigned>(1, 4);
    options.encoder = in.ConsumeBool() ? qev::kernel::best : qev::kernel::scalar;
    const bool several_chunks = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    if (several_chunks) {
        hdr.width = in.ConsumeIntegralInRange<std::int32_t>(1, 700);
        hdr.height =
            (70000 + hdr.width - 1) / hdr.width + in.ConsumeIntegralInRange<std::int32_t>(1, 200);
    }

    const auto width = static_cast<std::size_t>(hdr.width);
    const auto height = static_cast<std::size_t>(hdr.height);
    std::vector<std::uint32_t> wrapped;
    std::vector<std::int32_t> pixels;
    while (pixels.size() < width * height && (!several_chunks || pixels.size() < 4096)) {
        pixels.push_back(next_pixel(in, wrapped, width));
        wrapped.push_back(static_cast<std::uint32_t>(pixels.back()));
    }
    for (std::size_t i = pixels.size(), given = pixels.size(); i < width * height; ++i) {
        pixels.push_back(pixels[i % given]);
    }

    // Now and then dimensions that make no image, or do not match the pixels.
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        qev::header bad = hdr;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: bad.width = -in.ConsumeIntegralInRange<std::int32_t>(0, INT_MAX); break;
        case 1: bad.height = in.ConsumeIntegralInRange<std::int32_t>(INT_MIN, 0); break;
        case 2:
            bad.width = 65536, bad.height = in.ConsumeIntegralInRange<std::int32_t>(32768, INT_MAX);
            break;
        default: bad.height += in.ConsumeIntegralInRange<std::int32_t>(1, 64); break;
        }
        try {
            qev::encode(bad, pixels, options);
        } catch (const std::invalid_argument&) {
            return 0;
        }
        fail("dimensions that do not fit the pixels were encoded");
    }

    std::vector<std::byte> file;
    switch (type) {
    case 0: file = encode_typed(hdr, pixels, options); break;
    case 1: file = encode_typed(hdr, narrowed<std::uint16_t>(pixels), options); break;
    case 2: file = encode_typed(hdr, narrowed<std::int16_t>(pixels), options); break;
    case 3: file = encode_typed(hdr, narrowed<std::uint8_t>(pixels), options); break;
    default: file = encode_typed(hdr, narrowed<std::int8_t>(pixels), options); break;
    }
    qev::write_options plain = options;
    plain.threads = 1;
    plain.encoder = qev::kernel::scalar;
    if (qev::encode(hdr, pixels, plain) != file)
        fail("the file differs from the int32 one on one scalar thread");
    const expected_layout expected = narrowest_layout(pixels, width, height);
    if (file.size() != expected.length)
        fail("the file is not as long as narrowest differences make it");
    if (std::memcmp(file.data(), options.prefix.data(), 8) != 0)
        fail("the prefix is not the one given");
    std::int32_t lut_size;
    std::memcpy(&lut_size, file.data() + 32, 4);
    if (lut_size < 0 || static_cast<std::size_t>(lut_size) != expected.lut.size())
        fail("wrong LUT size");
    if (!expected.lut.empty() &&
        std::memcmp(file.data() + 36, expected.lut.data(), expected.lut.size()) != 0) {
        fail("a LUT code is not the narrowest width of its difference");
    }

    read_back(file, hdr, pixels, qev::kernel::best);
    read_back(file, hdr, pixels, qev::kernel::scalar);
    return 0;
}
