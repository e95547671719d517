// qev::encode against the tests' own byte-by-byte layout, and back through
// the reader on both kernels.

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

using qevtest::image;

// The worked example of the README, byte for byte.
TEST(encoder, writes_the_worked_example) {
    const std::vector<std::int32_t> pixels = {10, 20, 30, 40, 51, 59};
    qev::header hdr;
    hdr.width = 3;
    hdr.height = 2;
    const std::vector<std::uint8_t> expected = {
        'Q', 'E', 'V', 'I', 'M', 'A', 'G', 'E', 1, 0,  0, 0, 3, 0,  0, 0, 2,    0,    0,   0,
        32,  0,   0,   0,   4,   0,   0,   0,   1, 0,  0, 0, 1, 0,  0, 0, 0x00, 0,    0,   0,
        0,   10,  0,   0,   0,   20,  0,   0,   0, 30, 0, 0, 0, 40, 0, 0, 0,    0x01, 0xfe};
    const qevtest::bytes file = qev::encode(hdr, pixels);
    ASSERT_EQ(file.size(), 59u);
    EXPECT_EQ(std::memcmp(file.data(), expected.data(), expected.size()), 0);
}

struct round_trip_case {
    const char* name;
    image img;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const round_trip_case& c, std::ostream* os) { *os << c.name; }

// Every difference at the edges of each stored width, in every lane of a group.
image width_edges(std::int32_t width) {
    const std::vector<std::int32_t> edges = {0,     -1,     127,   -128,   128,     -129,
                                             32767, -32768, 32768, -32769, INT_MAX, INT_MIN};
    std::vector<std::int32_t> d;
    for (std::size_t lane = 0; lane < 4; ++lane) {
        for (const std::int32_t e : edges) {
            d.insert(d.end(), lane, 1);
            d.push_back(e);
        }
    }
    const auto w = static_cast<std::size_t>(width);
    const std::size_t height = (d.size() + w + 1 + w - 1) / w;  // enough rows for them all
    d.resize(w * height - w - 1, -7);
    const std::vector<std::int32_t> leading(w + 1, 1000);
    return qevtest::image_from_differences(width, static_cast<std::int32_t>(height), leading, d);
}

std::vector<round_trip_case> round_trip_cases() {
    std::mt19937 rng(20240611);
    std::vector<round_trip_case> cases = {
        {"one_pixel", {1, 1, {-5}}},
        {"single_row", {7, 1, {1, -2, INT_MAX, INT_MIN, 0, 5, 6}}},
        {"single_column", {1, 9, {5, 9, 100, -3, INT_MAX, INT_MIN, 0, 1, 2}}},
        {"two_rows_of_one", {1, 2, {INT_MIN, INT_MAX}}},
        // A prediction of 2^31 - 1 plus 1, and differences that wrap both ways.
        {"wraparound", {2, 2, {0, INT_MAX, 0, INT_MIN}}},
        {"extremes",
         {3, 3, {INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX}}},
        {"width_2", qevtest::random_image(rng, 2, 31)},
        {"width_3", qevtest::random_image(rng, 3, 17)},
        {"width_4", qevtest::random_image(rng, 4, 13)},
        {"width_5", qevtest::random_image(rng, 5, 11)},
        {"all_widths_width_1", width_edges(1)},
        {"all_widths_width_3", width_edges(3)},
        {"all_widths_width_8", width_edges(8)},
        {"all_widths_width_33", width_edges(33)},
        // Larger than the reader's 256 KiB blocks and the encoder's chunks.
        {"several_blocks", qevtest::random_image(rng, 701, 509)},
    };
    return cases;
}

class round_trip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(round_trip, encodes_as_laid_out_by_hand_and_decodes_back) {
    const image& img = GetParam().img;
    qev::header hdr;
    hdr.version = -3;
    hdr.width = img.width;
    hdr.height = img.height;
    hdr.bits_per_pixel = 12;
    hdr.bytes_per_pixel = 2;
    hdr.compressed = 0;

    // The tests' layout puts every difference in its narrowest width, so equal
    // bytes mean the encoder did too, and its file length is that count.
    qevtest::layout by_hand = qevtest::lay_out(img);
    by_hand.hdr = hdr;
    const qevtest::bytes expected = by_hand.file();
    const qevtest::bytes file = qev::encode(hdr, img.pixels);
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_TRUE(file == expected);

    for (const qev::kernel k : qevtest::all_kernels) {
        SCOPED_TRACE(qevtest::name_of(k));
        const qevtest::decoded got = qevtest::read_from(qevtest::source::memory, file, k);
        EXPECT_EQ(got.hdr, hdr);
        EXPECT_EQ(got.pixels, img.pixels);
        EXPECT_EQ(got.end, file.size());
    }
}

INSTANTIATE_TEST_SUITE_P(images, round_trip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(encoder, hands_its_file_to_a_write_function_in_order_with_the_given_prefix) {
    std::mt19937 rng(7);
    const image img = qevtest::random_image(rng, 1000, 1000);  // beyond the encoder's 1 MiB buffer
    qev::header hdr;
    hdr.width = img.width;
    hdr.height = img.height;
    qev::write_options options;
    options.prefix = {std::byte{0}, std::byte{0xff}, std::byte{1}, std::byte{2},
                      std::byte{3}, std::byte{4},    std::byte{5}, std::byte{6}};
    qevtest::bytes pieces;
    std::size_t calls = 0;
    qev::encode(
        hdr, img.pixels,
        [&](std::span<const std::byte> piece) {
            ++calls;
            pieces.insert(pieces.end(), piece.begin(), piece.end());
        },
        options);
    EXPECT_GT(calls, 1u);
    EXPECT_TRUE(pieces == qev::encode(hdr, img.pixels, options));
    EXPECT_EQ(std::memcmp(pieces.data(), options.prefix.data(), 8), 0);
}

// The widths a file's LUT gives, whether or not they are the narrowest: the
// layout stores each difference at least min_code wide, and codes 3 after
// the last difference and surplus LUT bytes are not counted.
struct width_count_case {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    qevtest::layout_options options;
};

TEST(reader, counts_the_widths_the_lut_gives_before_decoding) {
    const width_count_case cases[] = {
        {"narrowest", 37, 23, {}},
        {"at_least_two_bytes", 37, 23, {.min_code = 1}},
        {"all_four_bytes", 37, 23, {.min_code = 2}},
        {"code_3_after_the_last", 6, 3, {.unused_code = 3, .surplus_lut = {0xff, 0xff}}},
        {"one_row", 9, 1, {}},
    };
    std::mt19937 rng(11);
    for (const width_count_case& c : cases) {
        SCOPED_TRACE(c.name);
        const image img = qevtest::random_image(rng, c.width, c.height);
        std::uint64_t expected[3] = {};
        for (const std::int32_t d : qevtest::differences_of(img)) {
            ++expected[std::max(qevtest::narrowest_code(d), c.options.min_code)];
        }
        const qevtest::bytes file = qevtest::lay_out(img, c.options).file();
        qev::reader r{std::span<const std::byte>(file)};
        const qev::difference_widths widths = r.difference_widths();
        EXPECT_EQ(widths, (qev::difference_widths{expected[0], expected[1], expected[2]}));
        std::vector<std::int32_t> pixels(r.pixel_count());
        r.decode(pixels);
        EXPECT_EQ(pixels, img.pixels);
        EXPECT_THROW(r.difference_widths(), std::logic_error);
    }
}

// Both kernels against pixels known beforehand, on files whose differences
// are stored wider than needed at random, in every position of a group.
TEST(kernels, agree_with_each_other_and_the_pixels_on_random_files) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<std::int32_t> side(1, 40);
    std::uniform_int_distribution<unsigned> code(0, 2);
    for (int round = 0; round < 300; ++round) {
        const std::int32_t width = round % 50 == 0 ? 257 : side(rng);
        const std::int32_t height = round % 50 == 0 ? 300 : side(rng);
        const image img = qevtest::random_image(rng, width, height);
        qevtest::layout_options options;
        options.codes.resize(qevtest::differences_of(img).size());
        for (unsigned& c : options.codes) c = code(rng);
        options.unused_code = 3;
        const qevtest::bytes file = qevtest::lay_out(img, options).file();
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const qevtest::decoded best =
            qevtest::read_from(qevtest::source::memory, file, qev::kernel::best);
        const qevtest::decoded scalar =
            qevtest::read_from(qevtest::source::memory, file, qev::kernel::scalar);
        ASSERT_EQ(best.pixels, img.pixels);
        ASSERT_EQ(scalar.pixels, img.pixels);
        ASSERT_EQ(best.end, file.size());
        ASSERT_EQ(scalar.end, file.size());
    }
}

}  // namespace
