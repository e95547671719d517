/** @file
 * libqev's C interface: reads and writes images stored as planar-prediction
 * differences. C99; C++ programs may include it as well, and <qev/qev.hpp>
 * is a C++ layer over it.
 *
 * Reading takes three steps, each of which may be asked for on its own:
 *
 *     qev_reader* image = NULL;
 *     qev_error* error = NULL;
 *     qev_header header;
 *     size_t count;
 *     if (qev_reader_open_path(&image, "frame.qev", NULL, &error) != QEV_OK ||
 *         qev_reader_header(image, &header, &error) != QEV_OK ||
 *         qev_reader_pixel_count(image, &count, &error) != QEV_OK) ...
 *     int32_t* pixels = malloc(count * sizeof *pixels);
 *     qev_reader_decode(image, pixels, count, QEV_PIXEL_INT32, &error);
 *     qev_reader_free(image);
 *
 * Every function that can fail returns a qev_status, QEV_OK (0) on success,
 * and takes a last argument qev_error** through which a failure hands over
 * an error object that says what went wrong (NULL: no details wanted). The
 * caller frees it with qev_error_free(). Nothing else is reported through
 * global or thread-local state, so calls of any number of threads, and of
 * languages whose tasks move between threads, never see each other's errors.
 *
 * A reader or an encoder is used by one thread at a time; any number of them
 * may run at once. Callbacks run on the thread that made the call.
 *
 * ABI: the library's soname changes only when a change breaks programs built
 * against an earlier header. Functions, enumerators and fields at the end of
 * the options structs may be added without a new soname; see the C page of
 * the documentation for the rules.
 */
#ifndef QEV_QEV_H
#define QEV_QEV_H

#include <stddef.h>
#include <stdint.h>

/** @cond */
/* The version of this header. Release numbers are read from these lines by
 * the build and the Python package's metadata, so they are the one place it
 * is set. */
#define QEV_VERSION_MAJOR 0
#define QEV_VERSION_MINOR 1
#define QEV_VERSION_PATCH 0

/* What the library exports. It is built with every other symbol hidden, so a
 * program or module that links it sees this header's functions and nothing
 * of how they are done; a Windows DLL exports what it marks alone, with the
 * mark every Windows compiler takes. Callers need no import mark: the import
 * library's stubs serve functions. */
#if defined(_WIN32) && defined(QEV_BUILDING_SHARED)
#define QEV_API __declspec(dllexport)
#elif defined(__GNUC__)
#define QEV_API __attribute__((visibility("default")))
#else
#define QEV_API
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/** What a call came to. Each failure names the kind of fault, as the C++
 *  layer's exception types do; the values never change. */
typedef enum qev_status {
    /** Success. */
    QEV_OK = 0,
    /** The input ends inside a part the header and LUT promise (qev::truncated_file). */
    QEV_ERROR_TRUNCATED_FILE = 1,
    /** Impossible dimensions or a LUT too short (qev::invalid_file). */
    QEV_ERROR_INVALID_FILE = 2,
    /** A used width code is 3 (qev::invalid_lut_code). */
    QEV_ERROR_INVALID_LUT_CODE = 3,
    /** The LUT size field is negative (qev::unallocatable_lut). */
    QEV_ERROR_UNALLOCATABLE_LUT = 4,
    /** The system refused an open, read or write; see qev_error_errno() (qev::io_error). */
    QEV_ERROR_IO = 5,
    /** A pixel does not fit the output type; see qev_error_pixel_index() (qev::pixel_overflow). */
    QEV_ERROR_PIXEL_OVERFLOW = 6,
    /** Memory could not be had (qev::out_of_memory, std::bad_alloc). */
    QEV_ERROR_OUT_OF_MEMORY = 7,
    /** An argument the call cannot take: a wrong pixel count, bad dimensions to encode, a NULL
     *  pointer (std::invalid_argument). */
    QEV_ERROR_INVALID_ARGUMENT = 8,
    /** An output too small for the file, or a read callback that gave more bytes than asked for
     *  (std::length_error). */
    QEV_ERROR_LENGTH = 9,
    /** A reader asked for what it can no longer give: anything after a failure, a second decode,
     *  the difference widths after decoding (std::logic_error). */
    QEV_ERROR_STATE = 10,
    /** A callback of the caller's returned failure, which ended the call. */
    QEV_ERROR_CALLBACK = 11,
    /** Anything else, such as a thread that could not be started (std::runtime_error). */
    QEV_ERROR_OTHER = 12,
    /** Rows outside the image (std::out_of_range). */
    QEV_ERROR_OUT_OF_RANGE = 13
} qev_status;

/** The decoding or encoding kernel; both give the same pixels and bytes. */
typedef enum qev_kernel {
    QEV_KERNEL_BEST = 0, /**< The fastest this CPU runs (AVX2 on x86-64 processors that have it). */
    QEV_KERNEL_SCALAR = 1 /**< The portable one. */
} qev_kernel;

/** The type of each pixel in the caller's memory. */
typedef enum qev_pixel_type {
    QEV_PIXEL_INT32 = 0, /**< int32_t: holds every pixel a file can give. */
    QEV_PIXEL_UINT16 = 1, /**< uint16_t. */
    QEV_PIXEL_INT16 = 2, /**< int16_t. */
    QEV_PIXEL_UINT8 = 3, /**< uint8_t. */
    QEV_PIXEL_INT8 = 4 /**< int8_t: for encoding only. */
} qev_pixel_type;

/** The six signed 32-bit fields that follow the file's 8-byte prefix, in file
 *  order. Only width and height take part in decoding; the others are
 *  reported and stored as given. */
typedef struct qev_header {
    int32_t version; /**< Reported only; 1 in files the library writes by default. */
    int32_t width; /**< Pixels in a row. */
    int32_t height; /**< Rows. */
    int32_t bits_per_pixel; /**< Reported only. */
    int32_t bytes_per_pixel; /**< Reported only. */
    int32_t compressed; /**< Reported only: every file is decoded the same way. */
} qev_header;

/** How many of an image's differences its file stores in each width. */
typedef struct qev_difference_widths {
    uint64_t one_byte; /**< Differences stored in 1 byte (code 0). */
    uint64_t two_bytes; /**< In 2 bytes (code 1). */
    uint64_t four_bytes; /**< In 4 bytes (code 2). */
} qev_difference_widths;

/** Called when a signal interrupts a blocking open, read or write of a
 *  descriptor or path (a FIFO whose other end is slow, say), and after a write
 *  that took only part of its bytes. Return 0 to go on waiting, anything else
 *  to abandon the call, which then fails with QEV_ERROR_CALLBACK. */
typedef int (*qev_interrupt_fn)(void* context);

/** Fills buffer with up to size of the next bytes of a stream and returns how
 *  many it wrote: 0 at the stream's end, a negative value for a failure, which
 *  ends the call with QEV_ERROR_CALLBACK. */
typedef ptrdiff_t (*qev_read_fn)(void* context, void* buffer, size_t size);

/** Fills buffer with up to size of the input's bytes from offset on and
 *  returns how many it wrote: fewer only at the end of the input; a negative
 *  value for a failure, which ends the call with QEV_ERROR_CALLBACK. */
typedef ptrdiff_t (*qev_read_at_fn)(void* context, uint64_t offset, void* buffer, size_t size);

/** Takes the next size bytes of a file, all of them, and returns 0; anything
 *  else is a failure, which ends the call. */
typedef int (*qev_write_fn)(void* context, const void* bytes, size_t size);

/** Writes a file's contents through write(write_context, ...), in pieces of
 *  any size, and returns 0, or anything else to abandon the file. */
typedef int (*qev_produce_fn)(void* context, qev_write_fn write, void* write_context);

/** How a reader reads. Fill it with qev_read_options_init(), or set size to
 *  sizeof(qev_read_options) and leave the rest zero, which means the same:
 *  every field's zero is its default. A NULL options pointer also means the
 *  defaults. Fields are only ever added at the end. */
typedef struct qev_read_options {
    size_t size; /**< sizeof(qev_read_options) of the header the caller was built with. */
    qev_kernel kernel; /**< The kernel that decodes. */
    /** Threads that decode one image: 1 the calling thread alone; N > 1 up to
     *  N (helpers from a pool started once per process); 0 automatic: one
     *  thread below 4 megapixels, above, one per megapixel up to a fair share
     *  of the processors among the process's readers. Only memory and
     *  regular files are split; streams are decoded on the calling thread. */
    uint32_t threads;
    qev_interrupt_fn on_interrupt; /**< NULL: interrupted waits go on silently. */
    void* interrupt_context; /**< Handed to on_interrupt. */
} qev_read_options;

/** How a file is written. As for qev_read_options, fields are only ever added
 *  at the end, each with zero as its default; qev_write_options_init() also
 *  sets the prefix, which otherwise stays as the caller sets it. */
typedef struct qev_write_options {
    size_t size; /**< sizeof(qev_write_options) of the header the caller was built with. */
    qev_kernel kernel; /**< The kernel that encodes; the bytes are the same with either. */
    uint32_t threads; /**< Threads that encode one image, as qev_read_options::threads. */
    qev_interrupt_fn on_interrupt; /**< NULL: interrupted waits and short writes go on silently. */
    void* interrupt_context; /**< Handed to on_interrupt. */
    unsigned char prefix[8]; /**< Stored as is in the file's first 8 bytes, which readers skip
                                ("QEVIMAGE"). */
} qev_write_options;

/** A reader of one image's input. */
typedef struct qev_reader qev_reader;
/** One image to encode: its header, its pixels in the caller's memory and how to write it. */
typedef struct qev_encoder qev_encoder;
/** What went wrong in a failed call. */
typedef struct qev_error qev_error;

/** The version of the library linked, "MAJOR.MINOR.PATCH", which may differ
 *  from the QEV_VERSION_* of the header a program was compiled with. */
QEV_API const char* qev_version(void);
/** The kernel QEV_KERNEL_BEST runs on this CPU: "avx2" or "scalar". */
QEV_API const char* qev_best_kernel_name(void);

/** Sets the defaults, and size to sizeof(qev_read_options). */
QEV_API void qev_read_options_init(qev_read_options* options);
/** Sets the defaults ("QEVIMAGE" as the prefix), and size to sizeof(qev_write_options). */
QEV_API void qev_write_options_init(qev_write_options* options);

/* ------------------------------------------------------------------------
 * Errors */

/** Frees an error; NULL is ignored. */
QEV_API void qev_error_free(qev_error* error);
/** The kind of fault: the status the call returned. */
QEV_API qev_status qev_error_status(const qev_error* error);
/** What went wrong, as the C++ layer's exception says it: "file ends at byte
 *  31, inside the header (bytes 8 to 32)". Lives as long as the error. */
QEV_API const char* qev_error_message(const qev_error* error);
/** The file name the failed call was given (to open, or to write), or NULL. */
QEV_API const char* qev_error_path(const qev_error* error);
/** QEV_ERROR_IO: the errno of the failed system call; 0 otherwise. */
QEV_API int qev_error_errno(const qev_error* error);
/** QEV_ERROR_TRUNCATED_FILE: the offset at which the input ends; 0 otherwise. */
QEV_API uint64_t qev_error_file_end(const qev_error* error);
/** QEV_ERROR_TRUNCATED_FILE: where the part that the input ends inside begins; 0 otherwise. */
QEV_API uint64_t qev_error_part_begin(const qev_error* error);
/** QEV_ERROR_TRUNCATED_FILE: where that part would end; 0 otherwise. */
QEV_API uint64_t qev_error_part_end(const qev_error* error);
/** QEV_ERROR_PIXEL_OVERFLOW: the row-major index of the first pixel that does
 *  not fit; 0 otherwise. */
QEV_API size_t qev_error_pixel_index(const qev_error* error);
/** QEV_ERROR_PIXEL_OVERFLOW: its row; 0 otherwise. */
QEV_API size_t qev_error_pixel_row(const qev_error* error);
/** QEV_ERROR_PIXEL_OVERFLOW: its column; 0 otherwise. */
QEV_API size_t qev_error_pixel_column(const qev_error* error);
/** QEV_ERROR_PIXEL_OVERFLOW: the value the file gives it; 0 otherwise. */
QEV_API int32_t qev_error_pixel_value(const qev_error* error);
/** QEV_ERROR_OUT_OF_MEMORY: the bytes that could not be had, when the message
 *  names the buffer ("cannot allocate N bytes for the LUT of a W x H image");
 *  0 when only the system's allocator knew (std::bad_alloc). */
QEV_API size_t qev_error_bytes(const qev_error* error);

/* ------------------------------------------------------------------------
 * Reading. Each qev_reader_open_* stores a new reader in *reader, or NULL
 * when it fails; qev_reader_free() frees it. A reader that has failed is
 * spent: further calls fail with QEV_ERROR_STATE. */

/** Opens a file by name (a FIFO blocks until a writer opens it). A directory
 *  is refused with EISDIR, as reading it would be. */
QEV_API qev_status qev_reader_open_path(qev_reader** reader, const char* path,
                                        const qev_read_options* options, qev_error** error);
/** Reads from a descriptor the caller keeps open and owns, from its current
 *  position on. Regular files' sizes are checked up front; pipes and devices
 *  are read as streams. */
QEV_API qev_status qev_reader_open_fd(qev_reader** reader, int fd, const qev_read_options* options,
                                      qev_error** error);
/** Reads from size bytes of memory that outlive the reader; nothing is copied. */
QEV_API qev_status qev_reader_open_memory(qev_reader** reader, const void* bytes, size_t size,
                                          const qev_read_options* options, qev_error** error);
/** Reads any stream through read(context, ...), called on the calling
 *  thread of each reading function. */
QEV_API qev_status qev_reader_open_callback(qev_reader** reader, qev_read_fn read, void* context,
                                            const qev_read_options* options, qev_error** error);
/** Reads an input of size bytes through read(context, offset, ...), which
 *  reads at any offset (a store that serves byte ranges, say), on the calling
 *  thread; what a row band does not need is never asked for. */
QEV_API qev_status qev_reader_open_read_at(qev_reader** reader, qev_read_at_fn read, void* context,
                                           uint64_t size, const qev_read_options* options,
                                           qev_error** error);
/** Frees a reader (closing a file it opened itself); NULL is ignored. */
QEV_API void qev_reader_free(qev_reader* reader);

/** The header, read on the first call. */
QEV_API qev_status qev_reader_header(qev_reader* reader, qev_header* header, qev_error** error);
/** width x height, once the LUT has been read and checked and the input is
 *  known to hold every pixel's bytes (for a stream that means reading them
 *  ahead): a count that is safe to allocate. */
QEV_API qev_status qev_reader_pixel_count(qev_reader* reader, size_t* count, qev_error** error);
/** Makes qev_reader_decode() decode rows [first, first + count) alone, and
 *  stores count x width, the pixel count it then takes, in *pixels. Called
 *  instead of qev_reader_pixel_count() (or after it), before decoding. The
 *  rows before the band are summed without being stored, and nothing after
 *  the band's last difference is read: of the LUT, only the codes up to the
 *  band's end. The faults are those a whole read meets before the band's end,
 *  with the same messages. An empty band (count 0) reads the header alone.
 *  QEV_ERROR_OUT_OF_RANGE for rows outside the image, before reading past the
 *  header; QEV_ERROR_STATE after decoding or a band chosen before. */
QEV_API qev_status qev_reader_select_rows(qev_reader* reader, size_t first, size_t count,
                                          size_t* pixels, qev_error** error);
/** How many differences the file stores in 1, 2 and 4 bytes, from the LUT,
 *  without decoding; asked for before qev_reader_decode(), which lets the LUT
 *  go (QEV_ERROR_STATE afterwards). */
QEV_API qev_status qev_reader_difference_widths(qev_reader* reader, qev_difference_widths* widths,
                                                qev_error** error);
/** Decodes the pixels, row-major, into exactly count values of type at
 *  pixels, where count is what qev_reader_pixel_count() gives (another count
 *  fails with QEV_ERROR_INVALID_ARGUMENT before reading). Each pixel is
 *  written once, straight into the caller's memory. Into a type narrower than
 *  int32, the first pixel that does not fit fails with
 *  QEV_ERROR_PIXEL_OVERFLOW; what the memory then holds is unspecified.
 *  QEV_PIXEL_INT8 is refused. The input is left just after the last
 *  difference. */
QEV_API qev_status qev_reader_decode(qev_reader* reader, void* pixels, size_t count,
                                     qev_pixel_type type, qev_error** error);
/** Bytes of the input consumed so far. */
QEV_API uint64_t qev_reader_offset(const qev_reader* reader);

/* ------------------------------------------------------------------------
 * Writing. Every difference is stored in the narrowest of 1, 2 or 4 bytes,
 * with a LUT of exactly the bytes the codes need and a zero word after it; the
 * bytes are the same whatever the kernel and thread count. */

/** The most bytes an image of header's dimensions can take: a buffer this
 *  size always holds its file. QEV_ERROR_INVALID_ARGUMENT for dimensions that
 *  are not positive or exceed 2^31 - 1 pixels. */
QEV_API qev_status qev_encoded_size_bound(const qev_header* header, size_t* bound,
                                          qev_error** error);

/** Stores a new encoder of count pixels of type at pixels, row-major, in
 *  *encoder (NULL when it fails): memory that is read where it is, never
 *  copied, and must outlive the encoder. Dimensions that are not positive,
 *  exceed 2^31 - 1 pixels or do not match count are refused here, with
 *  QEV_ERROR_INVALID_ARGUMENT, before anything is written. Each pixel is read
 *  once per write: pixels that another thread changes meanwhile may come out
 *  torn, but the file is always a valid one. */
QEV_API qev_status qev_encoder_new(qev_encoder** encoder, const qev_header* header,
                                   const void* pixels, size_t count, qev_pixel_type type,
                                   const qev_write_options* options, qev_error** error);
/** Frees an encoder; NULL is ignored. */
QEV_API void qev_encoder_free(qev_encoder* encoder);

/** Exactly the bytes the file takes (one pass over the pixels). */
QEV_API qev_status qev_encoder_encoded_size(qev_encoder* encoder, size_t* size, qev_error** error);
/** Encodes into capacity bytes of the caller's memory at out and stores the
 *  file's size in *written. QEV_ERROR_LENGTH when the file does not fit, in
 *  which case what out holds is unspecified; qev_encoded_size_bound() bytes
 *  always suffice. Nothing is allocated beyond about a MiB per thread. */
QEV_API qev_status qev_encoder_to_memory(qev_encoder* encoder, void* out, size_t capacity,
                                         size_t* written, qev_error** error);
/** Encodes into memory the library allocates, stored in *bytes with the file's
 *  size in *size; the caller frees it with qev_free(). */
QEV_API qev_status qev_encoder_to_buffer(qev_encoder* encoder, void** bytes, size_t* size,
                                         qev_error** error);
/** Encodes, then hands the file to write(context, ...) in pieces, in order,
 *  on the calling thread. */
QEV_API qev_status qev_encoder_to_callback(qev_encoder* encoder, qev_write_fn write, void* context,
                                           qev_error** error);
/** Writes to a descriptor the caller owns, at its current position: a
 *  regular file (not opened to append) is written as helper threads encode,
 *  with no copy of the file in memory, and its position left at the file's
 *  end; anything else takes the bytes in order once encoded. */
QEV_API qev_status qev_encoder_to_fd(qev_encoder* encoder, int fd, qev_error** error);
/** Writes the file named path as qev_write_file() does. */
QEV_API qev_status qev_encoder_to_path(qev_encoder* encoder, const char* path, qev_error** error);

/** Frees memory the library handed over (qev_encoder_to_buffer()); NULL is ignored. */
QEV_API void qev_free(void* memory);

/* ------------------------------------------------------------------------
 * Files by name */

/** Writes size bytes to the file named path the way an editor saves one, for
 *  qev files and any other output alike: symbolic links are followed; a
 *  FIFO, a device, a socket or a link of procfs that names an open file
 *  (/dev/fd/3, /proc/self/fd/3) is written in place;
 *  anything else is written as a new file beside the old one and put in its
 *  place once whole, so the name holds the old file or the whole new one,
 *  never a part. A replaced file's mode is kept, and its owner and group
 *  where the process may set them. Failures are QEV_ERROR_IO with the errno
 *  open() would give for the name, or that of the write that failed.
 *  on_interrupt (which may be NULL) is called as qev_write_options says. */
QEV_API qev_status qev_write_file(const char* path, const void* bytes, size_t size,
                                  qev_interrupt_fn on_interrupt, void* interrupt_context,
                                  qev_error** error);
/** The same, with produce(context, write, write_context) writing the
 *  contents. If produce returns nonzero, or a write fails, the file is left as
 *  it was (a FIFO or device has then had what was written so far), and the
 *  call fails: with the failed write's error if there was one, else with
 *  QEV_ERROR_CALLBACK. */
QEV_API qev_status qev_write_file_from(const char* path, qev_produce_fn produce, void* context,
                                       qev_interrupt_fn on_interrupt, void* interrupt_context,
                                       qev_error** error);
/** 1 if qev_write_file() writes path in place (a FIFO, a device, a folder, a
 *  name ending in '/'), following links, rather than putting a new file in
 *  its place; 0 otherwise, and for a name that cannot be looked up. */
QEV_API int qev_writes_in_place(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* QEV_QEV_H */
