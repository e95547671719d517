// libqev: reads and writes images stored as planar-prediction differences.
//
// Reading takes three steps, each of which may be asked for on its own:
//
//     qev::reader image = qev::reader::open("frame.qev");
//     const qev::header& hdr = image.header();         // the six header fields
//     std::vector<std::int32_t> pixels(image.pixel_count());
//     image.decode(pixels);                             // row by row, width x height
//
// header() reads only the 32 bytes of the header. pixel_count() reads and
// checks the LUT and makes sure the input holds every pixel's bytes, so a
// damaged file is refused before the caller allocates anything for it, and
// the count it returns is safe to allocate. decode() writes every pixel of
// the caller's memory and nothing else, as int32 or, where the pixels fit, as
// uint16, int16 or uint8, on one thread or several (read_options::threads).
//
// Every fault of a file is one of the exception types below; a reader that
// has thrown one is spent. Readers are not shared between threads, but any
// number of readers may run at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The library's version. Release numbers are read from these lines by the
// build and the Python package's metadata, so they are the one place it is set.
#define QEV_VERSION_MAJOR 0
#define QEV_VERSION_MINOR 1
#define QEV_VERSION_PATCH 0

// What the library exports. It is built with every other symbol hidden, so
// that a program or module that links it sees this header's API and nothing
// of how it is done.
#if defined(__GNUC__)
#define QEV_API __attribute__((visibility("default")))
#else
#define QEV_API
#endif

namespace qev {

// The version of the library linked, "MAJOR.MINOR.PATCH", which may differ
// from the QEV_VERSION_* of the header a program was compiled with.
QEV_API const char* version();

// The six signed 32-bit fields that follow the file's 8-byte prefix, in file
// order. Only width and height take part in decoding; the others are reported
// as stored.
struct header {
    std::int32_t version = 1;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bits_per_pixel = 32;
    std::int32_t bytes_per_pixel = 4;
    std::int32_t compressed = 1;

    friend bool operator==(const header&, const header&) = default;
};

// ---------------------------------------------------------------------------
// Errors. Each names a kind of fault; what() says where it was met. Their
// destructors are defined in the library, which thereby holds the one copy of
// each type's identity that every module catching it shares.

// The base of every fault in a file or its input, and of pixels that do not
// fit the type they are decoded into.
class QEV_API error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~error() override;
};

// The input ends before a part that the header and LUT promise:
// "file ends at byte N, inside the <part> (bytes A to B)".
class QEV_API truncated_file : public error {
public:
    truncated_file(const char* part, std::uint64_t part_begin, std::uint64_t part_end,
                   std::uint64_t file_end);
    ~truncated_file() override;
};

// A field holds a value that no image can have: dimensions that are not
// positive or exceed 2^31 - 1 pixels, or a LUT too short for the image.
class QEV_API invalid_file : public error {
public:
    using error::error;
    ~invalid_file() override;
};

// A used width code is 3: "unrecogonized LUT value" (the spelling is the
// reader's historical text, kept because callers match on it).
class QEV_API invalid_lut_code : public invalid_file {
public:
    invalid_lut_code();
    ~invalid_lut_code() override;
};

// The LUT size field is negative: a table that cannot exist.
class QEV_API unallocatable_lut : public error {
public:
    using error::error;
    ~unallocatable_lut() override;
};

// The operating system refused to open, read or write the file; error_number
// is the errno it gave.
class QEV_API io_error : public error {
public:
    explicit io_error(int error_number);
    ~io_error() override;
    int error_number;
};

// A pixel does not fit in the type the caller decodes into: the first such
// pixel in row-major order, by its index, row and column, with the value the
// file gives it. What the caller's span then holds is unspecified.
// "pixel 1027 (row 1, column 3) is 70000, outside the range of uint16"
class QEV_API pixel_overflow : public error {
public:
    pixel_overflow(std::size_t pixel, std::size_t pixel_row, std::size_t pixel_column,
                   std::int32_t pixel_value, const char* type);
    ~pixel_overflow() override;
    std::size_t index;
    std::size_t row;
    std::size_t column;
    std::int32_t value;
};

// Memory for a buffer the input needs could not be had: "cannot allocate N
// bytes for the LUT of a W x H image". It is a std::bad_alloc, so code that
// treats allocation failures alike keeps doing so.
class QEV_API out_of_memory : public std::bad_alloc {
public:
    out_of_memory(std::size_t bytes, std::string_view what);
    ~out_of_memory() override;
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// ---------------------------------------------------------------------------
// Reading

// How many of an image's differences its file stores in each width, which
// is what decides how much smaller than the raw pixels it is.
struct difference_widths {
    std::uint64_t one_byte = 0;
    std::uint64_t two_bytes = 0;
    std::uint64_t four_bytes = 0;

    friend bool operator==(const difference_widths&, const difference_widths&) = default;
};

enum class kernel {
    best,    // the fastest this CPU runs (AVX2 on x86-64 processors that have it)
    scalar,  // the portable one; results are identical
};

// Called when a signal interrupts a blocking system call on a descriptor or
// path (an open, a read, a write). It may throw to abandon the call; if it
// returns, the call is retried. It carries whatever state its caller needs.
using interrupt_handler = std::function<void()>;

struct read_options {
    kernel decoder = kernel::best;
    // Runs when a signal interrupts a blocking open or read. Without one,
    // interrupted calls are retried silently.
    interrupt_handler on_interrupt;
    // Threads that decode one image. The image is split into runs of rows
    // that threads decode at once; the pixels are the same whatever the
    // count. Only input in memory and regular files are split; pipes and
    // read functions are decoded on the calling thread.
    //   1       the calling thread alone.
    //   N > 1   up to N: the calling thread and up to N - 1 helpers from a
    //           pool that is started once per process and kept; fewer when
    //           the image has too few pixels to give each thread several
    //           runs of at least 256 pixels.
    //   0       auto: one thread below 4 megapixels (where starting threads
    //           costs more than it gains); above, one thread per megapixel up
    //           to a fair share of the processors this process may run on,
    //           which is their count divided by the number of readers of this
    //           process between opening and the end of decoding. A reader in
    //           a pool that reads many files at once thus stays on its own
    //           thread.
    unsigned threads = 0;
};

// Fills the span it is given with up to its size of the next bytes of a
// stream and returns how many it wrote; 0 means the stream has ended.
using read_function = std::function<std::size_t(std::span<std::byte>)>;

class QEV_API reader {
public:
    // Opens a file by name (a FIFO blocks until a writer opens it). Refuses
    // a directory with io_error(EISDIR), as opening it for reading would.
    static reader open(const char* path, const read_options& options = {});
    // Reads from a descriptor the caller keeps open and owns, from its
    // current position on. Regular files' sizes are checked up front; pipes
    // and devices are read as streams.
    explicit reader(int fd, const read_options& options = {});
    // Reads from memory that outlives the reader; nothing is copied.
    explicit reader(std::span<const std::byte> bytes, const read_options& options = {});
    // Reads from any stream through a function, for example a file object of
    // another language.
    explicit reader(read_function read, const read_options& options = {});

    reader(reader&&) noexcept;
    reader& operator=(reader&&) noexcept;
    ~reader();

    // The header, read on the first call. Throws truncated_file for an input
    // shorter than 32 bytes and invalid_file for dimensions that are not
    // positive or whose product exceeds 2^31 - 1.
    const qev::header& header();

    // width x height, once the LUT has been read and checked and the input
    // is known to hold every pixel's bytes (for a stream that means reading
    // them ahead). Throws what header() throws, and truncated_file,
    // invalid_file, invalid_lut_code or unallocatable_lut in the order a
    // reader going through the file meets the faults.
    std::size_t pixel_count();

    // How many differences the file stores in 1, 2 and 4 bytes, counted from
    // the LUT, which is read and checked as pixel_count() does: the pixels
    // are not decoded. The LUT is let go once they are, so it is asked for
    // before decode(); afterwards it throws std::logic_error.
    qev::difference_widths difference_widths();

    // Decodes the pixels into exactly pixel_count() values, row-major; the
    // input is left just after the last difference. Throws
    // std::invalid_argument for a span of another size, before reading.
    // Every pixel fits an int32; into a narrower type, the first pixel that
    // does not fit is refused with pixel_overflow, as soon as it is met. The
    // span's memory is written once, and nothing else is allocated for the
    // pixels.
    void decode(std::span<std::int32_t> pixels);
    void decode(std::span<std::uint16_t> pixels);
    void decode(std::span<std::int16_t> pixels);
    void decode(std::span<std::uint8_t> pixels);

    // Bytes of the input consumed so far.
    std::uint64_t offset() const;

private:
    struct state;
    explicit reader(std::unique_ptr<state> s);
    template <typename T>
    void decode_into(std::span<T> pixels);
    std::unique_ptr<state> state_;
};

// Whether kernel::best runs a vector kernel on this CPU, and which.
QEV_API const char* best_kernel_name();

// ---------------------------------------------------------------------------
// Writing

struct write_options {
    // Stored as is in the first 8 bytes; readers skip it.
    std::array<std::byte, 8> prefix = {std::byte{'Q'}, std::byte{'E'}, std::byte{'V'},
                                       std::byte{'I'}, std::byte{'M'}, std::byte{'A'},
                                       std::byte{'G'}, std::byte{'E'}};
};

// Takes each piece of an encoded file in order.
using write_function = std::function<void(std::span<const std::byte>)>;

// Encodes hdr.width x hdr.height pixels, row-major, each difference in the
// narrowest of 1, 2 or 4 bytes, with a LUT of exactly the bytes the codes
// need and a zero word after it. Throws std::invalid_argument when the
// dimensions are not positive, exceed 2^31 - 1 pixels or do not match the
// span. The fields other than width and height are stored as given.
QEV_API void encode(const header& hdr, std::span<const std::int32_t> pixels,
                    const write_function& write, const write_options& options = {});
QEV_API std::vector<std::byte> encode(const header& hdr, std::span<const std::int32_t> pixels,
                                      const write_options& options = {});
// Writes to a descriptor the caller owns, at its current position.
QEV_API void encode_to_descriptor(int fd, const header& hdr,
                                  std::span<const std::int32_t> pixels,
                                  const write_options& options = {});
// Writes a new file under a temporary name in the same folder and renames it
// into place once whole, so the file appears complete or not at all.
QEV_API void encode_to_path(const char* path, const header& hdr,
                            std::span<const std::int32_t> pixels, const write_options& options = {});

} // namespace qev
