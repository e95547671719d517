// Writing files: each difference in the narrowest width that holds it.
//
// One pass over the pixels. The differences are cut into chunks of a fixed
// number that threads take in order; a thread computes each difference of
// its chunk once, stores its code in the LUT (whose place and size follow
// from the dimensions alone) and its bytes, packed, in a scratch area of the
// chunk's largest size. Where the chunk's packed bytes go depends on the
// sizes of every chunk before it: a thread records its chunk's size, and
// whichever thread completes a run of known sizes gives those chunks their
// places. A thread copies its chunks there once their places are known and
// meanwhile goes on with the next ones, holding a few. A chunk whose place
// is known when it starts, as every chunk is on one thread, is packed
// straight into the output.
//
// A file is written another way (streamed_encoder): the chunks are written
// in order by the calling thread as helpers finish them.
//
// A difference is never computed twice, so even pixels that change while
// they are read give a file whose LUT and bytes agree.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encode/encode_kernels.hpp"
#include "encode/encoder.hpp"
#include "format/layout.hpp"
#include "io/buffer.hpp"
#include "qev/qev.hpp"
#include "threads/budget.hpp"
#include "platform/compiler.hpp"  // QEV_ATOMIC_WAIT_HANGS
#include "threads/helper_threads.hpp"

namespace qev::core {

static_assert(std::endian::native == std::endian::little,
              "the file is little-endian and is written without byte swapping");

namespace {

// Differences per chunk (a multiple of 8, the vector kernel's step): a
// chunk's scratch area, 4 bytes a difference, stays in a core's L2 cache.
constexpr std::size_t chunk_differences = 64 * 1024;
// The prefix, the six fields and the LUT size.
constexpr std::size_t fields_bytes = header_bytes + 4;

struct geometry {
    std::size_t width;
    std::size_t height;
    std::size_t differences;  // one for each pixel after the first width + 1
    std::size_t lut_bytes;
    std::size_t leading_bytes;  // the pixels stored whole, and a single row's padding word

    // Where the differences begin.
    std::size_t front_bytes() const { return fields_bytes + lut_bytes + 4 + leading_bytes; }
    std::size_t chunks() const { return (differences + chunk_differences - 1) / chunk_differences; }
};

geometry dimensions_of(const header& hdr) {
    if (const std::string problem = format::dimension_problem(hdr); !problem.empty()) {
        throw std::invalid_argument(problem);
    }
    const auto width = static_cast<std::uint64_t>(hdr.width);
    const auto height = static_cast<std::uint64_t>(hdr.height);
    const auto differences = static_cast<std::size_t>(format::difference_count(width, height));
    // A single row still has room for the first pixel of a second one.
    return {static_cast<std::size_t>(width), static_cast<std::size_t>(height), differences,
            static_cast<std::size_t>(format::lut_bytes_used(differences)),
            static_cast<std::size_t>(format::leading_bytes(width))};
}

geometry check_geometry(const header& hdr, const pixel_view& pixels) {
    const geometry g = dimensions_of(hdr);
    if (g.width * g.height != pixels.size()) {
        throw std::invalid_argument("image size " + std::to_string(hdr.width) + " x " +
                                    std::to_string(hdr.height) + " needs " +
                                    std::to_string(g.width * g.height) + " pixels, not " +
                                    std::to_string(pixels.size()));
    }
    return g;
}

// Calls f with the pixels as a pointer to their own type.
template <typename F>
void with_pixels(const pixel_view& pixels, F&& f) {
    switch (pixels.pixel_type()) {
#define QEV_PIXELS_AS(name, T) \
    case pixel_view::type::name: return f(static_cast<const T*>(pixels.data()));
        QEV_PIXEL_TYPES(QEV_PIXELS_AS)
#undef QEV_PIXELS_AS
    }
}

void put_int32(std::byte*& at, std::int32_t v) {
    std::memcpy(at, &v, 4);
    at += 4;
}

// The fields and the LUT's size, into head[0 .. fields_bytes).
void write_fields(const header& hdr, const geometry& g, const write_options& options,
                  std::byte* head) {
    std::byte* at = head;
    std::memcpy(at, options.prefix.data(), options.prefix.size());
    at += options.prefix.size();
    for (std::int32_t field : {hdr.version, hdr.width, hdr.height, hdr.bits_per_pixel,
                               hdr.bytes_per_pixel, hdr.compressed}) {
        put_int32(at, field);
    }
    put_int32(at, static_cast<std::int32_t>(g.lut_bytes));
}

// The leading part's bytes from `from` on, count of them (multiples of 4),
// into out: the word after the LUT, which readers skip, the pixels stored
// whole (the first row and the next pixel) and a single row's padding word.
void write_leading(const pixel_view& pixels, const geometry& g, std::size_t from, std::size_t count,
                   std::byte* out) {
    const std::size_t stored = std::min(g.width + 1, g.width * g.height);
    std::byte* at = out;
    for (std::size_t word = from / 4, end = (from + count) / 4; word < end;) {
        if (word == 0 || word > stored) {
            put_int32(at, 0);
            ++word;
            continue;
        }
        const std::size_t last = std::min(end, stored + 1);
        with_pixels(pixels, [&](const auto* p) {
            for (; word < last; ++word) put_int32(at, static_cast<std::int32_t>(p[word - 1]));
        });
    }
}

// The bytes that follow the LUT up to the differences.
std::size_t leading_part(const geometry& g) { return 4 + g.leading_bytes; }

// Hands write the leading part at its offset, a bounded piece at a time: for
// a wide image of few rows it is most of the file, and memory for all of it
// at once would be 4 bytes a pixel whatever the image's own type.
template <typename Write>
void write_leading_in_pieces(const pixel_view& pixels, const geometry& g, Write&& write) {
    constexpr std::size_t piece_bytes = 4 * chunk_differences;
    const std::size_t total = leading_part(g);
    const byte_buffer piece =
        allocate_bytes(std::min(total, piece_bytes), "the encoder's leading pixels");
    auto* bytes = reinterpret_cast<std::byte*>(piece.get());
    for (std::size_t at = 0; at < total; at += piece_bytes) {
        const std::size_t size = std::min(piece_bytes, total - at);
        write_leading(pixels, g, at, size, bytes);
        write(fields_bytes + g.lut_bytes + at, std::span<const std::byte>(bytes, size));
    }
}

// Memory for the fields and the LUT, the fields written.
byte_buffer fields_and_lut(const header& hdr, const geometry& g, const write_options& options) {
    byte_buffer head =
        allocate_bytes(fields_bytes + g.lut_bytes, "the encoded file's header and LUT");
    write_fields(hdr, g, options, reinterpret_cast<std::byte*>(head.get()));
    return head;
}

// Everything before the differences but the LUT's contents, into
// front[0 .. g.front_bytes()).
void write_front(const header& hdr, const pixel_view& pixels, const geometry& g,
                 const write_options& options, std::byte* front) {
    write_fields(hdr, g, options, front);
    write_leading(pixels, g, 0, leading_part(g), front + fields_bytes + g.lut_bytes);
}

// Where the packed chunks go, at offsets from the first difference's byte.
class chunk_sink {
public:
    virtual ~chunk_sink() = default;
    // Memory at offset with room for n bytes to pack into directly, or null.
    virtual std::byte* direct(std::size_t offset, std::size_t n) = 0;
    // Makes room for the bytes up to end. Called in chunk order, one thread
    // at a time; may throw.
    virtual void reserve(std::size_t end) = 0;
    // Copies n bytes to offset, once reserved; threads do so at once.
    virtual void place(std::size_t offset, const std::byte* bytes, std::size_t n) = 0;
};

// The caller's memory.
class span_sink final : public chunk_sink {
public:
    explicit span_sink(std::span<std::byte> data) : data_(data) {}
    std::byte* direct(std::size_t offset, std::size_t n) override {
        return offset <= data_.size() && n <= data_.size() - offset ? data_.data() + offset
                                                                    : nullptr;
    }
    void reserve(std::size_t end) override {
        if (end > data_.size())
            throw std::length_error("the output span is too small for the encoded file");
    }
    void place(std::size_t offset, const std::byte* bytes, std::size_t n) override {
        std::memcpy(data_.data() + offset, bytes, n);
    }

private:
    std::span<std::byte> data_;
};

// Only counts.
class counting_sink final : public chunk_sink {
public:
    std::byte* direct(std::size_t, std::size_t) override { return nullptr; }
    void reserve(std::size_t) override {}
    void place(std::size_t, const std::byte*, std::size_t) override {}
};

class chunk_encoder {
public:
    // lut is null when the codes are not kept.
    chunk_encoder(const pixel_view& pixels, const geometry& g, std::uint8_t* lut,
                  const encode_kernel& kernel, chunk_sink& sink)
        : pixels_(pixels.data()),
          g_(g),
          lut_(lut),
          run_(kernel.run_for(pixels.pixel_type())),
          sink_(sink),
          sizes_(g.chunks()),
          offsets_(g.chunks() + 1) {}

    // The bytes of every difference.
    std::size_t run(unsigned threads) {
        const std::size_t chunks = g_.chunks();
        if (chunks == 0) return 0;
        threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, chunks));
        run_with_helpers([this] { work(); }, threads - 1);
        if (failure_) std::rethrow_exception(failure_);
        return offsets_[chunks];
    }

private:
    static constexpr std::size_t failed = std::numeric_limits<std::size_t>::max();
    // Chunks a thread holds encoded while their places are not yet known. A
    // thread that had to wait for the chunk before its own, as one would
    // with a single scratch area, stalls every thread behind it whenever the
    // thread ahead is descheduled, which on a busy machine is often.
    static constexpr std::size_t max_pending = 4;

    struct pending {
        std::size_t chunk;
        std::size_t bytes;
        byte_buffer scratch;
    };

    void work() {
        std::vector<pending> held;
        std::vector<byte_buffer> spare;
        byte_buffer scratch_lut;
        try {
            for (;;) {
                if (!place_known(held, spare)) return;
                while (held.size() == max_pending) {
                    if (!wait_for_place(held.front().chunk) || !place_known(held, spare)) return;
                }
                const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
                if (k >= g_.chunks()) break;
                encode_chunk(k, held, spare, scratch_lut);
            }
            while (!held.empty()) {
                if (!wait_for_place(held.front().chunk) || !place_known(held, spare)) return;
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            known_.store(failed, std::memory_order_release);
            announce_known();
        }
    }

    void encode_chunk(std::size_t k, std::vector<pending>& held, std::vector<byte_buffer>& spare,
                      byte_buffer& scratch_lut) {
        const std::size_t first = k * chunk_differences;
        const std::size_t count = std::min(chunk_differences, g_.differences - first);
        std::uint8_t* lut = lut_ ? lut_ + first / 4 : nullptr;
        if (lut == nullptr) {
            if (!scratch_lut)
                scratch_lut = allocate_bytes(chunk_differences / 4, "the encoder's LUT scratch");
            lut = scratch_lut.get();
        }
        const std::size_t known = known_.load(std::memory_order_acquire);
        if (known != failed && known > k) {
            // This chunk's place is known already: straight there.
            if (std::byte* at = sink_.direct(offsets_[k], 4 * count + encode_slack)) {
                publish(k, run_(pixels_, g_.width, first, count, lut, at));
                return;
            }
        }
        byte_buffer scratch;
        if (!spare.empty()) {
            scratch = std::move(spare.back());
            spare.pop_back();
        } else {
            scratch = allocate_bytes(4 * chunk_differences + encode_slack, "the encoder's scratch");
        }
        auto* packed = reinterpret_cast<std::byte*>(scratch.get());
        const std::size_t n = run_(pixels_, g_.width, first, count, lut, packed);
        held.push_back({k, n, std::move(scratch)});
        publish(k, n);
    }

    // Records chunk k's size, and gives places to every chunk whose sizes
    // before it are all known.
    void publish(std::size_t k, std::size_t n) {
        std::lock_guard lock(mutex_);
        sizes_[k] = n + 1;  // 0: not yet known
        std::size_t known = known_.load(std::memory_order_relaxed);
        if (known == failed) return;
        const std::size_t before = known;
        for (; known <= g_.chunks() && sizes_[known - 1] != 0; ++known) {
            const std::size_t end = offsets_[known - 1] + sizes_[known - 1] - 1;
            // In chunk order, one thread at a time, as reserve() asks.
            sink_.reserve(end);
            offsets_[known] = end;
        }
        if (known != before) {
            known_.store(known, std::memory_order_release);
            announce_known();
        }
    }

    // Copies the held chunks whose places are known; false if the work failed.
    bool place_known(std::vector<pending>& held, std::vector<byte_buffer>& spare) {
        const std::size_t known = known_.load(std::memory_order_acquire);
        if (known == failed) return false;
        // Held in the order taken, so those placed are at the front.
        std::size_t placed = 0;
        for (; placed < held.size() && held[placed].chunk < known; ++placed) {
            pending& p = held[placed];
            sink_.place(offsets_[p.chunk], reinterpret_cast<const std::byte*>(p.scratch.get()),
                        p.bytes);
            spare.push_back(std::move(p.scratch));
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(placed));
        return true;
    }

    // Waits until chunk k has its place; false if the work failed instead.
    // Every chunk before k has been taken by a thread that publishes it
    // without waiting, so the wait ends.
    bool wait_for_place(std::size_t k) {
        std::size_t known = known_.load(std::memory_order_acquire);
#if QEV_ATOMIC_WAIT_HANGS
        std::unique_lock lock(mutex_);
        known_changed_.wait(lock, [&] {
            known = known_.load(std::memory_order_acquire);
            return known == failed || known > k;
        });
#else
        while (known != failed && known <= k) {
            known_.wait(known, std::memory_order_acquire);
            known = known_.load(std::memory_order_acquire);
        }
#endif
        return known != failed;
    }

    // Wakes the threads waiting for places, under mutex_.
    void announce_known() {
#if QEV_ATOMIC_WAIT_HANGS
        known_changed_.notify_all();
#else
        known_.notify_all();
#endif
    }

    const void* pixels_;
    const geometry& g_;
    std::uint8_t* const lut_;
    const encode_run run_;
    chunk_sink& sink_;

    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    // Under mutex_: each chunk's packed size plus one, 0 while unknown, and
    // the offsets of the chunks that have places, offsets_[k + 1] the end of
    // chunk k. known_ of them have places (offsets_[0], 0, from the start);
    // offsets below known_ may be read without the mutex once known_ is.
    std::vector<std::size_t> sizes_;
    std::vector<std::size_t> offsets_;
    std::atomic<std::size_t> known_{1};
#if QEV_ATOMIC_WAIT_HANGS
    std::condition_variable known_changed_;
#endif
    std::exception_ptr failure_;
};

// Encodes for a writer that takes the file's bytes on the calling thread:
// helpers encode chunks into buffers of their own, and the calling thread
// writes the done ones in file order, several at a time, with the LUT's
// slices as their chunks are done. Writes to one file queue for its lock in
// the kernel, so one thread writing, while the others encode, keeps the file
// growing as fast as one writer can make it grow; the caller encodes too
// whenever it has nothing to write. No buffer of the file's size exists:
// only a few chunks' buffers for each thread.
class streamed_encoder {
public:
    // lut: the front's LUT, which the codes are stored into and which is
    // written from there.
    streamed_encoder(const pixel_view& pixels, const geometry& g, std::uint8_t* lut,
                     const encode_kernel& kernel, const placed_write& write)
        : pixels_(pixels.data()),
          g_(g),
          lut_(lut),
          run_(kernel.run_for(pixels.pixel_type())),
          write_(write),
          done_(g.chunks()),
          bytes_(g.chunks()),
          offset_(g.front_bytes()) {}

    // Writes the differences from the front's end on, and the LUT; returns
    // their bytes.
    std::size_t run(unsigned threads) {
        const std::size_t chunks = g_.chunks();
        if (chunks == 0) return 0;
        threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, chunks));
        max_buffers_ = std::min<std::size_t>(buffers_per_thread * threads, max_buffers);
        alone_ = threads == 1;
        const std::thread::id caller = std::this_thread::get_id();
        run_with_helpers(
            [&] {
                if (std::this_thread::get_id() == caller) write_all();
                else encode_all();
            },
            threads - 1);
        if (failure_) std::rethrow_exception(failure_);
        return offset_ - g_.front_bytes();
    }

private:
    // Enough for a thread to go on encoding while the caller writes, and
    // for the caller to find several chunks done when it is back: 4 MiB a
    // thread, 16 MiB at most, against a file of up to 4 bytes a pixel.
    static constexpr std::size_t buffers_per_thread = 16;
    static constexpr std::size_t max_buffers = 64;
    // Chunks written in one call at most.
    static constexpr std::size_t max_batch = 64;
    // Chunks whose LUT slice is written in one call, at least.
    static constexpr std::size_t lut_batch = 16;

    // A chunk to encode and a buffer for it, under the lock; false when
    // there is none or the work failed. Waits for a buffer if asked to.
    bool take(std::unique_lock<std::mutex>& lock, bool wait, std::size_t& k, byte_buffer& buffer) {
        const auto ready = [&] {
            return failed_ || next_ == done_.size() || !free_.empty() || buffers_ < max_buffers_;
        };
        if (wait && !ready()) {
            ++encoders_waiting_;
            buffer_freed_.wait(lock, ready);
            --encoders_waiting_;
        }
        if (failed_ || next_ == done_.size() || !ready()) return false;
        k = next_++;
        if (encoders_waiting_ > 0) {
            // The last chunk taken: those waiting for a buffer are done.
            if (next_ == done_.size()) buffer_freed_.notify_all();
            // Each encoder woken wakes the next while buffers are left, so
            // that the writer wakes only one.
            else if (free_.size() > 1) buffer_freed_.notify_one();
        }
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
            return true;
        }
        ++buffers_;
        lock.unlock();
        buffer = allocate_bytes(4 * chunk_differences + encode_slack, "the encoder's scratch");
        lock.lock();
        return true;
    }

    // Encodes chunk k into buffer and hands both to the writer.
    void encode(std::size_t k, byte_buffer buffer) {
        const std::size_t first = k * chunk_differences;
        const std::size_t count = std::min(chunk_differences, g_.differences - first);
        bytes_[k] = run_(pixels_, g_.width, first, count, lut_ + first / 4,
                         reinterpret_cast<std::byte*>(buffer.get()));
        const std::lock_guard lock(mutex_);
        done_[k] = std::move(buffer);
        if (k == written_ && writer_waiting_) chunk_done_.notify_one();
    }

    void fail() {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        failed_ = true;
        buffer_freed_.notify_all();
        chunk_done_.notify_all();
    }

    void encode_all() {
        try {
            std::unique_lock lock(mutex_);
            std::size_t k = 0;
            byte_buffer buffer;
            while (take(lock, true, k, buffer)) {
                lock.unlock();
                encode(k, std::move(buffer));
                lock.lock();
            }
        } catch (...) {
            fail();
        }
    }

    void write_all() {
        try {
            const std::size_t chunks = done_.size();
            std::unique_lock lock(mutex_);
            std::size_t k = 0;
            byte_buffer buffer;
            while (written_ < chunks && !failed_) {
                std::size_t end = written_;
                while (end < chunks && end - written_ < max_batch && done_[end]) ++end;
                // With helpers encoding, writing is what holds the file up,
                // so the caller writes whatever is done. On its own it fills
                // its buffers between writes, as larger writes cost less for
                // each byte.
                if (end > written_ &&
                    (!alone_ || end - written_ == max_buffers_ || next_ == chunks)) {
                    write_done(lock, end);
                } else if (take(lock, false, k, buffer)) {
                    lock.unlock();
                    encode(k, std::move(buffer));
                    lock.lock();
                } else if (end == written_) {
                    writer_waiting_ = true;
                    chunk_done_.wait(lock, [&] { return failed_ || done_[written_]; });
                    writer_waiting_ = false;
                } else {
                    write_done(lock, end);
                }
            }
            if (failed_) return;
            lock.unlock();
            write_lut(chunks);
        } catch (...) {
            fail();
        }
    }

    // Writes chunks written_ .. end, done, and frees their buffers.
    void write_done(std::unique_lock<std::mutex>& lock, std::size_t end) {
        const std::size_t begin = written_;
        std::array<std::span<const std::byte>, max_batch> pieces;
        std::size_t size = 0;
        for (std::size_t k = begin; k < end; ++k) {
            pieces[k - begin] = {reinterpret_cast<const std::byte*>(done_[k].get()), bytes_[k]};
            size += bytes_[k];
        }
        lock.unlock();
        write_(offset_, {pieces.data(), end - begin});
        offset_ += size;
        if (end - lut_written_ >= lut_batch) write_lut(end);
        lock.lock();
        for (std::size_t k = begin; k < end; ++k) free_.push_back(std::move(done_[k]));
        written_ = end;
        // Waking a thread costs the waker several microseconds: encoders
        // that wait are woken when half the buffers are free, not for each,
        // and the first one woken wakes the next (see take).
        if (encoders_waiting_ > 0 && 2 * free_.size() >= max_buffers_) buffer_freed_.notify_one();
    }

    // Writes the LUT's slice for the chunks from lut_written_ to end, done.
    void write_lut(std::size_t end) {
        if (end == lut_written_) return;
        const std::size_t from = lut_written_ * chunk_differences / 4;
        const std::size_t to = std::min(end * chunk_differences / 4, g_.lut_bytes);
        const std::span<const std::byte> slice{reinterpret_cast<const std::byte*>(lut_) + from,
                                               to - from};
        write_(fields_bytes + from, {&slice, 1});
        lut_written_ = end;
    }

    const void* pixels_;
    const geometry& g_;
    std::uint8_t* const lut_;
    const encode_run run_;
    const placed_write& write_;
    std::size_t max_buffers_ = 0;
    bool alone_ = false;  // no helpers

    std::mutex mutex_;
    std::condition_variable buffer_freed_;
    std::condition_variable chunk_done_;
    // Under mutex_: the next chunk to take, each done chunk's buffer until it
    // is written, the chunks written, the buffers made and those free.
    std::size_t next_ = 0;
    std::vector<byte_buffer> done_;
    std::size_t written_ = 0;
    std::size_t buffers_ = 0;
    std::vector<byte_buffer> free_;
    bool failed_ = false;
    std::exception_ptr failure_;
    unsigned encoders_waiting_ = 0;  // for a buffer
    bool writer_waiting_ = false;    // for chunk written_
    // Each chunk's packed size, set by its encoder before done_.
    std::vector<std::size_t> bytes_;
    // The caller's alone: where the next chunk goes, and the chunks whose
    // LUT slice is written.
    std::size_t offset_;
    std::size_t lut_written_ = 0;
};

unsigned encode_threads(const write_options& options, const geometry& g) {
    return image_threads(options.threads, g.width * g.height);
}

} // namespace

std::size_t encoded_size_bound(const header& hdr) {
    const geometry g = dimensions_of(hdr);
    return g.front_bytes() + 4 * g.differences;
}

std::size_t encoded_size(const header& hdr, pixel_view pixels, const write_options& options) {
    const geometry g = check_geometry(hdr, pixels);
    const image_in_flight in_flight;  // automatic thread counts share the machine with it
    counting_sink sink;
    return g.front_bytes() + chunk_encoder(pixels, g, nullptr, encoder_for(options.encoder), sink)
                                 .run(encode_threads(options, g));
}

std::size_t encode_into(const header& hdr, pixel_view pixels, std::span<std::byte> out,
                        const write_options& options) {
    const geometry g = check_geometry(hdr, pixels);
    if (out.size() < g.front_bytes()) {
        throw std::length_error("the output span is too small for the encoded file");
    }
    const image_in_flight in_flight;
    write_front(hdr, pixels, g, options, out.data());
    auto* lut = reinterpret_cast<std::uint8_t*>(out.data() + fields_bytes);
    span_sink sink(out.subspan(g.front_bytes()));
    return g.front_bytes() + chunk_encoder(pixels, g, lut, encoder_for(options.encoder), sink)
                                 .run(encode_threads(options, g));
}

void check_encodable(const header& hdr, const pixel_view& pixels) {
    (void)check_geometry(hdr, pixels);
}

std::size_t encode_placed(const header& hdr, pixel_view pixels, const placed_write& write,
                          const write_options& options) {
    const geometry g = check_geometry(hdr, pixels);
    const image_in_flight in_flight;
    // The LUT is filled in, and written, as the chunks are encoded. The
    // leading pixels are written in pieces.
    const byte_buffer head = fields_and_lut(hdr, g, options);
    auto* head_bytes = reinterpret_cast<std::byte*>(head.get());
    const std::array<std::span<const std::byte>, 1> fields{{{head_bytes, fields_bytes}}};
    write(0, fields);
    write_leading_in_pieces(pixels, g, [&](std::size_t offset, std::span<const std::byte> piece) {
        write(offset, {&piece, 1});
    });
    streamed_encoder encoder(pixels, g, reinterpret_cast<std::uint8_t*>(head_bytes + fields_bytes),
                             encoder_for(options.encoder), write);
    return g.front_bytes() + encoder.run(encode_threads(options, g));
}

encoded_bytes encode_in_memory(const header& hdr, pixel_view pixels, const write_options& options) {
    encoded_bytes encoded;
    // malloc maps a block this large afresh, and only the pages the file
    // reaches are ever touched: the bound costs address space, not memory.
    const std::size_t bound = core::encoded_size_bound(hdr);
    encoded.memory = allocate_bytes(bound, "the encoded file");
    encoded.size = core::encode_into(
        hdr, pixels, {reinterpret_cast<std::byte*>(encoded.memory.get()), bound}, options);
    return encoded;
}

void encode(const header& hdr, pixel_view pixels, const write_function& write,
            const write_options& options) {
    // In order, the LUT before the differences it describes: both are
    // encoded into memory first (the differences into a block of their
    // bound, whose pages beyond the file's are never touched). The leading
    // pixels are not: they are written in pieces as they are converted.
    const geometry g = check_geometry(hdr, pixels);
    const image_in_flight in_flight;
    const byte_buffer head = fields_and_lut(hdr, g, options);
    auto* head_bytes = reinterpret_cast<std::byte*>(head.get());
    const std::size_t difference_bound = 4 * g.differences + encode_slack;
    const byte_buffer differences = allocate_bytes(difference_bound, "the encoded file");
    span_sink sink({reinterpret_cast<std::byte*>(differences.get()), difference_bound});
    const std::size_t difference_bytes =
        chunk_encoder(pixels, g, reinterpret_cast<std::uint8_t*>(head_bytes + fields_bytes),
                      encoder_for(options.encoder), sink)
            .run(encode_threads(options, g));
    // In pieces, so that a slow writer sees progress.
    constexpr std::size_t piece = std::size_t{1} << 20;
    const auto write_in_pieces = [&](std::span<const std::byte> bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            write(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        }
    };
    write_in_pieces({head_bytes, fields_bytes + g.lut_bytes});
    write_leading_in_pieces(
        pixels, g, [&](std::size_t, std::span<const std::byte> bytes) { write_in_pieces(bytes); });
    write_in_pieces({reinterpret_cast<const std::byte*>(differences.get()), difference_bytes});
}

} // namespace qev::core
