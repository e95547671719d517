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
//
// This header is the whole C++ API, and it is header-only: each call goes
// through the C interface of <qev/qev.h>, which the library exports alone.
// No C++ type, exception or allocation crosses from the library into a
// program or module, so each may carry a C++ runtime of its own: the
// exceptions below are made here, from the library's error objects, and the
// callbacks the library calls (read and write functions, interrupt handlers)
// catch whatever they throw and hand it back here once the call returns.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qev/qev.h"  // also the QEV_VERSION_* macros

namespace qev {

/// The version of the library linked, "MAJOR.MINOR.PATCH", which may differ
/// from the QEV_VERSION_* of the header a program was compiled with.
inline const char* version() { return qev_version(); }

/// The bytes of a file's header: the 8-byte prefix and the six fields of
/// qev::header. Reading the header alone reads exactly these.
inline constexpr std::size_t header_bytes = 32;

/// The most helper threads the library starts for reads and writes, however
/// many are asked for; qevio takes a larger count as this one.
inline constexpr unsigned max_threads = 256;

/// The six signed 32-bit fields that follow the file's 8-byte prefix, in file
/// order. Only width and height take part in decoding; the others are reported
/// as stored.
struct header {
    std::int32_t version = 1;          ///< Reported only.
    std::int32_t width = 0;            ///< Pixels in a row.
    std::int32_t height = 0;           ///< Rows.
    std::int32_t bits_per_pixel = 32;  ///< Reported only.
    std::int32_t bytes_per_pixel = 4;  ///< Reported only.
    std::int32_t compressed = 1;       ///< Reported only: every file is decoded the same way.

    /// Field by field.
    friend bool operator==(const header&, const header&) = default;
};

// ---------------------------------------------------------------------------
// Errors. Each names a kind of fault; what() says where it was met. The
// library makes them with the constructors that form their messages, and
// this header makes them again from its error object with the message and
// fields as they were.

/// The base of every fault in a file or its input, and of pixels that do not
/// fit the type they are decoded into.
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The input ends before a part that the header and LUT promise:
/// "file ends at byte N, inside the <part> (bytes A to B)".
class truncated_file : public error {
public:
    /// The part by name and its byte range, and the offset where the input ends.
    truncated_file(const char* part, std::uint64_t begin, std::uint64_t end,
                   std::uint64_t input_end)
        : error("file ends at byte " + std::to_string(input_end) + ", inside the " + part +
                " (bytes " + std::to_string(begin) + " to " + std::to_string(end) + ")"),
          part_begin(begin),
          part_end(end),
          file_end(input_end) {}
    /// A message made elsewhere, with the fields it names.
    truncated_file(const std::string& what, std::uint64_t begin, std::uint64_t end,
                   std::uint64_t input_end)
        : error(what), part_begin(begin), part_end(end), file_end(input_end) {}
    std::uint64_t part_begin;  ///< Where the part that the input ends inside begins.
    std::uint64_t part_end;    ///< Where that part would end.
    std::uint64_t file_end;    ///< The offset at which the input ends.
};

/// A field holds a value that no image can have: dimensions that are not
/// positive or exceed 2^31 - 1 pixels, or a LUT too short for the image.
class invalid_file : public error {
public:
    using error::error;
};

/// A used width code is 3: "unrecogonized LUT value" (the spelling is the
/// reader's historical text, kept because callers match on it).
class invalid_lut_code : public invalid_file {
public:
    invalid_lut_code() : invalid_file("unrecogonized LUT value") {}
};

/// The LUT size field is negative: a table that cannot exist.
class unallocatable_lut : public error {
public:
    using error::error;
};

/// The operating system refused to open, read or write the file; error_number
/// is the errno it gave.
class io_error : public error {
public:
    /// what() is the system's text for error_number (strerror).
    explicit io_error(int number) : error(std::strerror(number)), error_number(number) {}
    /// A message made elsewhere, for the errno number: that of a call given a
    /// file name names it ("missing.qev: No such file or directory").
    io_error(const std::string& what, int number) : error(what), error_number(number) {}
    int error_number;  ///< The errno of the failed call.
};

/// A pixel does not fit in the type the caller decodes into: the first such
/// pixel in row-major order, by its index, row and column, with the value the
/// file gives it. What the caller's span then holds is unspecified.
/// "pixel 1027 (row 1, column 3) is 70000, outside the range of uint16"
class pixel_overflow : public error {
public:
    /// The pixel, where it lies, its value and the name of the type it does not fit.
    pixel_overflow(std::size_t pixel, std::size_t pixel_row, std::size_t pixel_column,
                   std::int32_t pixel_value, const char* type)
        : pixel_overflow("pixel " + std::to_string(pixel) + " (row " + std::to_string(pixel_row) +
                             ", column " + std::to_string(pixel_column) + ") is " +
                             std::to_string(pixel_value) + ", outside the range of " + type,
                         pixel, pixel_row, pixel_column, pixel_value) {}
    /// A message made elsewhere, with the fields it names.
    pixel_overflow(const std::string& what, std::size_t pixel, std::size_t pixel_row,
                   std::size_t pixel_column, std::int32_t pixel_value)
        : error(what), index(pixel), row(pixel_row), column(pixel_column), value(pixel_value) {}
    std::size_t index;   ///< Row-major index of the pixel.
    std::size_t row;     ///< Its row.
    std::size_t column;  ///< Its column.
    std::int32_t value;  ///< The value the file gives it.
};

/// Memory for a buffer the input needs could not be had:
/// "cannot allocate N bytes for the LUT of a W x H image". It is a
/// std::bad_alloc, so code that treats allocation failures alike keeps doing so.
class out_of_memory : public std::bad_alloc {
public:
    /// The size asked for, and what it was for ("the LUT of a W x H image").
    out_of_memory(std::size_t size, std::string_view what)
        : out_of_memory(
              "cannot allocate " + std::to_string(size) + " bytes for " + std::string(what), size) {
    }
    /// A message made elsewhere, for the size it names.
    out_of_memory(const std::string& what, std::size_t size)
        : bytes(size), what_(std::make_shared<const std::string>(what)) {}
    /// "cannot allocate N bytes for ..."
    const char* what() const noexcept override { return what_->c_str(); }

    std::size_t bytes;  ///< The size asked for.

private:
    // Shared, so that copying the exception cannot throw.
    std::shared_ptr<const std::string> what_;
};

// ---------------------------------------------------------------------------
// Reading

/// How many of an image's differences its file stores in each width, which
/// is what decides how much smaller than the raw pixels it is.
struct difference_widths {
    std::uint64_t one_byte = 0;    ///< Differences stored in 1 byte (code 0).
    std::uint64_t two_bytes = 0;   ///< In 2 bytes (code 1).
    std::uint64_t four_bytes = 0;  ///< In 4 bytes (code 2).

    /// Count by count.
    friend bool operator==(const difference_widths&, const difference_widths&) = default;
};

/// The decoding kernel a reader runs; both give the same pixels.
enum class kernel {
    best,    ///< the fastest this CPU runs (AVX2 on x86-64 processors that have it)
    scalar,  ///< the portable one; results are identical
};

/// Called when a signal interrupts a blocking system call on a descriptor or
/// path (an open, a read, a write). It may throw to abandon the call; if it
/// returns, the call is retried. It carries whatever state its caller needs.
using interrupt_handler = std::function<void()>;

/// How a reader reads: its kernel, what a signal during a wait does, and how
/// many threads decode one image.
struct read_options {
    kernel decoder = kernel::best;  ///< The kernel that decodes.
    /// Runs when a signal interrupts a blocking open or read. Without one,
    /// interrupted calls are retried silently.
    interrupt_handler on_interrupt;
    /// Threads that decode one image. The image is split into runs of rows
    /// that threads decode at once; the pixels are the same whatever the
    /// count. Only input in memory and regular files are split; pipes and
    /// read functions are decoded on the calling thread.
    ///
    /// - 1: the calling thread alone.
    /// - N > 1: up to N: the calling thread and up to N - 1 helpers from a
    ///   pool that is started once per process and kept; fewer when the image
    ///   has too few pixels to give each thread several runs of at least 256
    ///   pixels.
    /// - 0: auto: one thread below 4 megapixels (where starting threads costs
    ///   more than it gains); above, one thread per megapixel up to a fair
    ///   share of the processors this process may run on, which is their
    ///   count divided by the number of readers of this process between
    ///   opening and the end of decoding. A reader in a pool that reads many
    ///   files at once thus stays on its own thread.
    unsigned threads = 0;
};

/// Fills the span it is given with up to its size of the next bytes of a
/// stream and returns how many it wrote; 0 means the stream has ended.
using read_function = std::function<std::size_t(std::span<std::byte>)>;

/// Fills the span it is given with up to its size of the input's bytes from
/// `offset` on and returns how many it wrote: fewer only at the end of the
/// input. A store that serves byte ranges (an object behind a URL) is read
/// so, and only the ranges the reader needs are asked for.
using read_at_function = std::function<std::size_t(std::uint64_t offset, std::span<std::byte>)>;

namespace detail {
struct callbacks;
}

/// One image's input, read in three steps: header(), pixel_count() or
/// select_rows(), decode().
class reader {
public:
    /// Opens a file by name (a FIFO blocks until a writer opens it). Refuses
    /// a directory with io_error(EISDIR), as opening it for reading would.
    static reader open(const char* path, const read_options& options = {});
    /// Reads from a descriptor the caller keeps open and owns, from its
    /// current position on. Regular files' sizes are checked up front; pipes
    /// and devices are read as streams.
    explicit reader(int fd, const read_options& options = {});
    /// Reads from memory that outlives the reader; nothing is copied.
    explicit reader(std::span<const std::byte> bytes, const read_options& options = {});
    /// Reads from any stream through a function, for example a file object of
    /// another language.
    explicit reader(read_function read, const read_options& options = {});
    /// Reads an input of `size` bytes through a function that reads at any
    /// offset, on the calling thread; what a row band does not need is never
    /// asked for.
    reader(read_at_function read_at, std::uint64_t size, const read_options& options = {});

    /// Readers move, and are not copied.
    reader(reader&&) noexcept;
    /// Readers move, and are not copied.
    reader& operator=(reader&&) noexcept;
    ~reader();

    /// The header, read on the first call. Throws truncated_file for an input
    /// shorter than 32 bytes and invalid_file for dimensions that are not
    /// positive or whose product exceeds 2^31 - 1.
    const qev::header& header();

    /// width x height, once the LUT has been read and checked and the input
    /// is known to hold every pixel's bytes (for a stream that means reading
    /// them ahead). After select_rows(), the band's count, which it returned. Throws what header()
    /// throws, and truncated_file, invalid_file, invalid_lut_code or unallocatable_lut in the order
    /// a reader going through the file meets the faults.
    std::size_t pixel_count();

    /// Makes decode() decode rows [first, first + count) alone, and returns
    /// count x width, the size of the span it then takes. Called instead of
    /// pixel_count() (or after it), before decode(). The rows before the band
    /// are summed without being stored, and nothing after the band's last
    /// difference is read: of the LUT, only the codes up to the band's end
    /// (a source that can skip passes over the rest without reading it).
    /// The faults are those a whole read meets before the band's end, with
    /// the same messages: the band of a file damaged after it reads well.
    /// An empty band (count 0) reads the header alone. Throws
    /// std::out_of_range for rows outside the image, before reading past the
    /// header; after decode(), std::logic_error.
    std::size_t select_rows(std::size_t first, std::size_t count);

    /// How many differences the file stores in 1, 2 and 4 bytes, counted from
    /// the LUT, which is read and checked as pixel_count() does: the pixels
    /// are not decoded. After select_rows(), those up to the band's end. The LUT is let go once
    /// they are, so it is asked for before decode(); afterwards it throws std::logic_error.
    qev::difference_widths difference_widths();

    /// Decodes the pixels into exactly pixel_count() values, row-major (the
    /// band's after select_rows()); the input is left just after the last
    /// difference read. Throws
    /// std::invalid_argument for a span of another size, before reading.
    /// Every pixel fits an int32; into a narrower type, the first pixel that
    /// does not fit is refused with pixel_overflow, as soon as it is met. The
    /// span's memory is written once, and nothing else is allocated for the
    /// pixels.
    void decode(std::span<std::int32_t> pixels);
    /// decode() into uint16: pixel_overflow for the first pixel outside 0 to 65535.
    void decode(std::span<std::uint16_t> pixels);
    /// decode() into int16: pixel_overflow for the first pixel outside -32768 to 32767.
    void decode(std::span<std::int16_t> pixels);
    /// decode() into uint8: pixel_overflow for the first pixel outside 0 to 255.
    void decode(std::span<std::uint8_t> pixels);

    /// Bytes of the input consumed so far.
    std::uint64_t offset() const;

private:
    reader(const read_options& options, read_function read, read_at_function read_at);
    template <typename Open>
    void open_with(const read_options& options, Open&& open);
    template <typename Call>
    void call(Call&& c);
    void decode_into(void* pixels, std::size_t count, qev_pixel_type type);

    // What the library calls back, where moving the reader leaves it.
    std::unique_ptr<detail::callbacks> callbacks_;
    qev_reader* handle_ = nullptr;
    qev::header header_{};
};

/// Whether kernel::best runs a vector kernel on this CPU, and which.
inline const char* best_kernel_name() { return qev_best_kernel_name(); }

// ---------------------------------------------------------------------------
// Writing

/// How a file is written.
struct write_options {
    /// Stored as is in the first 8 bytes; readers skip it.
    std::array<std::byte, 8> prefix = {std::byte{'Q'}, std::byte{'E'}, std::byte{'V'},
                                       std::byte{'I'}, std::byte{'M'}, std::byte{'A'},
                                       std::byte{'G'}, std::byte{'E'}};
    /// The kernel that encodes; the bytes written are the same with either.
    kernel encoder = kernel::best;
    /// Threads that encode one image, as read_options::threads: 1 the calling
    /// thread alone, N > 1 up to N (helpers from the same pool), 0 automatic
    /// by the same rule as reading. The bytes written are the same whatever
    /// the count and the kernel.
    unsigned threads = 0;
    /// Called when a signal interrupts a blocking open or write of a
    /// descriptor or path (a FIFO whose reader is slow, say), and after a
    /// write that took only part of its bytes, which is how a signal ends a
    /// write that has begun. It may throw to abandon the write; if it
    /// returns, the write goes on. Without one, it goes on silently.
    interrupt_handler on_interrupt;
};

// Every pixel type of the library, each once as X(name, type), in the order
// of pixel_view::type: the encoder reads each as it is, and reader::decode()
// writes every one but int8. The library's instantiations, its kernels'
// dispatch and the Python bindings expand these lists too.
#define QEV_DECODED_PIXEL_TYPES(X) \
    X(int32, std::int32_t) X(uint16, std::uint16_t) X(int16, std::int16_t) X(uint8, std::uint8_t)
#define QEV_PIXEL_TYPES(X) QEV_DECODED_PIXEL_TYPES(X) X(int8, std::int8_t)

#define QEV_PIXEL_TYPE_IS(name, pixel) || std::is_same_v<T, pixel>
/// The pixel types the encoder reads as they are.
template <typename T>
concept encodable_pixel = false QEV_PIXEL_TYPES(QEV_PIXEL_TYPE_IS);
#undef QEV_PIXEL_TYPE_IS

/// The pixels of an image to encode, row-major: a contiguous range (a span, a
/// vector, an array) of an encodable_pixel type, read where it is, never
/// copied. Every value is stored as the int32 it equals.
class pixel_view {
public:
#define QEV_PIXEL_TYPE_NAME(name, pixel) name,
    /// The element type of the pixels viewed.
    enum class type { QEV_PIXEL_TYPES(QEV_PIXEL_TYPE_NAME) };
#undef QEV_PIXEL_TYPE_NAME

    /// Views the pixels of any contiguous range of an encodable_pixel type.
    template <std::ranges::contiguous_range R>
        requires encodable_pixel<std::remove_cv_t<std::ranges::range_value_t<R>>>
    pixel_view(const R& pixels)  // NOLINT(google-explicit-constructor): spans and vectors alike
        : data_(std::ranges::data(pixels)),
          size_(std::ranges::size(pixels)),
          type_(type_of<std::remove_cv_t<std::ranges::range_value_t<R>>>()) {}

    /// The first pixel.
    const void* data() const { return data_; }
    /// How many pixels there are.
    std::size_t size() const { return size_; }
    /// What type each pixel is.
    type pixel_type() const { return type_; }

private:
    template <encodable_pixel T>
    static constexpr type type_of() {
#define QEV_PIXEL_TYPE_OF(name, pixel) \
    if constexpr (std::is_same_v<T, pixel>) return type::name;
        QEV_PIXEL_TYPES(QEV_PIXEL_TYPE_OF)
#undef QEV_PIXEL_TYPE_OF
    }

    const void* data_;
    std::size_t size_;
    type type_;
};

// Every function below encodes hdr.width x hdr.height pixels, each
// difference in the narrowest of 1, 2 or 4 bytes, with a LUT of exactly the
// bytes the codes need and a zero word after it. Each throws
// std::invalid_argument when the dimensions are not positive, exceed
// 2^31 - 1 pixels or do not match the pixels, before anything is written.
// The fields other than width and height are stored as given.
//
// Each pixel is read once: the width code of every stored difference comes
// from the value stored, so pixels that another thread changes meanwhile may
// come out torn but the file is always a valid one.

/// The most bytes an image of hdr's dimensions can take: every difference in
/// 4 bytes. A buffer this size always holds the file.
inline std::size_t encoded_size_bound(const header& hdr);

/// Exactly the bytes the file of these pixels takes (one pass over them).
inline std::size_t encoded_size(const header& hdr, pixel_view pixels,
                                const write_options& options = {});

/// Encodes into the caller's memory and returns the bytes written, from the
/// start of out. Throws std::length_error when out cannot hold the file, in
/// which case what out holds is unspecified; encoded_size_bound() bytes
/// always suffice. Nothing is allocated beyond about a MiB per thread.
inline std::size_t encode_into(const header& hdr, pixel_view pixels, std::span<std::byte> out,
                               const write_options& options = {});

/// Takes each piece of an encoded file in order.
using write_function = std::function<void(std::span<const std::byte>)>;

/// Encodes, then hands the file to write in pieces, in order. The encoded file
/// is held in memory once, in a buffer that grows to its size.
inline void encode(const header& hdr, pixel_view pixels, const write_function& write,
                   const write_options& options = {});
inline std::vector<std::byte> encode(const header& hdr, pixel_view pixels,
                                     const write_options& options = {});
/// Writes to a descriptor the caller owns, at its current position. A
/// regular file (not opened to append) is written by the calling thread as
/// helper threads encode, with no copy of the file in memory, and its
/// position is left at the file's end; anything else takes the bytes in
/// order once encoded.
inline void encode_to_descriptor(int fd, const header& hdr, pixel_view pixels,
                                 const write_options& options = {});
/// Writes the file named path as write_file does, as encode_to_descriptor
/// writes. The image is checked before anything is opened: a refused image
/// leaves every file as it was.
inline void encode_to_path(const char* path, const header& hdr, pixel_view pixels,
                           const write_options& options = {});

/// Writes a file by name the way an editor saves one, for qev files and any
/// other output alike:
///   - Symbolic links are followed: their target is written, the link kept.
///   - A FIFO, a device, a socket or a link of procfs that names an open
///     file (/dev/fd/3, /proc/self/fd/3; /dev/stdout leads there) is opened
///     and written directly, whatever it is: a pipe, a deleted file. A
///     regular file written so ends where the new contents end.
///   - Anything else is written as a new file beside the old one and put in
///     its place once whole, so the name holds the old file or the whole new
///     one, never a part. A writer that fails leaves nothing behind. The new
///     file is unnamed until then where the filesystem allows it (Linux's
///     O_TMPFILE), so a writer that is killed leaves nothing either, save a
///     whole new file under a ".qev-" name when killed between linking it
///     there and renaming it over the old one. Elsewhere (FUSE, NFS, SMB) it
///     has such a name from the start, locked while its writer runs, and a
///     writer killed mid-write leaves it partly written until the next
///     write into the folder removes every one whose lock nobody holds.
///   - A file that cannot be replaced but can be written (a sticky folder's
///     file of another user, a read-only folder's, a file mounted on its
///     own) is written in place, as careful editors then do: the new file
///     copied over it once whole where the folder takes one, otherwise the
///     file overwritten directly. A writer killed or failing then can leave
///     a part. A replaced file's mode is kept, and its owner
///     and group where the process may set them (otherwise the set-user-ID
///     and set-group-ID bits are dropped); a new file gets the mode open()
///     gives, 0666 less the umask.
/// Errors are io_error with the errno open() would give for the name
/// (EISDIR for a directory or a name ending in '/', ENOENT for a missing
/// folder, EACCES for a file or folder the process may not write, ...), or
/// the errno of the write that failed.
inline void write_file(const char* path, std::span<const std::byte> contents,
                       const interrupt_handler& on_interrupt = {});
/// The same, with produce writing the contents through the write function it
/// is given, in pieces of any size. If produce throws, the file is left as it
/// was (a FIFO or device has then had what was written so far).
inline void write_file(const char* path, const std::function<void(const write_function&)>& produce,
                       const interrupt_handler& on_interrupt = {});
/// Whether write_file writes path in place (a FIFO, a device, a folder, a
/// name ending in '/'), following links, rather than putting a new file in
/// its place. False for a name that cannot be looked up.
inline bool writes_in_place(const char* path);

// ---------------------------------------------------------------------------
// How the calls above go through the C interface. Nothing below is API.

namespace detail {

// The caller's callbacks, as the library calls them through the functions
// below, and the exception one of them threw, kept while the library ends the
// call and thrown again once the C function has returned.
struct callbacks {
    interrupt_handler on_interrupt;
    read_function read;
    read_at_function read_at;
    const write_function* write = nullptr;
    const std::function<void(const write_function&)>* produce = nullptr;
    std::exception_ptr failure;
};

// Runs a callback for the library: what it throws is kept in failure and the
// library is told with `failed`. A forced unwind (a thread that pthread_exit
// or a cancellation ends) and foreign exceptions have no exception_ptr: they
// go on unwinding through the library's frames, which let them pass.
template <typename Result, typename Call>
Result catching(std::exception_ptr& failure, Result failed, Call&& call) {
    try {
        return call();
    } catch (...) {
        if (!std::current_exception()) throw;
        failure = std::current_exception();
        return failed;
    }
}

inline int call_interrupt(void* context) {
    auto& c = *static_cast<callbacks*>(context);
    return catching(c.failure, 1, [&] {
        c.on_interrupt();
        return 0;
    });
}

inline std::ptrdiff_t call_read(void* context, void* buffer, std::size_t size) {
    auto& c = *static_cast<callbacks*>(context);
    return catching(c.failure, std::ptrdiff_t{-1}, [&] {
        const std::size_t got = c.read({static_cast<std::byte*>(buffer), size});
        // More than asked for is the library's to refuse, as long as it stays positive.
        return static_cast<std::ptrdiff_t>(
            std::min<std::size_t>(got, std::numeric_limits<std::ptrdiff_t>::max()));
    });
}

inline std::ptrdiff_t call_read_at(void* context, std::uint64_t offset, void* buffer,
                                   std::size_t size) {
    auto& c = *static_cast<callbacks*>(context);
    return catching(c.failure, std::ptrdiff_t{-1}, [&] {
        const std::size_t got = c.read_at(offset, {static_cast<std::byte*>(buffer), size});
        return static_cast<std::ptrdiff_t>(
            std::min<std::size_t>(got, std::numeric_limits<std::ptrdiff_t>::max()));
    });
}

inline int call_write(void* context, const void* bytes, std::size_t size) {
    auto& c = *static_cast<callbacks*>(context);
    return catching(c.failure, 1, [&] {
        (*c.write)({static_cast<const std::byte*>(bytes), size});
        return 0;
    });
}

// Ends a producer whose write the library could not make; the library then
// reports that failure itself.
struct library_write_failed {};

inline int call_produce(void* context, qev_write_fn write, void* write_context) {
    auto& c = *static_cast<callbacks*>(context);
    try {
        (*c.produce)([write, write_context](std::span<const std::byte> piece) {
            if (write(write_context, piece.data(), piece.size()) != 0) throw library_write_failed{};
        });
        return 0;
    } catch (const library_write_failed&) {
        return 1;
    } catch (...) {
        if (!std::current_exception()) throw;
        c.failure = std::current_exception();
        return 1;
    }
}

// Throws what a failed call came to: a callback's own exception if one was
// kept, else the exception the library's error object stands for. Takes the
// error object over.
[[noreturn]] inline void raise(qev_error* e, std::exception_ptr* failure) {
    const std::unique_ptr<qev_error, decltype(&qev_error_free)> owned(e, qev_error_free);
    if (failure != nullptr && *failure) std::rethrow_exception(std::exchange(*failure, nullptr));
    const std::string message = qev_error_message(e);
    switch (qev_error_status(e)) {
    case QEV_ERROR_TRUNCATED_FILE:
        throw truncated_file(message, qev_error_part_begin(e), qev_error_part_end(e),
                             qev_error_file_end(e));
    case QEV_ERROR_INVALID_FILE: throw invalid_file(message);
    case QEV_ERROR_INVALID_LUT_CODE: throw invalid_lut_code();
    case QEV_ERROR_UNALLOCATABLE_LUT: throw unallocatable_lut(message);
    case QEV_ERROR_IO: {
        // The file the call was given, as it was given, before the system's text.
        const char* path = qev_error_path(e);
        throw io_error(path != nullptr ? std::string(path) + ": " + message : message,
                       qev_error_errno(e));
    }
    case QEV_ERROR_PIXEL_OVERFLOW:
        throw pixel_overflow(message, qev_error_pixel_index(e), qev_error_pixel_row(e),
                             qev_error_pixel_column(e), qev_error_pixel_value(e));
    case QEV_ERROR_OUT_OF_MEMORY:
        if (qev_error_bytes(e) != 0) throw out_of_memory(message, qev_error_bytes(e));
        throw std::bad_alloc();
    case QEV_ERROR_INVALID_ARGUMENT: throw std::invalid_argument(message);
    case QEV_ERROR_LENGTH: throw std::length_error(message);
    case QEV_ERROR_STATE: throw std::logic_error(message);
    case QEV_ERROR_OUT_OF_RANGE: throw std::out_of_range(message);
    default: throw std::runtime_error(message);
    }
}

// Runs c(qev_error**), a call of the C interface, and throws what it failed with.
template <typename Call>
void call(Call&& c, std::exception_ptr* failure = nullptr) {
    qev_error* e = nullptr;
    if (c(&e) != QEV_OK) raise(e, failure);
}

inline qev_header c_header(const header& h) {
    return {h.version, h.width, h.height, h.bits_per_pixel, h.bytes_per_pixel, h.compressed};
}

inline qev_kernel c_kernel(kernel k) {
    return k == kernel::scalar ? QEV_KERNEL_SCALAR : QEV_KERNEL_BEST;
}

inline qev_pixel_type c_pixel_type(pixel_view::type t) {
    switch (t) {
    case pixel_view::type::int32: return QEV_PIXEL_INT32;
    case pixel_view::type::uint16: return QEV_PIXEL_UINT16;
    case pixel_view::type::int16: return QEV_PIXEL_INT16;
    case pixel_view::type::uint8: return QEV_PIXEL_UINT8;
    case pixel_view::type::int8: break;
    }
    return QEV_PIXEL_INT8;
}

// One call's encoder of an image, with the callbacks it may make.
class encoder {
public:
    encoder(const header& hdr, const pixel_view& pixels, const write_options& options) {
        qev_write_options c;
        qev_write_options_init(&c);
        c.kernel = c_kernel(options.encoder);
        c.threads = options.threads;
        std::memcpy(c.prefix, options.prefix.data(), sizeof c.prefix);
        if (options.on_interrupt) {
            calls_.on_interrupt = options.on_interrupt;
            c.on_interrupt = call_interrupt;
            c.interrupt_context = &calls_;
        }
        const qev_header h = c_header(hdr);
        call([&](qev_error** e) {
            return qev_encoder_new(&handle_, &h, pixels.data(), pixels.size(),
                                   c_pixel_type(pixels.pixel_type()), &c, e);
        });
    }
    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;
    ~encoder() { qev_encoder_free(handle_); }

    // Runs c(handle, qev_error**).
    template <typename Call>
    void run(Call&& c) {
        call([&](qev_error** e) { return c(handle_, e); }, &calls_.failure);
    }
    callbacks& calls() { return calls_; }

private:
    callbacks calls_;
    qev_encoder* handle_ = nullptr;
};

} // namespace detail

inline reader::reader(const read_options& options, read_function read, read_at_function read_at) {
    if (read || read_at || options.on_interrupt) {
        callbacks_ = std::make_unique<detail::callbacks>();
        callbacks_->on_interrupt = options.on_interrupt;
        callbacks_->read = std::move(read);
        callbacks_->read_at = std::move(read_at);
    }
}

template <typename Open>
void reader::open_with(const read_options& options, Open&& open) {
    qev_read_options c;
    qev_read_options_init(&c);
    c.kernel = detail::c_kernel(options.decoder);
    c.threads = options.threads;
    if (options.on_interrupt) {
        c.on_interrupt = detail::call_interrupt;
        c.interrupt_context = callbacks_.get();
    }
    detail::call([&](qev_error** e) { return open(&handle_, &c, e); },
                 callbacks_ ? &callbacks_->failure : nullptr);
}

template <typename Call>
void reader::call(Call&& c) {
    detail::call([&](qev_error** e) { return c(handle_, e); },
                 callbacks_ ? &callbacks_->failure : nullptr);
}

inline reader reader::open(const char* path, const read_options& options) {
    reader r(options, {}, {});
    r.open_with(options, [path](qev_reader** handle, const qev_read_options* c, qev_error** e) {
        return qev_reader_open_path(handle, path, c, e);
    });
    return r;
}

inline reader::reader(int fd, const read_options& options) : reader(options, {}, {}) {
    open_with(options, [fd](qev_reader** handle, const qev_read_options* c, qev_error** e) {
        return qev_reader_open_fd(handle, fd, c, e);
    });
}

inline reader::reader(std::span<const std::byte> bytes, const read_options& options)
    : reader(options, {}, {}) {
    open_with(options, [bytes](qev_reader** handle, const qev_read_options* c, qev_error** e) {
        return qev_reader_open_memory(handle, bytes.data(), bytes.size(), c, e);
    });
}

inline reader::reader(read_function read, const read_options& options)
    : reader(options, std::move(read), {}) {
    open_with(options, [this](qev_reader** handle, const qev_read_options* c, qev_error** e) {
        return qev_reader_open_callback(handle, detail::call_read, callbacks_.get(), c, e);
    });
}

inline reader::reader(read_at_function read_at, std::uint64_t size, const read_options& options)
    : reader(options, {}, std::move(read_at)) {
    open_with(options, [this, size](qev_reader** handle, const qev_read_options* c, qev_error** e) {
        return qev_reader_open_read_at(handle, detail::call_read_at, callbacks_.get(), size, c, e);
    });
}

inline reader::reader(reader&& other) noexcept
    : callbacks_(std::move(other.callbacks_)),
      handle_(std::exchange(other.handle_, nullptr)),
      header_(other.header_) {}

inline reader& reader::operator=(reader&& other) noexcept {
    if (this != &other) {
        qev_reader_free(handle_);  // before the callbacks it may call
        handle_ = std::exchange(other.handle_, nullptr);
        callbacks_ = std::move(other.callbacks_);
        header_ = other.header_;
    }
    return *this;
}

inline reader::~reader() { qev_reader_free(handle_); }

inline const header& reader::header() {
    qev_header h;
    call([&](qev_reader* r, qev_error** e) { return qev_reader_header(r, &h, e); });
    header_ = {.version = h.version,
               .width = h.width,
               .height = h.height,
               .bits_per_pixel = h.bits_per_pixel,
               .bytes_per_pixel = h.bytes_per_pixel,
               .compressed = h.compressed};
    return header_;
}

inline std::size_t reader::pixel_count() {
    std::size_t count = 0;
    call([&](qev_reader* r, qev_error** e) { return qev_reader_pixel_count(r, &count, e); });
    return count;
}

inline std::size_t reader::select_rows(std::size_t first, std::size_t count) {
    std::size_t pixels = 0;
    call([&](qev_reader* r, qev_error** e) {
        return qev_reader_select_rows(r, first, count, &pixels, e);
    });
    return pixels;
}

inline difference_widths reader::difference_widths() {
    qev_difference_widths w;
    call([&](qev_reader* r, qev_error** e) { return qev_reader_difference_widths(r, &w, e); });
    return {.one_byte = w.one_byte, .two_bytes = w.two_bytes, .four_bytes = w.four_bytes};
}

inline void reader::decode_into(void* pixels, std::size_t count, qev_pixel_type type) {
    call(
        [&](qev_reader* r, qev_error** e) { return qev_reader_decode(r, pixels, count, type, e); });
}

inline void reader::decode(std::span<std::int32_t> pixels) {
    decode_into(pixels.data(), pixels.size(), QEV_PIXEL_INT32);
}
inline void reader::decode(std::span<std::uint16_t> pixels) {
    decode_into(pixels.data(), pixels.size(), QEV_PIXEL_UINT16);
}
inline void reader::decode(std::span<std::int16_t> pixels) {
    decode_into(pixels.data(), pixels.size(), QEV_PIXEL_INT16);
}
inline void reader::decode(std::span<std::uint8_t> pixels) {
    decode_into(pixels.data(), pixels.size(), QEV_PIXEL_UINT8);
}

inline std::uint64_t reader::offset() const { return qev_reader_offset(handle_); }

inline std::size_t encoded_size_bound(const header& hdr) {
    const qev_header h = detail::c_header(hdr);
    std::size_t bound = 0;
    detail::call([&](qev_error** e) { return qev_encoded_size_bound(&h, &bound, e); });
    return bound;
}

inline std::size_t encoded_size(const header& hdr, pixel_view pixels,
                                const write_options& options) {
    detail::encoder encoder(hdr, pixels, options);
    std::size_t size = 0;
    encoder.run(
        [&](qev_encoder* h, qev_error** e) { return qev_encoder_encoded_size(h, &size, e); });
    return size;
}

inline std::size_t encode_into(const header& hdr, pixel_view pixels, std::span<std::byte> out,
                               const write_options& options) {
    detail::encoder encoder(hdr, pixels, options);
    std::size_t written = 0;
    encoder.run([&](qev_encoder* h, qev_error** e) {
        return qev_encoder_to_memory(h, out.data(), out.size(), &written, e);
    });
    return written;
}

inline void encode(const header& hdr, pixel_view pixels, const write_function& write,
                   const write_options& options) {
    detail::encoder encoder(hdr, pixels, options);
    encoder.calls().write = &write;
    encoder.run([&](qev_encoder* h, qev_error** e) {
        return qev_encoder_to_callback(h, detail::call_write, &encoder.calls(), e);
    });
}

inline std::vector<std::byte> encode(const header& hdr, pixel_view pixels,
                                     const write_options& options) {
    detail::encoder encoder(hdr, pixels, options);
    void* bytes = nullptr;
    std::size_t size = 0;
    encoder.run(
        [&](qev_encoder* h, qev_error** e) { return qev_encoder_to_buffer(h, &bytes, &size, e); });
    const std::unique_ptr<void, decltype(&qev_free)> owned(bytes, qev_free);
    const auto* first = static_cast<const std::byte*>(bytes);
    return {first, first + size};
}

inline void encode_to_descriptor(int fd, const header& hdr, pixel_view pixels,
                                 const write_options& options) {
    detail::encoder encoder(hdr, pixels, options);
    encoder.run([&](qev_encoder* h, qev_error** e) { return qev_encoder_to_fd(h, fd, e); });
}

inline void encode_to_path(const char* path, const header& hdr, pixel_view pixels,
                           const write_options& options) {
    detail::encoder encoder(hdr, pixels, options);
    encoder.run([&](qev_encoder* h, qev_error** e) { return qev_encoder_to_path(h, path, e); });
}

inline void write_file(const char* path, std::span<const std::byte> contents,
                       const interrupt_handler& on_interrupt) {
    detail::callbacks calls{.on_interrupt = on_interrupt};
    detail::call(
        [&](qev_error** e) {
            return qev_write_file(path, contents.data(), contents.size(),
                                  on_interrupt ? detail::call_interrupt : nullptr, &calls, e);
        },
        &calls.failure);
}

inline void write_file(const char* path, const std::function<void(const write_function&)>& produce,
                       const interrupt_handler& on_interrupt) {
    detail::callbacks calls{.on_interrupt = on_interrupt, .produce = &produce};
    detail::call(
        [&](qev_error** e) {
            return qev_write_file_from(path, detail::call_produce, &calls,
                                       on_interrupt ? detail::call_interrupt : nullptr, &calls, e);
        },
        &calls.failure);
}

inline bool writes_in_place(const char* path) { return qev_writes_in_place(path) != 0; }

} // namespace qev
