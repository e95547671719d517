// The multi-threaded and narrow-type decodes held against the plain one: the
// int32 decode on one thread. Built with ThreadSanitizer by `make test-tsan`
// and with AddressSanitizer by `make test-asan`; it needs nothing but the
// decoding core. Exits non-zero on the first disagreement.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "qev/qev.hpp"

namespace {

int failures = 0;

#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond);                       \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fputc('\n', stderr);                                                              \
            if (++failures >= 10) std::exit(1);                                                    \
        }                                                                                          \
    } while (0)

// An image whose differences take every stored width: smooth where `smooth`
// of the pixels are, with jumps of up to 2^15 and up to 2^31 elsewhere. Values
// stay in [low, high] so that the narrow types can hold them.
std::vector<std::int32_t> make_image(std::mt19937_64& rng, std::size_t width, std::size_t height,
                                     std::int64_t low, std::int64_t high, double jumps) {
    std::vector<std::int32_t> pixels(width * height);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<std::int64_t> any(low, high);
    std::int64_t value = any(rng);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (unit(rng) < jumps) {
            value = any(rng);
        } else {
            value = std::clamp<std::int64_t>(value + static_cast<std::int64_t>(rng() % 7) - 3, low, high);
        }
        pixels[i] = static_cast<std::int32_t>(value);
    }
    return pixels;
}

struct decoded {
    std::optional<std::string> refusal;  // the pixel_overflow message, if one
    std::size_t misfit_index = 0;
    std::int32_t misfit_value = 0;
    std::vector<std::int64_t> pixels;
    std::uint64_t end = 0;
};

template <typename T>
decoded decode_as(qev::reader& image) {
    decoded out;
    const auto width = static_cast<std::size_t>(image.header().width);
    // Filled with a pattern first, so that a pixel left unwritten shows.
    std::vector<T> pixels(image.pixel_count(), static_cast<T>(0x5A5A5A5A));
    try {
        image.decode(std::span<T>(pixels));
    } catch (const qev::pixel_overflow& e) {
        out.refusal = e.what();
        out.misfit_index = e.index;
        out.misfit_value = e.value;
        CHECK(e.row * width + e.column == e.index && e.column < width,
              "row %zu column %zu index %zu", e.row, e.column, e.index);
        return out;
    }
    out.pixels.assign(pixels.begin(), pixels.end());
    out.end = image.offset();
    return out;
}

template <typename T>
decoded decode_memory(std::span<const std::byte> file, unsigned threads, qev::kernel kernel) {
    qev::reader image(file, {.decoder = kernel, .threads = threads});
    return decode_as<T>(image);
}

// Through a regular file, which is read with pread on several threads; the
// descriptor is left after the last difference.
template <typename T>
decoded decode_file(std::span<const std::byte> file, unsigned threads, std::size_t at) {
    const int fd = ::memfd_create("test_parallel_decode", MFD_CLOEXEC);
    CHECK(fd >= 0, "memfd_create");
    std::vector<std::byte> padded(at, std::byte{0x77});
    padded.insert(padded.end(), file.begin(), file.end());
    CHECK(::write(fd, padded.data(), padded.size()) == static_cast<ssize_t>(padded.size()), "write");
    CHECK(::lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(at), "lseek");
    decoded out;
    {
        qev::reader image(fd, {.threads = threads});
        out = decode_as<T>(image);
    }
    if (!out.refusal) {
        const off_t position = ::lseek(fd, 0, SEEK_CUR);
        CHECK(static_cast<std::uint64_t>(position) == at + out.end,
              "descriptor at %lld, the differences end at %" PRIu64, static_cast<long long>(position),
              at + out.end);
    }
    ::close(fd);
    return out;
}

template <typename T>
const char* name() {
    if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
    else return "uint8";
}

// What a decode into T must give: the int32 pixels, or a refusal naming the
// first that T cannot hold.
template <typename T>
void expect_as(const decoded& reference, const decoded& got, const std::string& what) {
    const auto misfit = std::find_if(reference.pixels.begin(), reference.pixels.end(), [](std::int64_t v) {
        return v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max();
    });
    if (misfit != reference.pixels.end()) {
        const auto index = static_cast<std::size_t>(misfit - reference.pixels.begin());
        CHECK(got.refusal.has_value(), "%s: pixel %zu (%" PRId64 ") does not fit, yet no refusal",
              what.c_str(), index, *misfit);
        if (got.refusal) {
            CHECK(got.misfit_index == index && got.misfit_value == *misfit,
                  "%s: refused pixel %zu (%d), the first misfit is %zu (%" PRId64 ")", what.c_str(),
                  got.misfit_index, got.misfit_value, index, *misfit);
            CHECK(got.refusal->find(name<T>()) != std::string::npos, "%s: %s", what.c_str(),
                  got.refusal->c_str());
        }
        return;
    }
    CHECK(!got.refusal, "%s: refused: %s", what.c_str(), got.refusal->c_str());
    if (got.refusal) return;
    CHECK(got.end == reference.end, "%s: ended at %" PRIu64 ", not %" PRIu64, what.c_str(), got.end,
          reference.end);
    if (got.pixels != reference.pixels) {
        for (std::size_t i = 0; i < got.pixels.size(); ++i) {
            if (got.pixels[i] != reference.pixels[i]) {
                CHECK(false, "%s: pixel %zu is %" PRId64 ", not %" PRId64, what.c_str(), i,
                      got.pixels[i], reference.pixels[i]);
                break;
            }
        }
    }
}

template <typename T>
void check_type(std::span<const std::byte> file, const decoded& reference, const std::string& what,
                std::mt19937_64& rng) {
    for (const unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
        for (const qev::kernel kernel : {qev::kernel::best, qev::kernel::scalar}) {
            expect_as<T>(reference, decode_memory<T>(file, threads, kernel),
                         what + " " + name<T>() + " memory threads=" + std::to_string(threads) +
                             (kernel == qev::kernel::scalar ? " scalar" : ""));
        }
    }
    const unsigned threads = 2 + static_cast<unsigned>(rng() % 5);
    expect_as<T>(reference, decode_file<T>(file, threads, rng() % 3 * 5),
                 what + " " + name<T>() + " file threads=" + std::to_string(threads));
}

void check_image(std::mt19937_64& rng, std::size_t width, std::size_t height, std::int64_t low,
                 std::int64_t high, double jumps) {
    const std::vector<std::int32_t> image = make_image(rng, width, height, low, high, jumps);
    const qev::header hdr{.width = static_cast<std::int32_t>(width),
                          .height = static_cast<std::int32_t>(height)};
    std::vector<std::byte> file = qev::encode(hdr, image);
    file.resize(file.size() + rng() % 20, std::byte{0xEE});  // trailing bytes are never read

    const decoded reference = decode_memory<std::int32_t>(file, 1, qev::kernel::scalar);
    CHECK(std::equal(image.begin(), image.end(), reference.pixels.begin(), reference.pixels.end()),
          "%zux%zu: the one-thread decode does not give back the encoded image", width, height);

    const std::string what = std::to_string(width) + "x" + std::to_string(height) + " [" +
                             std::to_string(low) + ", " + std::to_string(high) + "]";
    check_type<std::int32_t>(file, reference, what, rng);
    check_type<std::uint16_t>(file, reference, what, rng);
    check_type<std::int16_t>(file, reference, what, rng);
    check_type<std::uint8_t>(file, reference, what, rng);
}

// Many images on many threads at once, each with automatic thread counts: the
// counts of readers in flight change under them.
void check_concurrent_readers() {
    std::mt19937_64 rng(7);
    const std::vector<std::int32_t> image = make_image(rng, 1031, 777, -70000, 70000, 0.01);
    const std::vector<std::byte> file =
        qev::encode({.width = 1031, .height = 777}, std::span<const std::int32_t>(image));
    std::vector<std::thread> readers;
    std::vector<int> agreed(6, 0);
    for (std::size_t k = 0; k < agreed.size(); ++k) {
        readers.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round) {
                const decoded got = decode_memory<std::int32_t>(file, k % 2 == 0 ? 0 : 3, qev::kernel::best);
                agreed[k] += std::equal(image.begin(), image.end(), got.pixels.begin(), got.pixels.end());
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    for (std::size_t k = 0; k < agreed.size(); ++k) {
        CHECK(agreed[k] == 3, "concurrent reader %zu: %d of 3 decodes agreed", k, agreed[k]);
    }
}

} // namespace

int main(int argc, char** argv) {
    // A quicker pass under the sanitizers, which slow everything tenfold.
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    std::mt19937_64 rng(20260214);
    std::printf("best kernel: %s\n", qev::best_kernel_name());

    // Widths around the vector kernel's four lanes and the first-row scratch,
    // heights from one row to many blocks; values for each narrow type's edges.
    const std::size_t widths[] = {1, 2, 3, 4, 5, 7, 8, 13, 64, 255, 1000};
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {0, 255}, {0, 65535}, {-32768, 32767}, {-300, 300}, {0, 65536}, {-2147483648LL, 2147483647LL}};
    for (const std::size_t width : widths) {
        for (const std::size_t height : {1ul, 2ul, 3ul, 37ul, 600ul}) {
            if (quick && width * height > 100000) continue;
            for (const auto& [low, high] : ranges) {
                check_image(rng, width, height, low, high, height > 100 ? 0.002 : 0.05);
            }
        }
    }
    // Blocks much shorter than a row, and rows much longer than a block.
    check_image(rng, 20000, 5, 0, 65535, 0.001);
    check_image(rng, 70001, 3, -2147483648LL, 2147483647LL, 0.3);
    if (!quick) check_image(rng, 2048, 1500, 0, 4095, 0.004);
    check_concurrent_readers();

    if (failures != 0) {
        std::fprintf(stderr, "%d failures\n", failures);
        return 1;
    }
    std::printf("all decodes agree\n");
    return 0;
}
