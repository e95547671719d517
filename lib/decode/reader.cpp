// The reader: the public face of the decoding stages in file_sections.hpp and
// decode_run.hpp.

#include "decode/reader.hpp"

#include <cerrno>

#include "decode/decode_run.hpp"
#include "decode/output_streaming.hpp"
#include "decode/row_band.hpp"
#include "format/layout.hpp"

namespace qev::core {

namespace {

// kernel::scalar forces the scalar passes; every other choice gets whatever best_passes() returns.
const kernel_passes& passes_for(const read_options& options) {
    return options.decoder == kernel::scalar ? scalar_passes : best_passes();
}

} // namespace

// The path is opened into file_, which is declared before source_ and so is initialised first,
// before the source is built to read from it.
reader::reader(const char* path, const read_options& options)
    : file_(platform::open_for_reading(path, options.on_interrupt)),
      source_(file_.get(), options.on_interrupt),
      passes_(passes_for(options)),
      threads_(options.threads) {}

// file_ stays default-constructed here; the source reads the caller's descriptor directly.
reader::reader(int fd, const read_options& options)
    : source_(fd, options.on_interrupt), passes_(passes_for(options)), threads_(options.threads) {}

reader::reader(std::span<const std::byte> bytes, const read_options& options)
    : source_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      passes_(passes_for(options)),
      threads_(options.threads) {}

reader::reader(read_function read, const read_options& options)
    : source_(std::move(read)), passes_(passes_for(options)), threads_(options.threads) {}

reader::reader(read_at_function read_at, std::uint64_t size, const read_options& options)
    : source_(std::move(read_at), size), passes_(passes_for(options)), threads_(options.threads) {}

// Runs one stage; a fault leaves the reader spent, since the input has been
// consumed up to wherever the fault was met.
template <typename Step>
void reader::advance(stage to, Step step) {
    if (reached_ == stage::failed) throw std::logic_error("this reader has already failed");
    try {
        step();
    } catch (...) {
        // The failure is recorded before rethrowing so that later calls refuse the reader;
        // reached_ moves to `to` only when the step returns normally.
        reached_ = stage::failed;
        throw;
    }
    reached_ = to;
}

const header& reader::header() {
    // Only the first call reads; later ones return the cached hdr_.
    if (reached_ == stage::start) {
        advance(stage::header_read, [&] { hdr_ = read_header(source_); });
    }
    // Catches calls made after any stage has failed, since advance rethrows only on the call that
    // failed.
    if (reached_ == stage::failed) throw std::logic_error("this reader has already failed");
    return hdr_;
}

std::size_t reader::pixel_count() {
    header();
    // Reads the LUT for the whole height only if no band was chosen; select_rows reads it for its
    // own rows, and an empty band never reads it at all.
    if (reached_ == stage::header_read && !first_row_) {
        advance(stage::lut_read, [&] {
            section_ = read_lut(source_, hdr_, passes_.measure_groups,
                                static_cast<std::size_t>(hdr_.height));
        });
    }
    const auto width = static_cast<std::size_t>(hdr_.width);
    // With rows 10 .. 19 of a 100-wide image selected, this gives 100 * 10 = 1000.
    return width * (first_row_ ? row_count_ : static_cast<std::size_t>(hdr_.height));
}

std::size_t reader::select_rows(std::size_t first, std::size_t count) {
    const qev::header& hdr = header();
    const auto height = static_cast<std::size_t>(hdr.height);
    if (reached_ == stage::decoded)
        throw std::logic_error("this reader has already decoded its image");
    if (first_row_) throw std::logic_error("this reader's rows are already chosen");
    // Written as count > height - first so that first + count cannot overflow; first == height
    // with count 0 is an accepted empty band.
    if (first > height || count > height - first) {
        throw std::out_of_range(std::to_string(count) + " rows from row " + std::to_string(first) +
                                " are outside a " + std::to_string(hdr.width) + " x " +
                                std::to_string(hdr.height) + " image");
    }
    first_row_ = first;
    row_count_ = count;
    if (count == 0) return 0;
    // The section is made to end after the band's last row; if pixel_count already read the LUT
    // for every row, limit_section trims it instead of reading again.
    const std::size_t rows = first + count;
    if (reached_ == stage::header_read) {
        advance(stage::lut_read,
                [&] { section_ = read_lut(source_, hdr, passes_.measure_groups, rows); });
    } else {
        limit_section(section_, rows, passes_.measure_groups);
    }
    return count * static_cast<std::size_t>(hdr.width);
}

difference_widths reader::difference_widths() {
    // Counting needs the LUT, which pixel_count reads; a band's counts cover only the differences
    // up to its last row.
    pixel_count();
    if (reached_ == stage::decoded) {
        throw std::logic_error("the LUT is let go once the image is decoded");
    }
    const auto counts = format::count_code_widths(section_.lut.get(), section_.difference_count);
    return {.one_byte = counts[0], .two_bytes = counts[1], .four_bytes = counts[2]};
}

template <pixel_type T>
void reader::decode(std::span<T> pixels) {
    const std::size_t count = pixel_count();
    if (reached_ == stage::decoded)
        throw std::logic_error("this reader has already decoded its image");
    if (pixels.size() != count) {
        throw std::invalid_argument("the pixel span holds " + std::to_string(pixels.size()) +
                                    " values; the image has " + std::to_string(count));
    }
    // Calls in_flight_.done() on every way out: the empty case, a normal return or an exception.
    struct finished {
        image_in_flight& in_flight;
        ~finished() { in_flight.done(); }
    } at_end{in_flight_};
    // An empty image or band reads nothing more but still counts as decoded.
    if (count == 0) {
        reached_ = stage::decoded;
        return;
    }
    advance(stage::decoded, [&] {
        // A band from row 0 is just the image cut short by its section and decodes as a whole
        // image; a later band needs the rows above it summed first.
        if (first_row_.value_or(0) > 0) {
            decode_row_band(source_, section_, *first_row_, pixels.data(), passes_,
                            image_threads(threads_, section_.width * section_.height));
            section_.lut.reset();
            return;
        }
        const std::uint32_t running = read_leading_values(source_, section_, pixels.data());
        bool decoded = false;
        const unsigned threads = image_threads(threads_, count);
        // The parallel path reads through a random-access view, so afterwards source_ is moved
        // past the differences to end where the serial path would; if no view exists or the
        // parallel decode declines, the serial path runs from source_ as it stands.
        if (threads > 1 && section_.difference_count > 0) {
            if (const std::optional<random_access_input> input = source_.random_access()) {
                const bool stream = worth_streaming(pixels.data(), pixels.size_bytes());
                decoded = decode_differences_in_parallel(*input, section_, pixels.data(), running,
                                                         passes_, threads, stream);
                if (decoded) source_.skip_read_elsewhere(section_.difference_bytes);
            }
        }
        if (!decoded) {
            decode_differences(source_, section_, pixels.data(), running,
                               passes_.template decoder<T>());
        }
        section_.lut.reset();  // no longer needed; it may be large
    });
}

// One instantiation per decoded pixel type, matching the extern declarations in reader.hpp.
#define QEV_DECODE_INSTANCE(name, T) template void reader::decode(std::span<T>);
QEV_DECODED_PIXEL_TYPES(QEV_DECODE_INSTANCE)
#undef QEV_DECODE_INSTANCE

const char* best_kernel_name() { return best_passes().name; }

} // namespace qev::core
