#include "decode/row_band.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "decode/decode_run.hpp"
#include "decode/output_streaming.hpp"
#include "decode/parallel_decode.hpp"
#include "format/layout.hpp"
#include "qev/qev.hpp"
#include "threads/helper_threads.hpp"

namespace qev {

namespace {

// Bytes of the differences of the full groups before group g.
std::uint64_t bytes_before(const pixel_section& section, lut_measurer measure, std::size_t g) {
    const std::size_t segment = g / section.segment_groups;
    const std::size_t begin = segment * section.segment_groups;
    return section.segment_offsets[segment] + measure(section.lut.get() + begin, g - begin).bytes;
}

// The state before group `end`: `above` holds, on entry, the width pixels
// before group 0 and, on return, those before group `end`; returns the
// running sum there. The groups are summed in runs of the split table's
// segments, several at once where src can be read at random.
std::uint32_t state_before(byte_source& src, const pixel_section& section,
                           const kernel_passes& passes, std::size_t end, std::uint32_t running,
                           std::vector<std::uint32_t>& above, unsigned threads) {
    if (end == 0) return running;
    const std::size_t width = section.width;
    const std::size_t row = width + difference_sums::spill;
    const std::optional<random_access_input> input =
        threads > 1 ? src.random_access() : std::nullopt;
    // Runs of whole segments, at least a few per thread so that a slow
    // thread leaves its share to the others.
    const std::size_t segments = (end + section.segment_groups - 1) / section.segment_groups;
    const std::size_t runs = input ? std::min<std::size_t>(segments, std::size_t{threads} * 4) : 1;
    const auto edge = [&](std::size_t k) {
        return std::min(end, k * segments / runs * section.segment_groups);
    };
    std::vector<std::uint32_t> columns(runs * row, 0);
    std::vector<difference_sums> sums(runs);
    for (std::size_t k = 0; k < runs; ++k) sums[k].columns = columns.data() + k * row;
    if (runs == 1) {
        sum_groups(src, section, passes, 0, end, sums[0]);
    } else {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::exception_ptr> errors(runs);
        run_with_helpers(
            [&] {
                for (std::size_t k; (k = next.fetch_add(1)) < runs && !failed.load();) {
                    try {
                        const std::uint64_t begin =
                            bytes_before(section, passes.measure_groups, edge(k));
                        const std::uint64_t stop =
                            bytes_before(section, passes.measure_groups, edge(k + 1));
                        byte_source part(*input, section.differences_begin + begin, stop - begin);
                        sum_groups(part, section, passes, edge(k), edge(k + 1), sums[k]);
                    } catch (...) {
                        errors[k] = std::current_exception();
                        failed.store(true);
                    }
                }
            },
            threads - 1);
        for (const std::exception_ptr& error : errors)
            if (error) std::rethrow_exception(error);
        src.skip_read_elsewhere(bytes_before(section, passes.measure_groups, end));
    }
    std::vector<std::uint32_t> next(width);
    for (std::size_t k = 0; k < runs; ++k) {
        running = carry_state(sums[k], 4 * (edge(k + 1) - edge(k)), width, above.data(), running,
                              next.data());
        above.swap(next);
    }
    return running;
}

// Copies the pixels [from, from + count) of the image, decoded as 32 bits,
// into out (pixel `first` of the image onwards), each checked against T.
template <pixel_type T>
void store(const pixel_section& section, const std::uint32_t* values, std::size_t from,
           std::size_t count, std::size_t first, T* out) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t pixel = from + k;
        if (pixel < first) continue;
        if (!pixel_fits<T>(values[k])) {
            throw pixel_overflow(pixel, pixel / section.width, pixel % section.width,
                                 static_cast<std::int32_t>(values[k]), pixel_type_name<T>);
        }
        out[pixel - first] = static_cast<T>(values[k]);
    }
}

} // namespace

template <pixel_type T>
void decode_row_band(byte_source& src, const pixel_section& section, std::size_t first_row, T* out,
                     const kernel_passes& passes, unsigned threads) {
    const std::size_t width = section.width;
    const std::size_t first = first_row * width;  // the band's first pixel
    const std::size_t groups = section.full_groups();
    const std::size_t last_codes = section.difference_count % 4;

    // The leading values as 32 bits: only those in the band are checked
    // against T.
    std::vector<std::int32_t> leading(width + 1);
    std::uint32_t running = read_leading_values(src, section, leading.data());
    if (first == width) {
        store(section, reinterpret_cast<const std::uint32_t*>(leading.data()) + width, width, 1,
              first, out);
    }
    std::vector<std::uint32_t> above(width);
    for (std::size_t c = 0; c < width; ++c) above[c] = static_cast<std::uint32_t>(leading[c + 1]);

    // The group the band's first pixel lies in, or group 0 when that pixel
    // is a leading value.
    const std::size_t start = first > width ? (first - width - 1) / 4 : 0;
    running = state_before(src, section, passes, start, running, above, threads);

    // From there, at least a row's pixels in 32 bits, as many of them as lie
    // in the band stored, so that the rest of the band finds its row above in
    // out.
    const std::size_t staged_end = std::min(groups, start + (width + 3) / 4 + 1);
    const bool staged_last = staged_end == groups && last_codes > 0;
    std::vector<std::int32_t> window(width + 4 * (staged_end - start) + 4);
    std::memcpy(window.data(), above.data(), width * sizeof(std::uint32_t));
    const std::size_t staged_first = section.pixel_of_group(start);
    std::vector<std::int32_t> scratch;
    decode_run(
        src,
        run_decoder<std::int32_t>{section, passes.template decoder<std::int32_t>(), scratch, false},
        {.group = start,
         .group_end = staged_end,
         .with_last_codes = staged_last,
         .above = window.data(),
         .out = window.data() + width,
         .first_pixel = staged_first},
        running);
    store(section, reinterpret_cast<const std::uint32_t*>(window.data()) + width, staged_first,
          4 * (staged_end - start) + (staged_last ? last_codes : 0), first, out);
    if (staged_end == groups) return;

    // The rest of the band, in place: on threads where they can read at random.
    const std::size_t rest = section.pixel_of_group(staged_end);
    if (threads > 1) {
        if (const std::optional<random_access_input> input = src.random_access()) {
            const std::uint64_t done = bytes_before(section, passes.measure_groups, staged_end);
            const std::size_t band_pixels = section.width * section.height - first;
            if (decode_differences_in_parallel(
                    *input, section, out, running, passes, threads,
                    worth_streaming(out, band_pixels * sizeof(T)),
                    {.group = staged_end, .bytes = done, .pixels_first = first})) {
                src.skip_read_elsewhere(section.difference_bytes - done);
                return;
            }
        }
    }
    std::vector<T> rest_scratch;
    decode_run(src, run_decoder<T>{section, passes.template decoder<T>(), rest_scratch, false},
               {.group = staged_end,
                .group_end = groups,
                .with_last_codes = last_codes > 0,
                .above = out + (rest - first) - width,
                .out = out + (rest - first),
                .first_pixel = rest},
               running);
}

#define QEV_INSTANTIATE(name, T)                                                       \
    template void decode_row_band(byte_source&, const pixel_section&, std::size_t, T*, \
                                  const kernel_passes&, unsigned);
QEV_DECODED_PIXEL_TYPES(QEV_INSTANTIATE)
#undef QEV_INSTANTIATE

} // namespace qev
