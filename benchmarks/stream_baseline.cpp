// The straightforward reader the benchmark compares libqev against: one
// std::ifstream, one read per field, per leading value and per difference,
// each difference added to its planar prediction straight into the array.
// Built only by the benchmark (g++ -O2 -shared -fPIC), loaded through ctypes.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

bool read_int32(std::ifstream& in, std::int32_t& value) {
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

} // namespace

extern "C" {

// Status codes, shared with benchmarks/bench.py.
enum stream_status : int {
    stream_ok = 0,
    stream_cannot_open = 1,
    stream_short_file = 2,
    stream_wrong_size = 3,
    stream_bad_code = 4,
    stream_bad_lut = 5,
};

// Copies the six header fields (version, width, height, bits per pixel,
// bytes per pixel, compressed) so that the caller can size the pixel array.
int stream_read_header(const char* path, std::int32_t* fields) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return stream_cannot_open;
    char prefix[8];
    in.read(prefix, sizeof prefix);
    for (int f = 0; f < 6; ++f) {
        if (!read_int32(in, fields[f])) return stream_short_file;
    }
    return stream_ok;
}

// Decodes the whole file into pixels, which holds pixel_count int32 elements.
int stream_read_pixels(const char* path, std::int32_t* pixels, std::int64_t pixel_count) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return stream_cannot_open;
    char prefix[8];
    in.read(prefix, sizeof prefix);
    std::int32_t fields[6];
    for (std::int32_t& field : fields) read_int32(in, field);
    const std::int64_t width = fields[1];
    const std::int64_t height = fields[2];
    if (!in) return stream_short_file;
    if (width <= 0 || height < 2 || width * height != pixel_count) return stream_wrong_size;

    std::int32_t lut_size = 0;
    if (!read_int32(in, lut_size) || lut_size < 0) return stream_bad_lut;
    std::unique_ptr<std::uint8_t[]> lut(new std::uint8_t[static_cast<std::size_t>(lut_size)]);
    in.read(reinterpret_cast<char*>(lut.get()), lut_size);
    char skipped[4];
    in.read(skipped, sizeof skipped);

    // Unsigned view of the array: every sum wraps at 32 bits.
    std::uint32_t* p = reinterpret_cast<std::uint32_t*>(pixels);
    for (std::int64_t k = 0; k <= width; ++k) {
        std::int32_t value;
        read_int32(in, value);
        p[k] = static_cast<std::uint32_t>(value);
    }
    if (!in) return stream_short_file;

    const std::int64_t differences = pixel_count - width - 1;
    if (static_cast<std::int64_t>(lut_size) * 4 < differences) return stream_bad_lut;
    std::int64_t i = width + 1;
    for (std::int64_t j = 0; j < differences; ++j, ++i) {
        // Four codes to a LUT byte, lowest bits first.
        const unsigned code = (lut[static_cast<std::size_t>(j >> 2)] >> (2 * (j & 3))) & 3u;
        std::uint32_t d;
        if (code == 0) {
            std::int8_t v;
            in.read(reinterpret_cast<char*>(&v), 1);
            d = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
        } else if (code == 1) {
            std::int16_t v;
            in.read(reinterpret_cast<char*>(&v), 2);
            d = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
        } else if (code == 2) {
            std::int32_t v;
            in.read(reinterpret_cast<char*>(&v), 4);
            d = static_cast<std::uint32_t>(v);
        } else {
            return stream_bad_code;
        }
        p[i] = p[i - 1] + p[i - width] - p[i - width - 1] + d;
    }
    if (!in) return stream_short_file;
    return stream_ok;
}

} // extern "C"
