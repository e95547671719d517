// One image on several threads, and into uint16, int16 and uint8: every thread
// count, type, kernel and kind of random-access input held against the plain
// decode, int32 on one thread. Run under ThreadSanitizer by make test-tsan.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <unistd.h>

#if defined(_WIN32)
#include "platform/windows/windows.hpp"
#else
#include <sys/mman.h>
#include <sys/wait.h>
#endif

#include "support.hpp"

namespace {

using qevtest::bytes;
using qevtest::encoded;
using qevtest::image_case;
using qevtest::pixels_in;
using qevtest::type_name;

struct outcome {
    std::vector<std::int64_t> pixels;
    std::uint64_t end = 0;
    std::optional<qev::pixel_overflow> misfit;
};

// Decodes into memory that holds a pattern first (a pixel left unwritten
// shows), or into memory mapped afresh and never touched.
template <typename T>
outcome decode_as(qev::reader& image, bool fresh_memory = false) {
    outcome out;
    const std::size_t count = image.pixel_count();
    std::vector<T> kept;
    std::span<T> pixels;
    void* mapped = nullptr;
    if (fresh_memory) {
#if defined(_WIN32)
        mapped =
            ::VirtualAlloc(nullptr, count * sizeof(T), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        EXPECT_NE(mapped, nullptr);
#else
        mapped = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mapped, MAP_FAILED);
#endif
        pixels = {static_cast<T*>(mapped), count};
    } else {
        kept.assign(count, static_cast<T>(0x5A5A5A5A));
        pixels = kept;
    }
    try {
        image.decode(pixels);
        out.pixels.assign(pixels.begin(), pixels.end());
        out.end = image.offset();
    } catch (const qev::pixel_overflow& e) {
        out.misfit = e;
    }
#if defined(_WIN32)
    if (mapped != nullptr) ::VirtualFree(mapped, 0, MEM_RELEASE);
#else
    if (mapped != nullptr) ::munmap(mapped, count * sizeof(T));
#endif
    return out;
}

// What decoding into T must give: the int32 pixels, or a refusal of the
// first that T cannot hold, by index, row, column and value.
template <typename T>
void expect_as(const outcome& reference, const outcome& got, std::size_t width,
               const std::string& what) {
    SCOPED_TRACE(what + " as " + type_name<T>());
    const auto misfit =
        std::find_if(reference.pixels.begin(), reference.pixels.end(), [](std::int64_t v) {
            return v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max();
        });
    if (misfit == reference.pixels.end()) {
        ASSERT_FALSE(got.misfit) << got.misfit->what();
        EXPECT_EQ(got.end, reference.end);
        const auto first_difference = std::mismatch(
            got.pixels.begin(), got.pixels.end(), reference.pixels.begin(), reference.pixels.end());
        EXPECT_TRUE(first_difference.first == got.pixels.end())
            << "pixel " << first_difference.first - got.pixels.begin() << " is "
            << *first_difference.first << ", not " << *first_difference.second;
        return;
    }
    const auto index = static_cast<std::size_t>(misfit - reference.pixels.begin());
    ASSERT_TRUE(got.misfit) << "pixel " << index << " (" << *misfit
                            << ") does not fit, yet it was decoded";
    EXPECT_EQ(got.misfit->index, index);
    EXPECT_EQ(got.misfit->row, index / width);
    EXPECT_EQ(got.misfit->column, index % width);
    EXPECT_EQ(got.misfit->value, *misfit);
    EXPECT_EQ(std::string(got.misfit->what()),
              "pixel " + std::to_string(index) + " (row " + std::to_string(index / width) +
                  ", column " + std::to_string(index % width) + ") is " + std::to_string(*misfit) +
                  ", outside the range of " + type_name<T>());
}

// A regular file in memory, at `at` bytes into it, read through a descriptor
// (which the threads map).
class memory_file {
public:
    memory_file(const bytes& data, std::size_t at) : fd_(qevtest::anonymous_file()) {
        const bytes padding(at, std::byte{0x77});
        EXPECT_EQ(::write(fd_, padding.data(), static_cast<unsigned>(padding.size())),
                  static_cast<ssize_t>(padding.size()));
        EXPECT_EQ(::write(fd_, data.data(), static_cast<unsigned>(data.size())),
                  static_cast<ssize_t>(data.size()));
        EXPECT_EQ(::lseek(fd_, static_cast<off_t>(at), SEEK_SET), static_cast<off_t>(at));
    }
    ~memory_file() { ::close(fd_); }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    int fd() const { return fd_; }
    std::uint64_t position() const { return static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_CUR)); }

private:
    int fd_;
};

class threads_and_types : public ::testing::TestWithParam<image_case> {};

template <typename T>
void check_type(const bytes& file, const outcome& reference, std::size_t width,
                const std::string& what) {
    for (const unsigned threads : {2u, 3u, 4u, 7u}) {
        for (const qev::kernel kernel : qevtest::all_kernels) {
            qev::reader image(file, {.decoder = kernel, .threads = threads});
            expect_as<T>(reference, decode_as<T>(image), width,
                         what + ", memory, " + std::to_string(threads) + " threads, " +
                             qevtest::name_of(kernel));
        }
    }
    // Streams stay on one thread, whatever is asked for.
    qev::reader piped(
        qev::read_function([&, at = std::size_t{0}](std::span<std::byte> into) mutable {
            const std::size_t n = std::min(into.size(), file.size() - at);
            std::memcpy(into.data(), file.data() + at, n);
            at += n;
            return n;
        }),
        {.threads = 4});
    expect_as<T>(reference, decode_as<T>(piped), width, what + ", read function");
    // A file, read from a position other than its start, is left just after
    // the last difference.
    const memory_file on_disk(file, 13);
    outcome from_file;
    {
        qev::reader image(on_disk.fd(), {.threads = 3});
        from_file = decode_as<T>(image, true);
    }
    expect_as<T>(reference, from_file, width, what + ", descriptor, fresh memory");
    if (!from_file.misfit) {
        EXPECT_EQ(on_disk.position(), 13 + reference.end);
    }
}

TEST_P(threads_and_types, agree_with_one_int32_thread) {
    const image_case& c = GetParam();
    std::mt19937_64 rng(c.width * 7919 + c.height);
    bytes file =
        encoded(c.width, c.height, pixels_in(rng, c.width * c.height, c.low, c.high, c.jumps));
    file.resize(file.size() + 11, std::byte{0xEE});  // never read
    qev::reader plain(file, {.decoder = qev::kernel::scalar, .threads = 1});
    const outcome reference = decode_as<std::int32_t>(plain);
    check_type<std::int32_t>(file, reference, c.width, c.name);
    check_type<std::uint16_t>(file, reference, c.width, c.name);
    check_type<std::int16_t>(file, reference, c.width, c.name);
    check_type<std::uint8_t>(file, reference, c.width, c.name);
}

constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    parallel_decode, threads_and_types,
    ::testing::Values(
        // Widths around the vector kernels' four and sixteen lanes, heights
        // from one row to many blocks, values at the narrow types' edges.
        image_case{"one_row", 300, 1, 0, 255, 0.1}, image_case{"width_1", 1, 3000, -300, 300, 0.01},
        image_case{"width_3", 3, 1000, 0, 65535, 0.01},
        image_case{"width_4_uint8_range", 4, 900, 0, 255, 0.02},
        image_case{"width_7", 7, 500, -32768, 32767, 0.02},
        image_case{"width_15", 15, 300, 0, 65536, 0.001},
        image_case{"width_16", 16, 300, -1, 255, 0.001},
        image_case{"width_17_all_widths", 17, 200, int32_min, int32_max, 0.3},
        image_case{"width_255", 255, 123, 0, 4095, 0.004},
        image_case{"width_1000", 1000, 600, -40000, 40000, 0.01},
        // Blocks much shorter than a row, and rows much longer than a block.
        image_case{"long_rows", 20000, 5, 0, 65535, 0.001},
        image_case{"very_long_rows", 70001, 3, int32_min, int32_max, 0.3},
        // Outputs of several megabytes: streamed out when their memory is in use.
        image_case{"streamed_12_bit", 2048, 1100, 0, 4095, 0.004}));

// The first misfit is the one named, wherever the threads find others first;
// one in the first block, whose decoding the others wait for, ends them too.
TEST(parallel_decode, names_the_first_misfit_of_many) {
    const std::size_t width = 512, height = 512;
    for (const std::size_t first_row : {3u, 100u}) {
        std::vector<std::int32_t> pixels(width * height, 1000);
        pixels[width * 300 + 17] = 70000;  // in a late block
        pixels[width * first_row + 5] = -1;
        pixels[width * 480 + 3] = 65536;
        const bytes file = encoded(width, height, pixels);
        const std::string expected = "pixel " + std::to_string(width * first_row + 5) + " (row " +
                                     std::to_string(first_row) +
                                     ", column 5) is -1, outside the range of uint16";
        for (const unsigned threads : {1u, 2u, 4u, 8u}) {
            qev::reader image(file, {.threads = threads});
            std::vector<std::uint16_t> out(image.pixel_count());
            try {
                image.decode(out);
                ADD_FAILURE() << "decoded with a pixel of -1 on " << threads << " threads";
            } catch (const qev::pixel_overflow& e) {
                EXPECT_EQ(e.what(), expected) << threads << " threads";
            }
        }
    }
}

// Readers on many threads at once, with automatic thread counts: the count of
// readers in flight changes under them.
TEST(parallel_decode, concurrent_readers_agree) {
    std::mt19937_64 rng(7);
    const std::size_t width = 1031, height = 777;
    const std::vector<std::int32_t> pixels = pixels_in(rng, width * height, -70000, 70000, 0.01);
    const bytes file = encoded(width, height, pixels);
    std::vector<int> agreed(6, 0);
    std::vector<std::thread> readers;
    for (std::size_t k = 0; k < agreed.size(); ++k) {
        readers.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round) {
                qev::reader image(file, {.threads = k % 2 == 0 ? 0u : 3u});
                std::vector<std::int32_t> out(image.pixel_count());
                image.decode(out);
                agreed[k] += out == pixels;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    for (std::size_t k = 0; k < agreed.size(); ++k) EXPECT_EQ(agreed[k], 3) << "reader " << k;
}

// Another process may shorten a file after its LUT was checked. The threads
// then find its end where the differences should be and refuse it, as one
// thread does, rather than fault on pages that are no longer there.
TEST(parallel_decode, file_truncated_after_checking_is_refused) {
    std::mt19937_64 rng(13);
    const std::size_t width = 2048, height = 1024;
    const bytes file = encoded(width, height, pixels_in(rng, width * height, 0, 4095, 0.01));
    for (const unsigned threads : {1u, 4u}) {
        const int fd = qevtest::anonymous_file();
        ASSERT_EQ(::write(fd, file.data(), static_cast<unsigned>(file.size())),
                  static_cast<ssize_t>(file.size()));
        ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
        qev::reader image(fd, {.threads = threads});
        std::vector<std::int32_t> out(image.pixel_count());
        qevtest::resize_file(fd, file.size() / 2);
        EXPECT_THROW(image.decode(out), qev::truncated_file) << threads << " threads";
        ::close(fd);
    }
}

// A child process made by fork() has none of its parent's helper threads, and
// starts its own.
#if !defined(_WIN32)  // which has no fork()
TEST(parallel_decode, forked_child_decodes_on_threads) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot follow threads started after a fork";
#elif defined(QEV_TESTS_UNDER_EMULATOR)
    GTEST_SKIP() << "qemu-user cannot start threads in a child forked from a process with threads";
#endif
    std::mt19937_64 rng(11);
    const std::size_t width = 300, height = 300;
    const std::vector<std::int32_t> pixels = pixels_in(rng, width * height, 0, 4095, 0.01);
    const bytes file = encoded(width, height, pixels);
    const auto decode = [&] {
        qev::reader image(file, {.threads = 4});
        std::vector<std::int32_t> out(image.pixel_count());
        image.decode(out);
        return out == pixels;
    };
    ASSERT_TRUE(decode());  // the parent's helpers now exist
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(decode() && decode() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(decode());
}
#endif

} // namespace
