// Writing files: to a path, whole or not at all, and to a descriptor; the
// encoder's refusals.

#include <cerrno>
#include <csignal>
#include <climits>
#include <random>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "support.hpp"

namespace {

using qevtest::bytes;
using qevtest::io_error_number;

struct test_image {
    qev::header hdr;
    qevtest::image img;
};

test_image make_image(std::int32_t width, std::int32_t height, unsigned seed) {
    std::mt19937 rng(seed);
    test_image t{{}, qevtest::random_image(rng, width, height)};
    t.hdr.width = width;
    t.hdr.height = height;
    return t;
}

TEST(encode_to_path, writes_the_file_and_nothing_else) {
    const qevtest::scratch_folder folder;
    const test_image t = make_image(50, 40, 1);
    const auto path = folder.path() / "out.qev";
    qev::encode_to_path(qevtest::name(path).c_str(), t.hdr, t.img.pixels);
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"out.qev"});
    EXPECT_TRUE(qevtest::read_file(path) == qev::encode(t.hdr, t.img.pixels));
    EXPECT_EQ(qevtest::read_from(qevtest::source::path, qevtest::read_file(path)).pixels,
              t.img.pixels);

    // An existing file is replaced whole.
    const test_image smaller = make_image(3, 2, 2);
    qev::encode_to_path(qevtest::name(path).c_str(), smaller.hdr, smaller.img.pixels);
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"out.qev"});
    EXPECT_TRUE(qevtest::read_file(path) == qev::encode(smaller.hdr, smaller.img.pixels));
}

TEST(encode_to_path, leaves_no_trace_when_it_fails) {
    const qevtest::scratch_folder folder;
    // About 4 MB in 46 chunks: the write fails while helpers still encode
    // or wait for the writer to free a buffer.
    const test_image t = make_image(2000, 1500, 3);
    const auto path = folder.path() / "kept.qev";
    const bytes old_file = qev::encode(t.hdr, std::span(t.img.pixels));
    folder.write("kept.qev", {old_file.begin(), old_file.begin() + 100});

#if !defined(_WIN32)  // which has no limit on the size of files a process writes
    for (const unsigned threads : {1u, 4u}) {
        const qevtest::file_size_limit limit(300000);
        qev::write_options options;
        options.threads = threads;
        EXPECT_EQ(io_error_number([&] {
                      qev::encode_to_path(qevtest::name(path).c_str(), t.hdr, t.img.pixels,
                                          options);
                  }),
                  EFBIG)
            << threads << " threads";
    }
#endif
    // Renaming onto a folder.
    std::filesystem::create_directory(folder.path() / "a_folder");
    folder.write("a_folder/inside", {});
    EXPECT_EQ(io_error_number([&] {
                  qev::encode_to_path(qevtest::name(folder.path() / "a_folder").c_str(), t.hdr,
                                      t.img.pixels);
              }),
              EISDIR);
    // In a folder that does not exist.
    EXPECT_EQ(io_error_number([&] {
                  qev::encode_to_path(qevtest::name(folder.path() / "missing" / "x.qev").c_str(),
                                      t.hdr, t.img.pixels);
              }),
              ENOENT);
    // Pixels that do not match the header: refused before any file exists.
    EXPECT_THROW(qev::encode_to_path(qevtest::name(folder.path() / "new.qev").c_str(), t.hdr,
                                     std::span(t.img.pixels).first(10)),
                 std::invalid_argument);

    EXPECT_EQ(folder.listing(), (std::vector<std::string>{"a_folder", "kept.qev"}));
    EXPECT_EQ(qevtest::read_file(path).size(), 100u);  // the old file, untouched
}

TEST(encode_to_descriptor, writes_at_the_current_position) {
    const qevtest::scratch_folder folder;
    const test_image t = make_image(33, 7, 4);
    const auto path = folder.write("out.qev", bytes(5, std::byte{0x11}));
    const int fd = qevtest::open_file(path, O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    qev::encode_to_descriptor(fd, t.hdr, t.img.pixels);
    ::close(fd);

    bytes expected(5, std::byte{0x11});
    const bytes encoded = qev::encode(t.hdr, t.img.pixels);
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    EXPECT_TRUE(qevtest::read_file(path) == expected);
}

// A regular file is written at offsets, by the threads that pack its
// chunks; it must hold what writing in order gives, where writing in order
// puts it, and leave the position after it.
TEST(encode_to_descriptor, writes_a_regular_file_as_writing_in_order_would) {
    const qevtest::scratch_folder folder;
    const test_image t = make_image(700, 400, 7);  // five chunks of differences
    const bytes encoded = qev::encode(t.hdr, t.img.pixels);
    const bytes head(5, std::byte{0x11});
    // Longer than the head and the new file: what lies past the new file stays.
    const bytes old_contents(encoded.size() + 9, std::byte{0x22});
    struct opening {
        const char* name;
        int flags;
        bytes before;     // the file's contents when opened
        off_t position;   // seeked to before the write
        bytes expected_head;
        bytes expected_tail;
    };
    const opening openings[] = {
        {"new file", O_WRONLY | O_CREAT, {}, 0, {}, {}},
        {"after a head", O_WRONLY, head, 5, head, {}},
        {"over a longer file", O_WRONLY, old_contents, 0, {}, bytes(9, std::byte{0x22})},
        {"appending", O_WRONLY | O_APPEND, head, 0, head, {}},
    };
    for (const opening& o : openings) {
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(o.name) + " on " + std::to_string(threads) + " threads");
            const auto path = folder.write("out.qev", o.before);
            const int fd = qevtest::open_file(path, o.flags);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::lseek(fd, o.position, SEEK_SET), o.position);
            qev::write_options options;
            options.threads = threads;
            qev::encode_to_descriptor(fd, t.hdr, t.img.pixels, options);
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR),
                      static_cast<off_t>(o.expected_head.size() + encoded.size()));
            ::close(fd);
            bytes expected = o.expected_head;
            expected.insert(expected.end(), encoded.begin(), encoded.end());
            expected.insert(expected.end(), o.expected_tail.begin(), o.expected_tail.end());
            EXPECT_TRUE(qevtest::read_file(path) == expected);
        }
    }
}

TEST(encode_to_descriptor, feeds_a_pipe_that_a_reader_reads_at_once) {
    const test_image t = make_image(800, 400, 5);  // far more than a pipe holds
    int ends[2];
    qevtest::make_pipe(ends);
    std::thread writer([&] {
        qev::encode_to_descriptor(ends[1], t.hdr, t.img.pixels);
        ::close(ends[1]);
    });
    qev::reader r(ends[0]);
    const qevtest::decoded got = qevtest::read_all(r);
    writer.join();
    ::close(ends[0]);
    EXPECT_EQ(got.hdr, t.hdr);
    EXPECT_EQ(got.pixels, t.img.pixels);
}

TEST(encode_to_descriptor, reports_a_descriptor_it_cannot_write) {
    const qevtest::scratch_folder folder;
    const test_image t = make_image(4, 4, 6);
    const int read_only = qevtest::open_file(folder.write("r.qev", {}), O_RDONLY);
    ASSERT_GE(read_only, 0);
    EXPECT_EQ(io_error_number([&] { qev::encode_to_descriptor(read_only, t.hdr, t.img.pixels); }),
              EBADF);
    ::close(read_only);
}

struct refused_case {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::size_t pixels;
    const char* message;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class encoder_refuses : public ::testing::TestWithParam<refused_case> {};

TEST_P(encoder_refuses, dimensions_that_do_not_make_an_image) {
    const refused_case& c = GetParam();
    qev::header hdr;
    hdr.width = c.width;
    hdr.height = c.height;
    const std::vector<std::int32_t> pixels(c.pixels);
    try {
        qev::encode(hdr, pixels);
        ADD_FAILURE() << "encoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, encoder_refuses,
    ::testing::Values(
        refused_case{"width_0", 0, 3, 0, "image size 0 x 3 is not positive"},
        refused_case{"negative_height", 2, -1, 2, "image size 2 x -1 is not positive"},
        refused_case{"too_many_pixels", 65536, 32768, 0,
                     "image size 65536 x 32768 exceeds 2147483647 pixels"},
        refused_case{"one_pixel_short", 3, 2, 5, "image size 3 x 2 needs 6 pixels, not 5"},
        refused_case{"one_pixel_over", 3, 2, 7, "image size 3 x 2 needs 6 pixels, not 7"}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
