// Bad files and bad calls: which exception, with which message, and that the
// fault a reader going through the file in order meets first is the one
// reported, from every kind of input and on both kernels. The table of bad
// files is tests/faults.txt, which the Python tests read too.

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <ostream>
#include <sstream>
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

bytes cut(const bytes& file, std::size_t n) {
    return bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
}

bytes with_code(bytes file, std::size_t j, unsigned code) {
    qevtest::set_code(file, j, code);
    return file;
}

// The same pixels as wide_layout(), each difference in its narrowest width.
qevtest::layout narrow_layout() {
    qevtest::image img{4, 3, {}};
    for (std::int32_t k = 0; k < 12; ++k) img.pixels.push_back(k * 1000 - 5000);
    return qevtest::lay_out(img);
}

struct fault_case {
    std::string name;
    bytes file;
    fault kind = fault::truncated;
    std::string message;
    std::string problem;  // what is wrong with the table's row, if anything
};

// Failures name the case rather than dump its bytes.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

// A test name from a case's name: letters, digits and single underscores.
std::string test_name(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// One row of tests/faults.txt, whose header describes the recipes: the base
// file, then each change in order.
fault_case fault_case_of(const std::vector<std::string>& row) {
    fault_case c;
    c.name = row.empty() ? "" : test_name(row[0]);
    if (row.size() != 4) {
        c.problem = "not four fields";
        return c;
    }
    c.message = row[3];
    bool known = false;
    for (const fault f :
         {fault::truncated, fault::invalid, fault::invalid_code, fault::negative_lut}) {
        if (row[2] == name_of(f)) c.kind = f, known = true;
    }
    if (!known) c.problem = "unknown error " + row[2];
    std::istringstream words(row[1]);
    std::string base;
    words >> base;
    if (base == "wide") {
        c.file = wide;
    } else if (base == "narrow") {
        c.file = narrow_layout().file();
    } else if (base == "row") {
        c.file = qevtest::lay_out({3, 1, {1, 2, 3}}).file();
    } else {
        c.problem = "unknown base file " + base;
    }
    for (std::string change; words >> change;) {
        const std::size_t equals = change.find('=');
        const std::string key = change.substr(0, equals);
        const long long value =
            equals == std::string::npos ? -1 : std::stoll(change.substr(equals + 1));
        if (key == "cut" && value >= 0 && static_cast<std::size_t>(value) <= c.file.size()) {
            c.file = cut(c.file, static_cast<std::size_t>(value));
        } else if (key.starts_with("code[") && key.ends_with("]") && value >= 0 && value <= 3) {
            c.file = with_code(c.file, std::stoul(key.substr(5)), static_cast<unsigned>(value));
        } else if ((key == "width" || key == "height" || key == "lut_size") && value >= INT32_MIN &&
                   value <= INT32_MAX) {
            const std::size_t offset = key == "width" ? 12 : key == "height" ? 16 : 32;
            c.file = patched(c.file, offset, static_cast<std::int32_t>(value));
        } else {
            c.problem = "cannot apply " + change;
        }
    }
    return c;
}

std::vector<fault_case> fault_cases() {
    std::vector<fault_case> cases;
    for (const std::vector<std::string>& row : qevtest::read_table(QEV_FAULT_TABLE)) {
        cases.push_back(fault_case_of(row));
    }
    return cases;
}

TEST(fault_table, is_read) {
    EXPECT_FALSE(fault_cases().empty()) << "no cases in " << QEV_FAULT_TABLE;
}

class bad_file : public ::testing::TestWithParam<fault_case> {};

TEST_P(bad_file, is_refused_with_the_first_fault_met) {
    ASSERT_EQ(GetParam().problem, "") << "in " << QEV_FAULT_TABLE;
    expect_fault(GetParam().file, GetParam().kind, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(faults, bad_file, ::testing::ValuesIn(fault_cases()),
                         [](const auto& test) { return test.param.name; });

// Code 3 where no difference is decoded is ignored whatever it is.
TEST(bad_file, code_3_in_ignored_positions_is_accepted) {
    std::mt19937 rng(5);
    const qevtest::image img = qevtest::random_image(rng, 4, 3);  // 7 differences: one unused pair
    const bytes file =
        qevtest::lay_out(img, {.unused_code = 3, .surplus_lut = {0xff, 0xff}}).file();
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
                n < 32        ? ends_at(n, "header", 0, 32)
                : n < 36      ? ends_at(n, "LUT size", 32, 36)
                : n < lut_end ? ends_at(n, "LUT", 36, lut_end)
                : n < l.leading_begin()
                    ? ends_at(n, "word after the LUT", lut_end, l.leading_begin())
                : n < l.differences_begin()
                    ? ends_at(n, "leading values", l.leading_begin(), l.differences_begin())
                    : ends_at(n, "differences", l.differences_begin(), l.differences_end());
            expect_fault(part, fault::truncated, message);
            if (HasFailure()) return;  // one cut's report is enough
        }
    }
}

TEST(io_error, names_the_system_error) {
    const qevtest::scratch_folder folder;
    EXPECT_EQ(qevtest::io_error_number(
                  [&] { qev::reader::open(qevtest::name(folder.path() / "missing.qev").c_str()); }),
              ENOENT);
    EXPECT_EQ(qevtest::io_error_number([&] {
                  qev::reader::open(qevtest::name(folder.path() / "missing" / "x.qev").c_str());
              }),
              ENOENT);
    EXPECT_EQ(
        qevtest::io_error_number([&] { qev::reader::open(qevtest::name(folder.path()).c_str()); }),
        EISDIR);
    const std::string not_a_folder = qevtest::name(folder.write("file", wide)) + "/x.qev";
#if defined(_WIN32)
    constexpr int not_a_folder_error = ENOENT;  // the system says the path is not found
#else
    constexpr int not_a_folder_error = ENOTDIR;
#endif
    EXPECT_EQ(qevtest::io_error_number([&] { qev::reader::open(not_a_folder.c_str()); }),
              not_a_folder_error);
    EXPECT_EQ(qevtest::io_error_number([&] {
                  qev::reader r(-1);
                  r.header();
              }),
              EBADF);
#if !defined(_WIN32)  // where a folder has no descriptor to read
    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(qevtest::io_error_number([&] {
                  qev::reader r(directory);
                  r.header();
              }),
              EISDIR);
    ::close(directory);
#endif
    // A file that cannot be opened is named, as the caller gave it.
    const std::string missing = qevtest::name(folder.path() / "missing.qev");
    for (const auto& [name, number] :
         {std::pair{missing, ENOENT}, std::pair{qevtest::name(folder.path()), EISDIR}}) {
        try {
            qev::reader::open(name.c_str());
            ADD_FAILURE() << name << " opened";
        } catch (const qev::io_error& e) {
            EXPECT_EQ(std::string(e.what()), name + ": " + std::strerror(number));
        }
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

}  // namespace
