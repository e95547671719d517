// qev::reader: the public face of the decoding stages in file_sections.hpp and
// decode_run.hpp.

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/byte_source.hpp"
#include "decode/group_decoders.hpp"
#include "decode/parallel_decode.hpp"
#include "decode/decode_run.hpp"
#include "decode/file_sections.hpp"
#include "decode/output_streaming.hpp"
#include "decode/row_band.hpp"
#include "format/layout.hpp"
#include "qev/qev.hpp"

namespace qev {

namespace {

// A descriptor the reader opened itself and so closes.
class owned_descriptor {
public:
    owned_descriptor(const char* path, const interrupt_handler& on_interrupt) {
        // Opening a FIFO waits for a writer.
        while ((fd_ = ::open(path, O_RDONLY | O_CLOEXEC)) < 0) {
            if (errno != EINTR) throw io_error(errno, path);
            if (on_interrupt) on_interrupt();
        }
        struct stat st{};
        // open() succeeds on a directory for reading; refuse it as reading it would.
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd_);
            throw io_error(EISDIR, path);
        }
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~owned_descriptor() { ::close(fd_); }
    owned_descriptor(const owned_descriptor&) = delete;
    owned_descriptor& operator=(const owned_descriptor&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

enum class stage { start, header_read, lut_read, decoded, failed };

} // namespace

struct reader::state {
    std::optional<owned_descriptor> file;  // declared first: the source reads from it
    byte_source source;
    const kernel_passes& passes;
    unsigned threads;
    reader_in_flight in_flight;
    stage reached = stage::start;
    qev::header hdr{};
    pixel_section section;
    // The rows decode() decodes: all of them unless select_rows() chose a band.
    std::optional<std::size_t> first_row;
    std::size_t row_count = 0;

    template <typename... Source>
    state(const read_options& options, Source&&... src)
        : source(std::forward<Source>(src)...),
          passes(passes_for(options)),
          threads(options.threads) {}

    state(const read_options& options, const char* path)
        : file(std::in_place, path, options.on_interrupt),
          source(file->fd(), options.on_interrupt),
          passes(passes_for(options)),
          threads(options.threads) {}

    static const kernel_passes& passes_for(const read_options& options) {
        return options.decoder == kernel::scalar ? scalar_passes : best_passes();
    }

    // Runs one stage; a fault leaves the reader spent, since the input has
    // been consumed up to wherever the fault was met.
    template <typename Step>
    void advance(stage to, Step step) {
        if (reached == stage::failed) throw std::logic_error("this reader has already failed");
        try {
            step();
        } catch (...) {
            reached = stage::failed;
            throw;
        }
        reached = to;
    }
};

reader::reader(std::unique_ptr<state> s) : state_(std::move(s)) {}

reader reader::open(const char* path, const read_options& options) {
    return reader(std::make_unique<state>(options, path));
}

reader::reader(int fd, const read_options& options)
    : state_(std::make_unique<state>(options, fd, options.on_interrupt)) {}

reader::reader(std::span<const std::byte> bytes, const read_options& options)
    : state_(std::make_unique<state>(options, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size())) {}

reader::reader(read_function read, const read_options& options)
    : state_(std::make_unique<state>(options, std::move(read))) {}

reader::reader(read_at_function read_at, std::uint64_t size, const read_options& options)
    : state_(std::make_unique<state>(options, std::move(read_at), size)) {}

reader::reader(reader&&) noexcept = default;
reader& reader::operator=(reader&&) noexcept = default;
reader::~reader() = default;

const header& reader::header() {
    if (state_->reached == stage::start) {
        state_->advance(stage::header_read, [&] { state_->hdr = read_header(state_->source); });
    }
    if (state_->reached == stage::failed) throw std::logic_error("this reader has already failed");
    return state_->hdr;
}

std::size_t reader::pixel_count() {
    header();
    if (state_->reached == stage::header_read && !state_->first_row) {
        state_->advance(stage::lut_read, [&] {
            state_->section = read_lut(state_->source, state_->hdr, state_->passes.measure_groups,
                                       static_cast<std::size_t>(state_->hdr.height));
        });
    }
    const std::size_t width = static_cast<std::size_t>(state_->hdr.width);
    return width *
           (state_->first_row ? state_->row_count : static_cast<std::size_t>(state_->hdr.height));
}

std::size_t reader::select_rows(std::size_t first, std::size_t count) {
    const qev::header& hdr = header();
    const auto height = static_cast<std::size_t>(hdr.height);
    if (state_->reached == stage::decoded)
        throw std::logic_error("this reader has already decoded its image");
    if (state_->first_row) throw std::logic_error("this reader's rows are already chosen");
    if (first > height || count > height - first) {
        throw std::out_of_range("rows " + std::to_string(first) + " to " +
                                std::to_string(first + count) + " are outside a " +
                                std::to_string(hdr.width) + " x " + std::to_string(hdr.height) +
                                " image");
    }
    state_->first_row = first;
    state_->row_count = count;
    if (count == 0) return 0;
    const std::size_t rows = first + count;
    if (state_->reached == stage::header_read) {
        state_->advance(stage::lut_read, [&] {
            state_->section = read_lut(state_->source, hdr, state_->passes.measure_groups, rows);
        });
    } else {
        limit_section(state_->section, rows, state_->passes.measure_groups);
    }
    return count * static_cast<std::size_t>(hdr.width);
}

difference_widths reader::difference_widths() {
    pixel_count();
    if (state_->reached == stage::decoded) {
        throw std::logic_error("the LUT is let go once the image is decoded");
    }
    const auto counts =
        format::count_code_widths(state_->section.lut.get(), state_->section.difference_count);
    return {.one_byte = counts[0], .two_bytes = counts[1], .four_bytes = counts[2]};
}

template <typename T>
void reader::decode_into(std::span<T> pixels) {
    const std::size_t count = pixel_count();
    if (state_->reached == stage::decoded)
        throw std::logic_error("this reader has already decoded its image");
    if (pixels.size() != count) {
        throw std::invalid_argument("the pixel span holds " + std::to_string(pixels.size()) +
                                    " values; the image has " + std::to_string(count));
    }
    struct finished {
        reader_in_flight& in_flight;
        ~finished() { in_flight.done(); }
    } at_end{state_->in_flight};
    if (count == 0) {
        state_->reached = stage::decoded;
        return;
    }
    state_->advance(stage::decoded, [&] {
        byte_source& src = state_->source;
        const pixel_section& section = state_->section;
        if (state_->first_row.value_or(0) > 0) {
            decode_row_band(src, section, *state_->first_row, pixels.data(), state_->passes,
                            decode_threads(state_->threads, section.width * section.height));
            state_->section.lut.reset();
            return;
        }
        const std::uint32_t running = read_leading_values(src, section, pixels.data());
        bool decoded = false;
        const unsigned threads = decode_threads(state_->threads, count);
        if (threads > 1 && section.difference_count > 0) {
            if (const std::optional<random_access_input> input = src.random_access()) {
                const bool stream = worth_streaming(pixels.data(), pixels.size_bytes());
                decoded = decode_differences_in_parallel(*input, section, pixels.data(), running,
                                                         state_->passes, threads, stream);
                if (decoded) src.skip_read_elsewhere(section.difference_bytes);
            }
        }
        if (!decoded) {
            decode_differences(src, section, pixels.data(), running,
                               state_->passes.template decoder<T>());
        }
        state_->section.lut.reset();  // no longer needed; it may be large
    });
}

void reader::decode(std::span<std::int32_t> pixels) { decode_into(pixels); }
void reader::decode(std::span<std::uint16_t> pixels) { decode_into(pixels); }
void reader::decode(std::span<std::int16_t> pixels) { decode_into(pixels); }
void reader::decode(std::span<std::uint8_t> pixels) { decode_into(pixels); }

std::uint64_t reader::offset() const { return state_->source.offset(); }

const char* best_kernel_name() { return best_passes().name; }

} // namespace qev
