// Bands of rows: every band of a table of images, into every output type, on
// every kernel, thread count and kind of input, held against the whole image
// decoded as int32 and sliced; cuts and invalid codes before, inside and after
// a band, which fail as a whole read fails or not at all.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "support.hpp"

namespace {

using qevtest::bytes;
using qevtest::encoded;
using qevtest::image_case;
using qevtest::pixels_in;
using qevtest::type_name;

// The kinds of input a band is read from: each seekable one skips, the
// streams read through what the band does not need.
enum class input { memory, descriptor, read_function, read_at };
constexpr input all_inputs[] = {input::memory, input::descriptor, input::read_function,
                                input::read_at};
const char* name_of(input i) {
    switch (i) {
    case input::memory: return "memory";
    case input::descriptor: return "descriptor";
    case input::read_function: return "read function";
    case input::read_at: return "read_at function";
    }
    return "?";
}

// Every byte an input was asked for, so that a test can see what was read.
struct reads {
    std::vector<bool> read;
    std::uint64_t last() const {
        for (std::size_t k = read.size(); k > 0; --k)
            if (read[k - 1]) return k;
        return 0;
    }
};

// A reader of data from the given kind of input; a descriptor is a file in
// memory read from 13 bytes in. The function inputs note what they read.
struct opened {
    std::optional<qev::reader> reader;
    int fd = -1;
    std::shared_ptr<reads> seen = std::make_shared<reads>();
    ~opened() {
        if (fd >= 0) ::close(fd);
    }
};

void open_input(opened& o, input i, const bytes& data, const qev::read_options& options) {
    o.seen->read.assign(data.size(), false);
    switch (i) {
    case input::memory: o.reader.emplace(std::span<const std::byte>(data), options); return;
    case input::descriptor: {
        o.fd = qevtest::anonymous_file();
        const bytes padding(13, std::byte{0x77});
        EXPECT_EQ(::write(o.fd, padding.data(), static_cast<unsigned>(padding.size())), 13);
        EXPECT_EQ(::write(o.fd, data.data(), static_cast<unsigned>(data.size())),
                  static_cast<ssize_t>(data.size()));
        EXPECT_EQ(::lseek(o.fd, 13, SEEK_SET), 13);
        o.reader.emplace(o.fd, options);
        return;
    }
    case input::read_function:
        o.reader.emplace(
            qev::read_function(
                [&data, seen = o.seen, at = std::size_t{0}](std::span<std::byte> into) mutable {
                    const std::size_t n = std::min(into.size(), data.size() - at);
                    if (n == 0) return n;  // an empty input's data() may be null
                    std::memcpy(into.data(), data.data() + at, n);
                    std::fill_n(seen->read.begin() + static_cast<std::ptrdiff_t>(at), n, true);
                    at += n;
                    return n;
                }),
            options);
        return;
    case input::read_at:
        o.reader.emplace(
            [&data, seen = o.seen](std::uint64_t at, std::span<std::byte> into) {
                if (at >= data.size()) return std::size_t{0};
                const std::size_t n = std::min<std::size_t>(into.size(), data.size() - at);
                std::memcpy(into.data(), data.data() + at, n);
                std::fill_n(seen->read.begin() + static_cast<std::ptrdiff_t>(at), n, true);
                return n;
            },
            data.size(), options);
        return;
    }
}

// What a band's read gives: its pixels widened, or the error it threw.
struct outcome {
    std::vector<std::int64_t> pixels;
    std::string error;  // "type: message"
    std::optional<qev::pixel_overflow> misfit;
};

template <typename T>
outcome read_band(qev::reader& r, std::size_t first, std::size_t count) {
    outcome out;
    try {
        const std::size_t n = r.select_rows(first, count);
        std::vector<T> pixels(n, static_cast<T>(0x5A5A5A5A));  // a pixel left unwritten shows
        r.decode(pixels);
        out.pixels.assign(pixels.begin(), pixels.end());
    } catch (const qev::pixel_overflow& e) {
        out.misfit = e;
    } catch (const qev::truncated_file& e) {
        out.error = std::string("truncated_file: ") + e.what();
    } catch (const qev::invalid_lut_code& e) {
        out.error = std::string("invalid_lut_code: ") + e.what();
    } catch (const qev::invalid_file& e) {
        out.error = std::string("invalid_file: ") + e.what();
    } catch (const qev::unallocatable_lut& e) {
        out.error = std::string("unallocatable_lut: ") + e.what();
    }
    return out;
}

// The whole image, int32 on one thread, or the error a whole read gives.
outcome whole(const bytes& file) {
    qev::reader r(std::span<const std::byte>(file), {.decoder = qev::kernel::scalar, .threads = 1});
    std::size_t height = 0;
    try {
        height = static_cast<std::size_t>(r.header().height);
    } catch (const qev::error&) {
    }
    qev::reader again(std::span<const std::byte>(file),
                      {.decoder = qev::kernel::scalar, .threads = 1});
    outcome out = read_band<std::int32_t>(again, 0, height);
    if (out.error.empty() && height == 0) out.error = "header";
    return out;
}

// What the band [first, first + count) of an image must give in T: its rows
// of the whole decode, or a refusal of the band's first pixel that T cannot
// hold, by its place in the image.
template <typename T>
void expect_band(const std::vector<std::int64_t>& image, std::size_t width, std::size_t first,
                 std::size_t count, const outcome& got) {
    ASSERT_EQ(got.error, "");
    const auto begin = image.begin() + static_cast<std::ptrdiff_t>(first * width);
    const auto end = begin + static_cast<std::ptrdiff_t>(count * width);
    const auto misfit = std::find_if(begin, end, [](std::int64_t v) {
        return v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max();
    });
    if (misfit == end) {
        ASSERT_FALSE(got.misfit) << got.misfit->what();
        EXPECT_TRUE(std::equal(begin, end, got.pixels.begin(), got.pixels.end()));
        return;
    }
    const auto index = static_cast<std::size_t>(misfit - image.begin());
    ASSERT_TRUE(got.misfit) << "pixel " << index << " does not fit, yet it was decoded";
    EXPECT_EQ(got.misfit->index, index);
    EXPECT_EQ(got.misfit->row, index / width);
    EXPECT_EQ(got.misfit->column, index % width);
    EXPECT_EQ(got.misfit->value, *misfit);
}

// The bands of an image of `height` rows worth trying: the first and last
// rows alone, one row in the middle, bands at the top, bottom and middle, the
// whole image and empty bands at both ends.
std::vector<std::pair<std::size_t, std::size_t>> bands_of(std::size_t height) {
    std::vector<std::pair<std::size_t, std::size_t>> bands = {
        {0, 1}, {height - 1, 1}, {height / 2, 1}, {0, height}, {0, 0}, {height, 0}};
    if (height > 2) {
        bands.insert(bands.end(), {{1, height - 1},
                                   {0, height - 1},
                                   {height / 3, height / 3 + 1},
                                   {height - height / 10 - 1, height / 10 + 1},
                                   {1, 1}});
    }
    return bands;
}

class row_bands : public ::testing::TestWithParam<image_case> {};

template <typename T>
void check_type(const bytes& file, const std::vector<std::int64_t>& image, const image_case& c) {
    for (const auto& [first, count] : bands_of(c.height)) {
        for (const unsigned threads : {1u, 2u, 4u, 7u}) {
            for (const input i : all_inputs) {
                for (const qev::kernel k : qevtest::all_kernels) {
                    if (threads > 2 && (i != input::memory || k != qev::kernel::best)) continue;
                    SCOPED_TRACE(std::string(type_name<T>()) + ", rows " + std::to_string(first) +
                                 " + " + std::to_string(count) + ", " + std::to_string(threads) +
                                 " threads, " + name_of(i) + ", " + qevtest::name_of(k));
                    opened o;
                    open_input(o, i, file, {.decoder = k, .threads = threads});
                    expect_band<T>(image, c.width, first, count,
                                   read_band<T>(*o.reader, first, count));
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

TEST_P(row_bands, agree_with_the_whole_image_sliced) {
    const image_case& c = GetParam();
    std::mt19937_64 rng(c.width * 7919 + c.height);
    bytes file =
        encoded(c.width, c.height, pixels_in(rng, c.width * c.height, c.low, c.high, c.jumps));
    file.resize(file.size() + 11, std::byte{0xEE});  // never read
    const outcome reference = whole(file);
    ASSERT_EQ(reference.error, "");
    check_type<std::int32_t>(file, reference.pixels, c);
    check_type<std::uint16_t>(file, reference.pixels, c);
    check_type<std::int16_t>(file, reference.pixels, c);
    check_type<std::uint8_t>(file, reference.pixels, c);
}

constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(row_bands, row_bands,
                         ::testing::Values(
                             // Widths around the kernels' lanes and below a group, so that a band
                             // starts anywhere in a group and at a leading value; rows far longer
                             // than a split segment; images of many segments, which threads sum.
                             image_case{"one_row", 300, 1, 0, 255, 0.1},
                             image_case{"two_rows", 5, 2, 0, 255, 0.1},
                             image_case{"width_1", 1, 3000, -300, 300, 0.01},
                             image_case{"width_2", 2, 7, -300, 300, 0.3},
                             image_case{"width_3", 3, 1000, 0, 65535, 0.01},
                             image_case{"width_5_uint8_range", 5, 900, 0, 255, 0.02},
                             image_case{"width_7", 7, 500, -32768, 32767, 0.02},
                             image_case{"width_17_all_widths", 17, 200, int32_min, int32_max, 0.3},
                             image_case{"width_1000", 1000, 300, -40000, 40000, 0.01},
                             image_case{"long_rows", 20001, 5, 0, 65535, 0.001},
                             image_case{"many_segments", 1024, 400, 0, 4095, 0.004}));

// Rows outside the image and spans of another size are refused before the
// pixels are read; after decode() no band is chosen.
TEST(row_bands, refuse_rows_outside_the_image) {
    const bytes file = encoded(4, 3, std::vector<std::int32_t>(12, 7));
    for (const auto& [first, count] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 4}, {3, 1}, {4, 0}, {2, std::numeric_limits<std::size_t>::max()}}) {
        qev::reader r(std::span<const std::byte>(file), {});
        EXPECT_THROW(r.select_rows(first, count), std::out_of_range);
        EXPECT_EQ(r.offset(), 32u);  // the header alone
    }
    qev::reader r(std::span<const std::byte>(file), {});
    try {
        r.select_rows(1, 3);
        FAIL() << "3 rows from row 1 were taken";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "3 rows from row 1 are outside a 4 x 3 image");
    }
    qev::reader sized(std::span<const std::byte>(file), {});
    EXPECT_EQ(sized.select_rows(1, 2), 8u);
    EXPECT_EQ(sized.pixel_count(), 8u);
    std::vector<std::int32_t> too_big(12);
    EXPECT_THROW(sized.decode(too_big), std::invalid_argument);
    qev::reader once(std::span<const std::byte>(file), {});
    std::vector<std::int32_t> all(12);
    once.decode(all);
    EXPECT_THROW(once.select_rows(0, 1), std::logic_error);
    // A band after pixel_count() read the whole LUT is cut from it.
    qev::reader counted(std::span<const std::byte>(file), {});
    EXPECT_EQ(counted.pixel_count(), 12u);
    EXPECT_EQ(counted.select_rows(2, 1), 4u);
    std::vector<std::int32_t> last(4);
    counted.decode(last);
    EXPECT_EQ(last, std::vector<std::int32_t>(4, 7));
}

// Only what a band needs is read: a seekable input skips the LUT's codes
// after the band and nothing after its last difference is asked for. An
// empty band reads the header alone.
TEST(row_bands, read_nothing_after_the_band) {
    std::mt19937_64 rng(3);
    const std::size_t width = 500, height = 400;
    const bytes file = encoded(width, height, pixels_in(rng, width * height, 0, 65535, 0.01));
    for (const input i : {input::read_function, input::read_at}) {
        SCOPED_TRACE(name_of(i));
        opened whole_read;
        open_input(whole_read, i, file, {});
        std::vector<std::int32_t> all(width * height);
        whole_read.reader->decode(all);
        opened band;
        open_input(band, i, file, {});
        std::vector<std::int32_t> top(width * 40);
        band.reader->select_rows(0, 40);
        band.reader->decode(top);
        EXPECT_TRUE(std::equal(top.begin(), top.end(), all.begin()));
        const std::uint64_t end = band.reader->offset();
        EXPECT_EQ(band.seen->last(), end);
        const std::uint64_t lut_end = 36 + (width * (height - 1) - 1 + 3) / 4;
        if (i == input::read_at) {
            // The LUT's codes of the rows after the band are not read.
            EXPECT_FALSE(band.seen->read[lut_end - 1]);
            EXPECT_LT(std::count(band.seen->read.begin(), band.seen->read.end(), true),
                      file.size() / 5);
        } else {
            EXPECT_TRUE(band.seen->read[lut_end - 1]);
        }
        opened empty;
        open_input(empty, i, file, {});
        EXPECT_EQ(empty.reader->select_rows(100, 0), 0u);
        std::vector<std::int32_t> none;
        empty.reader->decode(none);
        EXPECT_EQ(empty.seen->last(), 32u);
    }
}

// A file cut or holding a code 3 anywhere: a band fails as the whole image
// does, with the same type and message, when the fault lies before the
// band's last difference, and reads well when it lies after.
TEST(row_bands, damaged_files_fail_as_whole_reads_do_up_to_the_band_end) {
    std::mt19937_64 rng(17);
    const std::size_t width = 6, height = 9;
    const std::vector<std::int32_t> pixels =
        pixels_in(rng, width * height, int32_min, int32_max, 0.3);
    const bytes file = encoded(width, height, pixels);
    const std::vector<std::int64_t> image(pixels.begin(), pixels.end());
    const std::size_t lut_begin = 36;
    const std::size_t differences = width * (height - 1) - 1;
    for (const auto& [first, count] : bands_of(height)) {
        if (count == 0) continue;
        // Where the band's bytes end: what a read of it consumes.
        qev::reader intact(std::span<const std::byte>(file), {});
        read_band<std::int32_t>(intact, first, count);
        const std::uint64_t band_end = intact.offset();
        // Each damaged file, and whether its fault lies before the band's end.
        const std::size_t band_differences = width * (first + count - 1) - 1;
        std::vector<std::pair<bytes, bool>> damaged;
        for (std::size_t n = 0; n < file.size(); ++n)
            damaged.emplace_back(bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)),
                                 n < band_end);
        for (std::size_t j = 0; j < differences; j += 3) {
            bytes coded = file;
            coded[lut_begin + j / 4] |= static_cast<std::byte>(3u << (2 * (j % 4)));
            damaged.emplace_back(coded, first + count >= 2 && j < band_differences);
        }
        for (const auto& [bad, before_end] : damaged) {
            const outcome expected = whole(bad);
            ASSERT_NE(expected.error, "");
            for (const input i : all_inputs) {
                for (const unsigned threads : {1u, 3u}) {
                    SCOPED_TRACE("rows " + std::to_string(first) + " + " + std::to_string(count) +
                                 ", " + std::to_string(bad.size()) + " bytes, " + name_of(i) +
                                 ", " + std::to_string(threads) + " threads");
                    opened o;
                    open_input(o, i, bad, {.threads = threads});
                    const outcome got = read_band<std::int32_t>(*o.reader, first, count);
                    if (before_end) {
                        EXPECT_EQ(got.error, expected.error);
                    } else {
                        expect_band<std::int32_t>(image, width, first, count, got);
                    }
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

} // namespace
