// Bad files and bad calls: which exception, with which message, and that the
// fault a reader going through the file in order meets first is the one
// reported, from every kind of input and on both kernels.

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <stdexcept>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support.hpp"

namespace {

using qevtest::bytes;

enum class fault { truncated, invalid, invalid_code, negative_lut };

const char* name_of(fault f) {
    switch (f) {
    case fault::truncated: return "truncated_file";
    case fault::invalid: return "invalid_file";
    case fault::invalid_code: return "invalid_lut_code";
    case fault::negative_lut: return "unallocatable_lut";
    }
    return "?";
}

// The exact type matters: an invalid_lut_code is an invalid_file too.
bool is(const qev::error& e, fault f) {
    switch (f) {
    case fault::truncated: return typeid(e) == typeid(qev::truncated_file);
    case fault::invalid: return typeid(e) == typeid(qev::invalid_file);
    case fault::invalid_code: return typeid(e) == typeid(qev::invalid_lut_code);
    case fault::negative_lut: return typeid(e) == typeid(qev::unallocatable_lut);
    }
    return false;
}

std::string ends_at(std::size_t at, const char* part, std::size_t begin, std::size_t end) {
    return "file ends at byte " + std::to_string(at) + ", inside the " + part + " (bytes " +
           std::to_string(begin) + " to " + std::to_string(end) + ")";
}

void expect_fault(const bytes& file, fault f, const std::string& message) {
    for (const qevtest::source s : qevtest::all_sources) {
        for (const qev::kernel k : qevtest::all_kernels) {
            SCOPED_TRACE(std::string(qevtest::name_of(s)) + ", " + qevtest::name_of(k));
            try {
                qevtest::read_from(s, file, k);
                ADD_FAILURE() << "read without error; expected " << name_of(f);
            } catch (const qev::error& e) {
                EXPECT_TRUE(is(e, f)) << typeid(e).name() << ": " << e.what();
                EXPECT_EQ(e.what(), message);
            }
        }
    }
}

// 4 x 3 pixels, so 7 differences, all stored 4 bytes wide, and 40 surplus LUT
// bytes: LUT size 32-36, LUT 36-78, word 78-82, leading values 82-102,
// differences 102-130.
qevtest::layout wide_layout() {
    qevtest::image img{4, 3, {}};
    for (std::int32_t k = 0; k < 12; ++k) img.pixels.push_back(k * 1000 - 5000);
    return qevtest::lay_out(img, {.min_code = 2, .surplus_lut = std::vector<std::uint8_t>(40)});
}

const bytes wide = wide_layout().file();

bytes patched(bytes file, std::size_t offset, std::int32_t value) {
    qevtest::put_int32(file, offset, value);
    return file;
}

bytes cut(const bytes& file, std::size_t n) { return bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)); }

bytes with_code(bytes file, std::size_t j, unsigned code) {
    qevtest::set_code(file, j, code);
    return file;
}

bytes dims(std::int32_t width, std::int32_t height) { return patched(patched(wide, 12, width), 16, height); }

struct fault_case {
    const char* name;
    bytes file;
    fault kind;
    std::string message;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

std::vector<fault_case> fault_cases() {
    const std::string bad_code = "unrecogonized LUT value";
    return {
        {"empty", {}, fault::truncated, ends_at(0, "header", 0, 32)},
        {"cut_in_header", cut(wide, 30), fault::truncated, ends_at(30, "header", 0, 32)},
        {"single_row_without_its_extra_leading_value",
         [] {
             qevtest::layout l = qevtest::lay_out({3, 1, {1, 2, 3}});
             l.leading.pop_back();
             return l.file();
         }(),
         fault::truncated, ends_at(52, "leading values", 40, 56)},
        {"width_0", dims(0, 3), fault::invalid, "image size 0 x 3 is not positive"},
        {"negative_height", dims(4, INT_MIN), fault::invalid, "image size 4 x -2147483648 is not positive"},
        {"two_to_the_31_pixels", dims(65536, 32768), fault::invalid, "image size 65536 x 32768 exceeds 2147483647 pixels"},
        {"product_just_above_the_limit", dims(46341, 46341), fault::invalid,
         "image size 46341 x 46341 exceeds 2147483647 pixels"},
        // Bad dimensions come before a short file in the order of the bytes.
        {"width_0_in_a_bare_header", cut(dims(0, 3), 32), fault::invalid, "image size 0 x 3 is not positive"},
        // A header that asks for far more than the file holds is refused for
        // its size, before anything of that size is allocated.
        {"huge_image_in_a_small_file", patched(dims(40000, 40000), 32, 399990000), fault::truncated,
         ends_at(130, "LUT", 36, 36 + 399990000)},
        {"huge_lut_in_a_small_file", patched(wide, 32, INT_MAX), fault::truncated,
         ends_at(130, "LUT", 36, 2147483683)},
        {"negative_lut_size", patched(wide, 32, -1), fault::negative_lut, "LUT size -1 is negative"},
        {"lut_size_int_min", cut(patched(wide, 32, INT_MIN), 36), fault::negative_lut,
         "LUT size -2147483648 is negative"},
        {"lut_one_byte_short", patched(wide, 32, 1), fault::invalid,
         "LUT of 1 bytes is too short: a 4 x 3 image needs 2"},
        {"lut_empty", cut(patched(wide, 32, 0), 36), fault::invalid,
         "LUT of 0 bytes is too short: a 4 x 3 image needs 2"},
        {"code_3_first", with_code(wide, 0, 3), fault::invalid_code, bad_code},
        {"code_3_last", with_code(wide, 6, 3), fault::invalid_code, bad_code},
        // Only the differences before the code 3 can be read, and they are cut short.
        {"code_3_after_the_cut", cut(with_code(wide, 5, 3), 110), fault::truncated,
         ends_at(110, "differences", 102, 122)},
        {"code_3_right_at_the_cut", cut(with_code(wide, 5, 3), 122), fault::invalid_code, bad_code},
        {"code_3_with_leading_values_cut", cut(with_code(wide, 0, 3), 90), fault::truncated,
         ends_at(90, "leading values", 82, 102)},
    };
}

class bad_file : public ::testing::TestWithParam<fault_case> {};

TEST_P(bad_file, is_refused_with_the_first_fault_met) {
    expect_fault(GetParam().file, GetParam().kind, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(faults, bad_file, ::testing::ValuesIn(fault_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Code 3 where no difference is decoded is ignored whatever it is.
TEST(bad_file, code_3_in_ignored_positions_is_accepted) {
    std::mt19937 rng(5);
    const qevtest::image img = qevtest::random_image(rng, 4, 3);  // 7 differences: one unused pair
    const bytes file = qevtest::lay_out(img, {.unused_code = 3, .surplus_lut = {0xff, 0xff}}).file();
    for (const qevtest::source s : qevtest::all_sources) {
        for (const qev::kernel k : qevtest::all_kernels) {
            SCOPED_TRACE(std::string(qevtest::name_of(s)) + ", " + qevtest::name_of(k));
            EXPECT_EQ(qevtest::read_from(s, file, k).pixels, img.pixels);
        }
    }
}

// Every cut of two small files: one whose differences all take 4 bytes, and
// one of mixed widths with surplus LUT bytes and bytes after the last
// difference, which a cut may remove without harm.
TEST(bad_file, cut_anywhere_fails_naming_the_part_it_ends_in) {
    std::mt19937 rng(11);
    const qevtest::image mixed_image = qevtest::random_image(rng, 5, 4);
    const std::vector<qevtest::layout> layouts = {
        wide_layout(),
        qevtest::lay_out(mixed_image, {.surplus_lut = {1, 2, 3}, .trailing = {9, 9, 9, 9, 9}})};
    for (const qevtest::layout& l : layouts) {
        const bytes file = l.file();
        for (std::size_t n = 0; n < file.size(); ++n) {
            SCOPED_TRACE("cut at " + std::to_string(n) + " of " + std::to_string(file.size()));
            const bytes part = cut(file, n);
            if (n >= l.differences_end()) {
                EXPECT_EQ(qevtest::read_from(qevtest::source::memory, part).pixels,
                          qevtest::read_from(qevtest::source::memory, file).pixels);
                continue;
            }
            const std::size_t lut_end = l.lut_begin() + l.lut.size();
            const std::string message =
                n < 32 ? ends_at(n, "header", 0, 32)
                : n < 36 ? ends_at(n, "LUT size", 32, 36)
                : n < lut_end ? ends_at(n, "LUT", 36, lut_end)
                : n < l.leading_begin() ? ends_at(n, "word after the LUT", lut_end, l.leading_begin())
                : n < l.differences_begin() ? ends_at(n, "leading values", l.leading_begin(), l.differences_begin())
                : ends_at(n, "differences", l.differences_begin(), l.differences_end());
            expect_fault(part, fault::truncated, message);
            if (HasFailure()) return;  // one cut's report is enough
        }
    }
}

TEST(io_error, names_the_system_error) {
    const qevtest::scratch_folder folder;
    const auto error_number_of = [](auto&& read) {
        try {
            read();
        } catch (const qev::io_error& e) {
            return e.error_number;
        }
        return 0;
    };
    EXPECT_EQ(error_number_of([&] { qev::reader::open((folder.path() / "missing.qev").c_str()); }), ENOENT);
    EXPECT_EQ(error_number_of([&] { qev::reader::open((folder.path() / "missing" / "x.qev").c_str()); }), ENOENT);
    EXPECT_EQ(error_number_of([&] { qev::reader::open(folder.path().c_str()); }), EISDIR);
    const std::string not_a_folder = folder.write("file", wide).string() + "/x.qev";
    EXPECT_EQ(error_number_of([&] { qev::reader::open(not_a_folder.c_str()); }), ENOTDIR);
    EXPECT_EQ(error_number_of([&] {
        qev::reader r(-1);
        r.header();
    }), EBADF);
    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(error_number_of([&] {
        qev::reader r(directory);
        r.header();
    }), EISDIR);
    ::close(directory);
    try {
        qev::reader::open((folder.path() / "missing.qev").c_str());
    } catch (const qev::io_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string(std::strerror(ENOENT)));
    }
}

TEST(reader, refuses_a_span_of_another_size_before_reading) {
    for (const std::size_t size : {0u, 11u, 13u}) {
        SCOPED_TRACE(size);
        qev::reader r{std::span<const std::byte>(wide)};
        ASSERT_EQ(r.pixel_count(), 12u);
        const std::uint64_t before = r.offset();
        std::vector<std::int32_t> pixels(size);
        EXPECT_THROW(r.decode(pixels), std::invalid_argument);
        EXPECT_EQ(r.offset(), before);
        // The reader is not spent: the right span still decodes.
        pixels.resize(12);
        r.decode(pixels);
        EXPECT_EQ(pixels.front(), -5000);
        EXPECT_EQ(pixels.back(), 6000);
    }
}

TEST(reader, is_spent_after_a_fault_and_after_decoding) {
    const bytes file = with_code(wide, 0, 3);
    qev::reader failed{std::span<const std::byte>(file)};
    EXPECT_THROW(failed.pixel_count(), qev::invalid_lut_code);
    EXPECT_THROW(failed.header(), std::logic_error);
    EXPECT_THROW(failed.pixel_count(), std::logic_error);

    qev::reader done{std::span<const std::byte>(wide)};
    qevtest::read_all(done);
    std::vector<std::int32_t> again(12);
    EXPECT_THROW(done.decode(again), std::logic_error);
}

TEST(reader, refuses_a_read_function_that_returns_more_than_asked) {
    qev::reader r([](std::span<std::byte> into) { return into.size() + 1; });
    EXPECT_THROW(r.header(), std::length_error);
}

} // namespace
