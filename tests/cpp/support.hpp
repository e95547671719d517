// What the C++ tests share: files laid out byte by byte without the library's
// encoder, the five kinds of input a reader takes, and scratch folders.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "qev/qev.hpp"

namespace qevtest {

using bytes = std::vector<std::byte>;

// Where the reference vectors are, from the command line (see main.cpp).
const std::filesystem::path& vectors_dir();

struct image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::int32_t> pixels;  // row-major
};

// The stored difference of each pixel after the first width + 1: the pixel
// less P[i-1] + P[i-W] - P[i-W-1], modulo 2^32.
std::vector<std::int32_t> differences_of(const image& img);

// 0, 1 or 2: the narrowest of 1, 2 or 4 bytes that holds d.
unsigned narrowest_code(std::int32_t d);

// An image whose differences are exactly the given ones (the leading values
// are `leading`, the rest follows from the prediction).
image image_from_differences(std::int32_t width, std::int32_t height,
                             std::span<const std::int32_t> leading,
                             std::span<const std::int32_t> differences);

// Every field of a file, each settable to anything.
struct layout {
    std::array<std::uint8_t, 8> prefix = {'Q', 'E', 'V', 'I', 'M', 'A', 'G', 'E'};
    qev::header hdr{};
    std::optional<std::int32_t> lut_size;  // the LUT's length unless set
    std::vector<std::uint8_t> lut;
    std::int32_t word_after_lut = 0;
    std::vector<std::int32_t> leading;
    std::vector<std::uint8_t> differences;  // already packed
    std::vector<std::uint8_t> trailing;

    bytes file() const;
    // Offsets of the parts in file().
    std::size_t lut_begin() const { return 36; }
    std::size_t leading_begin() const { return 40 + lut.size(); }
    std::size_t differences_begin() const { return leading_begin() + 4 * leading.size(); }
    std::size_t differences_end() const { return differences_begin() + differences.size(); }
};

struct layout_options {
    unsigned min_code = 0;        // store every difference at least this wide
    unsigned unused_code = 0;     // fills the code pairs after the last difference
    std::vector<std::uint8_t> surplus_lut;
    std::vector<std::uint8_t> trailing;
    // Per difference, a code at least as wide as its narrowest; overrides min_code.
    std::vector<unsigned> codes;
};

// Lays out an image by hand: the tests' own writer, sharing nothing with qev::encode.
layout lay_out(const image& img, const layout_options& options = {});

// Sets the code of difference j in a laid-out file.
void set_code(bytes& file, std::size_t j, unsigned code);

// Overwrites 4 bytes at offset with value, little-endian.
void put_int32(bytes& file, std::size_t offset, std::int32_t value);

// ---------------------------------------------------------------------------
// Reading

struct decoded {
    qev::header hdr{};
    std::vector<std::int32_t> pixels;
    std::uint64_t end = 0;  // offset() after decode
};

// header(), pixel_count(), decode() and offset() of a reader, in that order.
decoded read_all(qev::reader& r);

// The kinds of input a reader takes. Each lays the same bytes before the reader.
enum class source { memory, path, descriptor, pipe, read_function };
const char* name_of(source s);
inline constexpr std::array<source, 5> all_sources = {
    source::memory, source::path, source::descriptor, source::pipe, source::read_function};
const char* name_of(qev::kernel k);
inline constexpr std::array<qev::kernel, 2> all_kernels = {qev::kernel::best, qev::kernel::scalar};

// Reads data from the given kind of input with the given kernel; exceptions
// pass through. A pipe is filled by a thread, in writes of odd sizes.
decoded read_from(source s, const bytes& data, qev::kernel k = qev::kernel::best);

// ---------------------------------------------------------------------------
// Scratch space

// A new empty folder, removed with everything in it at the end of its scope.
class scratch_folder {
public:
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const bytes& data) const;
    // Names of everything in the folder, sorted.
    std::vector<std::string> listing() const;

private:
    std::filesystem::path path_;
};

bytes read_file(const std::filesystem::path& path);
// The characters of s as bytes.
bytes text(const std::string& s);

// A file's name as the library takes it: UTF-8, which on POSIX systems is
// the name's own bytes.
std::string name(const std::filesystem::path& path);
// open(path, flags, mode), closed on exec, and in binary mode on Windows.
int open_file(const std::filesystem::path& path, int flags, int mode = 0644);
// pipe(): ends[0] reads, ends[1] writes; both closed on exec, binary on Windows.
void make_pipe(int ends[2]);
// A new regular file with no name that lasts until its descriptor is closed
// (in memory on Linux; on Windows, a temporary file deleted on close),
// open for reading and writing.
int anonymous_file();
// Cuts or extends the file of fd to size bytes.
void resize_file(int fd, std::uint64_t size);
// Every byte that fd gives from its position on, up to its end.
bytes read_rest(int fd);

// The rows of a text table such as tests/faults.txt: one a line, its fields
// between " | " with the spaces around them trimmed; blank lines and lines
// that start with '#' are skipped. A file that cannot be read has no rows.
std::vector<std::vector<std::string>> read_table(const std::filesystem::path& path);

// Pseudo-random pixels, with differences of every width: each pixel is its
// prediction plus a difference from a mix of small, medium and any values.
image random_image(std::mt19937& rng, std::int32_t width, std::int32_t height);

// Pixels in [low, high], smooth for the most part (one-byte differences),
// with jumps anywhere in the range at a rate of `jumps`: every stored width
// turns up, and values sit at the edges of the narrow types.
std::vector<std::int32_t> pixels_in(std::mt19937_64& rng, std::size_t count, std::int64_t low,
                                    std::int64_t high, double jumps);

// An image of a table of cases that pixels_in makes: its size, the range of
// its values and how often they jump.
struct image_case {
    const char* name;
    std::size_t width;
    std::size_t height;
    std::int64_t low;
    std::int64_t high;
    double jumps;
};

// GoogleTest names a case's parameter by its name.
inline void PrintTo(const image_case& c, std::ostream* os) { *os << c.name; }

// The file qev::encode makes of a width x height image.
bytes encoded(std::size_t width, std::size_t height, const std::vector<std::int32_t>& pixels);

// The name of a pixel type, as qev::pixel_overflow gives it.
template <typename T>
const char* type_name() {
    if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
    else return "uint8";
}

// The errno of the qev::io_error that work throws, or 0 when it throws none.
inline int io_error_number(const std::function<void()>& work) {
    try {
        work();
    } catch (const qev::io_error& e) {
        return e.error_number;
    }
    return 0;
}

#if !defined(_WIN32)
// Sets a limit on the size of files this process writes, so that a write
// fails part way with EFBIG, and puts both back afterwards.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }

private:
    rlimit saved_{};
    void (*saved_handler_)(int);
};
#endif

} // namespace qevtest
