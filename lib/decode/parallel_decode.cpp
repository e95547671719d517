// One image on several threads.
//
// The differences are split at group boundaries into blocks of consecutive
// pixels; the LUT scan gives each block's byte offset. Decoding block t for
// real needs the state the pixels before it leave: the running sum s_t just
// before its first pixel b_t, and the row B_t of the width pixels before b_t.
// Both follow from cheap sums over the blocks before it, because the
// prediction is linear: the pixel b_t + m of block t is
//
//     P = B_t[m mod width] + (m div width + 1) * s_t + Q[m],
//
// where Q is the block decoded from a zero state (a difference d at local
// position k adds (floor((m - k) / width) + 1) * d to the pixel at local
// position m >= k). So blocks are first summed without being decoded
// (difference_sums: the total, the sum per local column, and the sum weighted
// by local row), a short sequential step carries (s, B) from block to block
// (carry() below), and every block is then decoded straight into the output,
// in parallel, with no pass to fix anything up. Every sum wraps at 32 bits,
// as decoding does, so the pixels are bit-identical to a decode on one
// thread.
//
// Block 0 needs no sums: its state is the leading values', and decoding it
// gives the state after it. It is decoded first, while the other threads sum
// the blocks after it, and sized so that both end about together; the last
// block is never summed either. Threads take tasks in order from one
// counter: decoding block 0, summing blocks 1 .. K-2, then decoding blocks
// 1 .. K-1. Decoding block t waits until blocks 0 .. t-1 have been carried,
// which, since every task before it was taken first, is at most the time the
// tasks still running take. A block's first row reads the row above from its
// carried state, never from the pixels of the block before, which another
// thread may be writing.
//
// A regular file is read by each thread with pread, block by block, into its
// own cache-sized buffer, once to sum and once to decode. Mapping the file
// would save those copies, but a file that another process truncates while it
// is mapped ends the whole process with SIGBUS; through pread it is refused
// with truncated_file, as on one thread.

#include "decode/parallel_decode.hpp"

#include "decode/decode_run.hpp"
#include "decode/output_streaming.hpp"
#include "io/buffer.hpp"
#include "threads/helper_threads.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qev {

namespace {

// More blocks than threads, so that a thread slowed by other work on the
// machine leaves its share to the others instead of holding up the end.
constexpr std::size_t blocks_per_thread = 4;
// What summing a difference costs against decoding it (the AVX2 kernels on
// photographs), which sizes block 0.
constexpr double sum_cost = 0.45;

struct block {
    std::size_t first_group;
    std::size_t end_group;     // full groups [first_group, end_group)
    std::uint64_t bytes_begin;  // of its differences, from the first difference
    std::uint64_t bytes_end;    // the last block's include the last LUT byte's
};

// Blocks from group first_group on, whose differences begin first_bytes
// after the first difference: block 0 from there, the others at the split
// table's segment boundaries.
std::vector<block> plan_blocks(const pixel_section& section, unsigned threads,
                               std::size_t first_group, std::uint64_t first_bytes) {
    const std::size_t all = section.segment_offsets.size() - 1;
    const std::size_t skipped = (first_group + section.segment_groups - 1) / section.segment_groups;
    if (skipped >= all) return {};
    const std::size_t segments = all - skipped;
    // Carrying state between blocks keeps two rows of 32-bit values per
    // block: never more than a quarter byte per pixel (a 1 MiB floor lets
    // small images split too).
    const std::size_t pixels = section.width * section.height;
    const std::size_t by_memory = (pixels / 4 + (std::size_t{1} << 20)) / (8 * section.width);
    if (segments < 2 || by_memory < 2) return {};
    const std::size_t after_first =
        std::min({std::size_t{threads} * blocks_per_thread, segments - 1, by_memory - 1});
    // While one thread decodes block 0, the others sum what follows it but
    // the last thread's share: (n - 1) x first = sum_cost x (1 - 1/n - first).
    const double n = threads;
    const double first_share = (1 - 1 / n) * sum_cost / (sum_cost + n - 1);
    const std::size_t first = std::clamp<std::size_t>(
        static_cast<std::size_t>(first_share * static_cast<double>(segments) + 0.5), 1,
        segments - after_first);
    const auto edge = [&](std::size_t k) {  // segment where block k begins
        return k == 0 ? 0 : first + (k - 1) * (segments - first) / after_first;
    };
    std::vector<block> blocks;
    blocks.reserve(after_first + 1);
    for (std::size_t k = 0; k <= after_first; ++k) {
        const std::size_t begin = edge(k);
        const std::size_t end = k == after_first ? segments : edge(k + 1);
        blocks.push_back(
            {k == 0 ? first_group : (skipped + begin) * section.segment_groups,
             std::min((skipped + end) * section.segment_groups, section.full_groups()),
             k == 0 ? first_bytes : section.segment_offsets[skipped + begin],
             k == after_first ? section.difference_bytes : section.segment_offsets[skipped + end]});
    }
    return blocks;
}

template <pixel_type T>
class parallel_decoder {
public:
    parallel_decoder(const random_access_input& input, const pixel_section& section, T* pixels,
                     std::size_t pixels_first, std::uint32_t running, const kernel_passes& passes,
                     bool stream, std::vector<block> blocks)
        : input_(input),
          section_(section),
          width_(section.width),
          pixels_(pixels),
          pixels_first_(pixels_first),
          passes_(passes),
          stream_(stream),
          blocks_(std::move(blocks)),
          row_(width_ + difference_sums::spill),
          column_sums_(allocate_words(blocks_.size() * row_, "the column sums")),
          above_(allocate_words(blocks_.size() * width_, "the rows above")),
          sums_(blocks_.size()),
          running_(blocks_.size()),
          carried_(blocks_.size()),
          first_misfit_(blocks_.size()),
          misfits_(blocks_.size()) {
        std::memset(column_sums_.get(), 0, blocks_.size() * row_ * sizeof(std::uint32_t));
        for (std::size_t t = 0; t < blocks_.size(); ++t) sums_[t].columns = columns(t);
        const T* before = row_before(blocks_[0]);
        for (std::size_t c = 0; c < width_; ++c) above(0)[c] = widen(before[c]);
        running_[0] = running;
    }

    void run(unsigned threads) {
        threads = static_cast<unsigned>(std::min<std::size_t>(threads, blocks_.size()));
        run_with_helpers([this] { work(); }, threads - 1);
        if (failure_) std::rethrow_exception(failure_);
        const std::size_t misfit = first_misfit_.load();
        if (misfit < blocks_.size()) std::rethrow_exception(misfits_[misfit]);
    }

private:
    using words = std::unique_ptr<std::uint8_t[], free_bytes>;

    words allocate_words(std::size_t count, const char* what) const {
        return allocate_bytes(count * sizeof(std::uint32_t),
                              std::string(what) + " of a " + std::to_string(width_) + " x " +
                                  std::to_string(section_.height) + " image's blocks");
    }
    std::uint32_t* columns(std::size_t t) {
        return reinterpret_cast<std::uint32_t*>(column_sums_.get()) + t * row_;
    }
    // Pixel p of the image in the output, and the row before a block there.
    T* at(std::size_t p) const { return pixels_ + (p - pixels_first_); }
    const T* row_before(const block& b) const {
        return at(section_.pixel_of_group(b.first_group)) - width_;
    }
    std::uint32_t* above(std::size_t t) {
        return reinterpret_cast<std::uint32_t*>(above_.get()) + t * width_;
    }

    // Task 0 decodes block 0, tasks 1 .. K-2 sum blocks 1 .. K-2, and the
    // rest decode blocks 1 .. K-1.
    void work() {
        std::vector<T> scratch, above_row;
        const std::size_t count = blocks_.size();
        const std::size_t tasks = 2 * count - 2;
        for (;;) {
            const std::size_t task = next_task_.fetch_add(1, std::memory_order_relaxed);
            if (task >= tasks || failed_.load(std::memory_order_relaxed)) return;
            const bool summing = task > 0 && task + 1 < count;
            const std::size_t t = task + 1 < count ? task : task - (count - 2);
            try {
                if (summing) {
                    sum_block(t);
                } else if (wait_for_state(t)) {
                    decode_block(t, scratch, above_row);
                    if (t == 0) carried(0);
                }
            } catch (const pixel_overflow&) {
                misfits_[t] = std::current_exception();
                {
                    std::lock_guard lock(mutex_);
                    std::size_t first = first_misfit_.load();
                    while (t < first && !first_misfit_.compare_exchange_weak(first, t)) {
                    }
                }
                // Blocks after the first misfit need not be decoded at all.
                state_ready_.notify_all();
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    }

    byte_source source_of(const block& b) const {
        return byte_source(input_, section_.differences_begin + b.bytes_begin,
                           b.bytes_end - b.bytes_begin);
    }

    void sum_block(std::size_t t) {
        const block& b = blocks_[t];
        byte_source src = source_of(b);
        sum_groups(src, section_, passes_, b.first_group, b.end_group, sums_[t]);
        carried(t);
    }

    // Block t's part is known (its sums, or for block 0 its pixels): carries
    // the state as far as the blocks known allow.
    void carried(std::size_t t) {
        {
            std::lock_guard lock(mutex_);
            carried_[t] = 1;
            while (chained_ < blocks_.size() && carried_[chained_ - 1]) {
                if (chained_ == 1) {
                    state_after_first();
                } else {
                    carry(chained_ - 1);
                }
                ++chained_;
            }
        }
        state_ready_.notify_all();
    }

    // Block 0, decoded, ends with the row before block 1.
    void state_after_first() {
        const T* row = row_before(blocks_[1]);
        for (std::size_t c = 0; c < width_; ++c) above(1)[c] = widen(row[c]);
        running_[1] = running_after_first_;
    }

    // The state before block t + 1 from the state before block t and the sums
    // of block t.
    void carry(std::size_t t) {
        const block& b = blocks_[t];
        running_[t + 1] = carry_state(sums_[t], 4 * (b.end_group - b.first_group), width_, above(t),
                                      running_[t], above(t + 1));
    }

    // Whether block t is to be decoded, once its state is known.
    bool wait_for_state(std::size_t t) {
        std::unique_lock lock(mutex_);
        state_ready_.wait(
            lock, [&] { return chained_ > t || failed_.load() || first_misfit_.load() < t; });
        return chained_ > t && !failed_.load() && first_misfit_.load() > t;
    }

    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::move(error);
            failed_.store(true);
        }
        state_ready_.notify_all();
    }

    void decode_block(std::size_t t, std::vector<T>& scratch, std::vector<T>& above_row) {
        const block& b = blocks_[t];
        byte_source src = source_of(b);
        std::uint32_t running = running_[t];
        const T* above_block = row_before(b);  // block 0's row before it is in the output
        if (t > 0) {
            // The row before the block as carried, not as another thread may
            // be writing it. A value there that does not fit in T belongs to
            // an earlier block, whose misfit is the one reported.
            above_row.resize(width_);
            const std::uint32_t* carried_row = above(t);
            for (std::size_t c = 0; c < width_; ++c) above_row[c] = static_cast<T>(carried_row[c]);
            above_block = above_row.data();
        }
        const std::size_t first_pixel = section_.pixel_of_group(b.first_group);
        const bool with_last_codes = t + 1 == blocks_.size() && section_.difference_count % 4 != 0;
        const run_decoder<T> decoder{section_, passes_.template decoder<T>(), scratch, stream_};
        decode_run(src, decoder,
                   {.group = b.first_group,
                    .group_end = b.end_group,
                    .with_last_codes = with_last_codes,
                    .above = above_block,
                    .out = at(first_pixel),
                    .first_pixel = first_pixel},
                   running);
        if (t == 0) running_after_first_ = running;
    }

    const random_access_input& input_;
    const pixel_section& section_;
    const std::size_t width_;
    T* const pixels_;
    const std::size_t pixels_first_;  // the pixel of the image pixels_ holds first
    const kernel_passes& passes_;
    const bool stream_;
    const std::vector<block> blocks_;

    // Per block: its column sums (blocks 1 .. K-2 use theirs) and the row
    // before it, once carried; row_ values apart.
    const std::size_t row_;
    words column_sums_;
    words above_;
    std::vector<difference_sums> sums_;
    std::vector<std::uint32_t> running_;  // the running sum before each block, once carried
    std::uint32_t running_after_first_ = 0;

    std::atomic<std::size_t> next_task_{0};
    std::mutex mutex_;
    std::condition_variable state_ready_;
    std::vector<char> carried_;   // under mutex_
    std::size_t chained_ = 1;     // under mutex_: blocks whose state is known
    std::exception_ptr failure_;  // under mutex_ until the threads are done
    std::atomic<bool> failed_{false};
    // The first block found to hold a pixel outside T (changed under mutex_),
    // and each block's own first such pixel, written by the thread that
    // decodes the block.
    std::atomic<std::size_t> first_misfit_;
    std::vector<std::exception_ptr> misfits_;
};

} // namespace

void sum_groups(byte_source& src, const pixel_section& section, const kernel_passes& passes,
                std::size_t first_group, std::size_t end_group, difference_sums& sums) {
    for (std::size_t g = first_group; g < end_group;) {
        const std::span<const std::uint8_t> view = next_differences(src, section);
        const std::uint8_t* cursor = view.data();
        g += passes.sum_differences(section.lut.get() + g, end_group - g, cursor,
                                    view.data() + view.size(), section.width, sums);
        if (cursor == view.data()) throw std::logic_error("difference bytes do not match the LUT");
        src.skip(static_cast<std::size_t>(cursor - view.data()));
    }
    sums.fold(section.width);
}

// With L pixels in the run, the pixel at local position L - width + c (the
// row after the run's last) gets
//     B[(L + c) mod width] + floor((L + c) / width) * s
// from the state before it, and from the differences d at local positions k
//     sum over k of floor((L + c - k) / width) * d.
// Counting k from the end of the run as j = L - 1 - k, in local rows of
// width from the end, the weight is (j's row) + 1 where j's column is at
// least width - 1 - c, and (j's row) elsewhere. The rows-from-the-end
// weights add up to last_row * total - row_weighted - (the columns after
// the last pixel's column), and the extra ones to the columns
// (L + u) mod width for u = 0 .. c.
std::uint32_t carry_state(const difference_sums& sums, std::size_t length, std::size_t width,
                          const std::uint32_t* before, std::uint32_t running, std::uint32_t* next) {
    const std::uint32_t* column_sums = sums.columns;
    std::uint32_t later_columns = 0;
    for (std::size_t c = (length - 1) % width + 1; c < width; ++c) later_columns += column_sums[c];
    std::uint32_t weighted = static_cast<std::uint32_t>((length - 1) / width) * sums.total -
                             sums.row_weighted - later_columns;
    std::size_t column = length % width;
    auto rows = static_cast<std::uint32_t>(length / width);
    for (std::size_t c = 0; c < width; ++c) {
        weighted += column_sums[column];
        next[c] = before[column] + rows * running + weighted;
        if (++column == width) {
            column = 0;
            ++rows;
        }
    }
    return running + sums.total;
}

template <pixel_type T>
bool decode_differences_in_parallel(const random_access_input& input, const pixel_section& section,
                                    T* pixels, std::uint32_t running, const kernel_passes& passes,
                                    unsigned threads, bool stream, const run_start& start) {
    if (threads < 2) return false;
    std::vector<block> blocks = plan_blocks(section, threads, start.group, start.bytes);
    if (blocks.size() < 2) return false;
    parallel_decoder<T>(input, section, pixels, start.pixels_first, running, passes, stream,
                        std::move(blocks))
        .run(threads);
    return true;
}

#define QEV_INSTANTIATE(name, T)                                                                   \
    template bool decode_differences_in_parallel(const random_access_input&, const pixel_section&, \
                                                 T*, std::uint32_t, const kernel_passes&,          \
                                                 unsigned, bool, const run_start&);
QEV_DECODED_PIXEL_TYPES(QEV_INSTANTIATE)
#undef QEV_INSTANTIATE

} // namespace qev
