// The encoder on threads and kernels, from every pixel type it reads as it
// is, held against the tests' own layout of the same pixels; encoding into
// caller memory; files that stay valid while another thread changes the
// image. Run under ThreadSanitizer by make test-tsan.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "support.hpp"

namespace {

using qevtest::bytes;

struct image_case {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    double jumps;  // how often a pixel leaves its smooth neighbourhood for any value
};

std::ostream& operator<<(std::ostream& os, const image_case& c) { return os << c.name; }

// Small images reach the kernels' tails (eight lanes, groups of four, the
// last partial LUT byte); the large ones span several chunks of 65536
// differences, which threads share, with chunk edges inside rows.
const image_case image_cases[] = {
    {"one_pixel", 1, 1, 0.5},
    {"single_row", 37, 1, 0.5},
    {"single_column", 1, 29, 0.5},
    {"two_by_two", 2, 2, 0.5},
    {"width_3", 3, 7, 0.5},
    {"width_7", 7, 5, 0.3},
    {"width_9", 9, 9, 0.3},
    {"width_17", 17, 11, 0.3},
    {"smooth_chunks", 641, 409, 0.001},
    {"rough_chunks", 1000, 300, 0.5},
    {"long_rows", 140000, 3, 0.01},
    // More chunks than a file writer keeps buffers for on 7 threads.
    {"many_chunks", 2000, 1200, 0.01},
};

template <typename T>
std::vector<T> pixels_of(std::mt19937_64& rng, std::size_t count, double jumps) {
    using limits = std::numeric_limits<T>;
    std::vector<T> pixels(count);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<std::int64_t> any(limits::min(), limits::max());
    std::int64_t value = any(rng);
    for (T& p : pixels) {
        // Steps of up to 300 cross the one-byte range now and then; jumps give
        // the widest differences and values at the edges of T.
        value = unit(rng) < jumps
                    ? any(rng)
                    : std::clamp<std::int64_t>(value + static_cast<std::int64_t>(rng() % 601) - 300,
                                               limits::min(), limits::max());
        p = static_cast<T>(value);
    }
    if (jumps > 0.2 && count > 2) {
        pixels[0] = limits::min();
        pixels[count - 1] = limits::max();
    }
    return pixels;
}

qev::header header_of(std::int32_t width, std::int32_t height) {
    qev::header hdr;
    hdr.width = width;
    hdr.height = height;
    hdr.bits_per_pixel = 16;  // any fields, stored as given
    hdr.compressed = -7;
    return hdr;
}

// The file the tests' own writer lays out for these pixels, as int32.
template <typename T>
bytes laid_out(const image_case& c, const std::vector<T>& pixels) {
    qevtest::image img;
    img.width = c.width;
    img.height = c.height;
    img.pixels.assign(pixels.begin(), pixels.end());
    qevtest::layout l = qevtest::lay_out(img);
    l.hdr = header_of(c.width, c.height);
    return l.file();
}

// Encoded into a regular file (in memory) through its descriptor: encoded
// by the helpers and written by the calling thread as the chunks are done.
template <typename T>
bytes through_a_regular_file(const qev::header& hdr, const std::vector<T>& pixels,
                             const qev::write_options& options) {
    const int fd = qevtest::anonymous_file();
    qev::encode_to_descriptor(fd, hdr, std::span<const T>(pixels), options);
    const auto end = ::lseek(fd, 0, SEEK_CUR);
    if (::lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("cannot seek back");
    bytes written = qevtest::read_rest(fd);
    ::close(fd);
    if (static_cast<std::size_t>(end) != written.size())
        throw std::runtime_error("the position is not at the end of the file");
    return written;
}

class typed_encode : public ::testing::TestWithParam<image_case> {};

template <typename T>
void check_every_thread_count_and_kernel(const image_case& c) {
    SCOPED_TRACE(sizeof(T) == 4        ? "int32"
                 : std::is_signed_v<T> ? "signed narrow"
                                       : "unsigned narrow");
    std::mt19937_64 rng(static_cast<std::uint64_t>(c.width) * 7919 +
                        static_cast<std::uint64_t>(c.height));
    const auto pixels = pixels_of<T>(
        rng, static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height), c.jumps);
    const bytes expected = laid_out(c, pixels);
    const qev::header hdr = header_of(c.width, c.height);
    for (const qev::kernel k : qevtest::all_kernels) {
        for (const unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
            SCOPED_TRACE(std::string(qevtest::name_of(k)) + " on " + std::to_string(threads) +
                         " threads");
            qev::write_options options;
            options.encoder = k;
            options.threads = threads;
            EXPECT_TRUE(qev::encode(hdr, pixels, options) == expected);
            EXPECT_EQ(qev::encoded_size(hdr, pixels, options), expected.size());
            bytes into(qev::encoded_size_bound(hdr) + 3, std::byte{0x5a});
            const std::size_t n = qev::encode_into(hdr, std::span<const T>(pixels), into, options);
            ASSERT_EQ(n, expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), into.begin()));
            EXPECT_TRUE(through_a_regular_file(hdr, pixels, options) == expected);
        }
    }
}

TEST_P(typed_encode, gives_the_laid_out_file_on_every_thread_count_and_kernel) {
    check_every_thread_count_and_kernel<std::int32_t>(GetParam());
    check_every_thread_count_and_kernel<std::uint16_t>(GetParam());
    check_every_thread_count_and_kernel<std::int16_t>(GetParam());
    check_every_thread_count_and_kernel<std::uint8_t>(GetParam());
    check_every_thread_count_and_kernel<std::int8_t>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(images, typed_encode, ::testing::ValuesIn(image_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// Spans around the file's exact size, on one thread (packed in place) and on
// four (copied from scratch areas), for an image of several chunks.
TEST(encode_into, fills_a_span_that_holds_the_file_and_refuses_one_that_does_not) {
    std::mt19937_64 rng(3);
    const image_case c{"rough", 700, 400, 0.3};
    const auto pixels = pixels_of<std::int32_t>(rng, 700 * 400, c.jumps);
    const qev::header hdr = header_of(c.width, c.height);
    const bytes expected = laid_out(c, pixels);
    const std::size_t front = 40 + (700 * 400 - 701 + 3) / 4 + 4 * 701;
    struct span_case {
        const char* name;
        std::size_t size;
        bool fits;
    };
    const span_case spans[] = {
        {"bound", qev::encoded_size_bound(hdr), true},
        {"exact", expected.size(), true},
        {"one byte short", expected.size() - 1, false},
        {"half", expected.size() / 2, false},
        {"without room for the differences", front, false},
        {"without room for the leading pixels", front - 1, false},
        {"empty", 0, false},
    };
    for (const span_case& s : spans) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(s.name) + " on " + std::to_string(threads) + " threads");
            qev::write_options options;
            options.threads = threads;
            bytes out(s.size);
            if (s.fits) {
                ASSERT_EQ(qev::encode_into(hdr, pixels, out, options), expected.size());
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
            } else {
                EXPECT_THROW(qev::encode_into(hdr, pixels, out, options), std::length_error);
            }
        }
    }
    EXPECT_EQ(qev::encoded_size_bound(hdr), front + 4 * (700 * 400 - 701));
}

TEST(encode_into, reuses_one_buffer_for_frames_of_different_sizes) {
    std::mt19937_64 rng(5);
    const qev::header hdr = header_of(300, 200);
    bytes buffer(qev::encoded_size_bound(hdr));
    for (const double jumps : {0.5, 0.0, 0.01}) {
        const auto pixels = pixels_of<std::uint16_t>(rng, 300 * 200, jumps);
        const std::size_t n = qev::encode_into(hdr, pixels, buffer);
        qev::reader r(std::span<const std::byte>(buffer.data(), n));
        std::vector<std::uint16_t> back(r.pixel_count());
        r.decode(back);
        EXPECT_EQ(r.offset(), n);
        EXPECT_TRUE(back == pixels);
    }
}

TEST(encode_into, refuses_dimensions_that_do_not_match_before_writing) {
    const std::vector<std::int8_t> pixels(12, 1);
    bytes out(100, std::byte{0x5a});
    EXPECT_THROW(qev::encode_into(header_of(5, 2), pixels, out), std::invalid_argument);
    EXPECT_THROW(qev::encode_into(header_of(0, 12), pixels, out), std::invalid_argument);
    EXPECT_THROW(qev::encoded_size_bound(header_of(-1, 3)), std::invalid_argument);
    EXPECT_TRUE(
        std::all_of(out.begin(), out.end(), [](std::byte b) { return b == std::byte{0x5a}; }));
}

// Another thread rewrites pixels while they are encoded on several threads
// and both kernels: pixels may come out torn, but each file must be whole,
// its LUT agreeing with its bytes. (A deliberate data race, which
// ThreadSanitizer would rightly report.)
TEST(encoder, writes_valid_files_while_another_thread_changes_the_image) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the image is changed under the encoder on purpose";
#else
    std::mt19937_64 rng(11);
    const qev::header hdr = header_of(1024, 512);
    std::vector<std::int32_t> pixels = pixels_of<std::int32_t>(rng, 1024 * 512, 0.001);
    std::atomic<bool> done{false};
    std::thread mutator([&] {
        std::mt19937_64 own(13);
        // Bounded, in case the encoding side fails early.
        for (std::size_t round = 0; round < 200'000'000 && !done.load(std::memory_order_relaxed);
             ++round) {
            const std::size_t at = own() % pixels.size();
            // Values that move a difference from one width to another.
            const std::int32_t values[] = {0, 100, 1000, 100000,
                                           std::numeric_limits<std::int32_t>::min()};
            std::atomic_ref<std::int32_t>(pixels[at])
                .store(values[own() % 5], std::memory_order_relaxed);
        }
    });
    bytes out(qev::encoded_size_bound(hdr));
    const qevtest::scratch_folder folder;
    const auto written = folder.path() / "changing.qev";
    for (int round = 0; round < 20; ++round) {
        qev::write_options options;
        options.threads = 4;
        options.encoder = round % 2 ? qev::kernel::scalar : qev::kernel::best;
        const std::size_t n = qev::encode_into(hdr, pixels, out, options);
        const bytes file(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_NO_THROW({
            const qevtest::decoded d = qevtest::read_from(qevtest::source::memory, file);
            EXPECT_EQ(d.end, n);
        }) << "round "
           << round;
        EXPECT_NO_THROW(qev::encode(hdr, pixels, options)) << "round " << round;
        // Written by name: chunks go to the file from the threads that pack
        // them, the LUT last.
        qev::encode_to_path(qevtest::name(written).c_str(), hdr, pixels, options);
        EXPECT_NO_THROW(qevtest::read_from(qevtest::source::path, qevtest::read_file(written)))
            << "round " << round << ", written by name";
    }
    done.store(true);
    mutator.join();
#endif
}

} // namespace
