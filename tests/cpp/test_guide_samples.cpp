// The samples of the C++ guide, which docs/cpp.md takes from between the
// marker comments here, run against the library so that they cannot drift
// from it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "support.hpp"

namespace {

// Each test runs in a scratch folder, where the samples' relative names lead.
class guide_samples : public ::testing::Test {
protected:
    guide_samples() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder_.path());
    }
    ~guide_samples() override { std::filesystem::current_path(previous_); }

private:
    qevtest::scratch_folder folder_;
    std::filesystem::path previous_;
};

TEST_F(guide_samples, write_and_read_the_worked_example) {
    {
        // [writing]
        qev::header hdr;
        hdr.width = 3;
        hdr.height = 2;
        const std::vector<std::int32_t> pixels = {10, 20, 30, 40, 51, 59};
        qev::encode_to_path("frame.qev", hdr, pixels);
        std::vector<std::byte> bytes =
            qev::encode(hdr, pixels);  // the 59 bytes of the worked example
        // [writing]
        EXPECT_EQ(bytes.size(), 59u);
        EXPECT_EQ(qevtest::read_file("frame.qev"), bytes);
    }
    {
        // [reading]
        qev::reader image =
            qev::reader::open("frame.qev");    // or a descriptor, memory, a read function
        const qev::header& hdr = image.header();                // the six header fields
        std::vector<std::int32_t> pixels(image.pixel_count());  // the whole file is checked first
        image.decode(pixels);  // row by row, hdr.width x hdr.height
        // [reading]
        EXPECT_EQ(hdr.width, 3);
        EXPECT_EQ(pixels, (std::vector<std::int32_t>{10, 20, 30, 40, 51, 59}));
    }
    {
        // [threads]
        qev::read_options options;
        options.threads = 4;
        qev::reader image = qev::reader::open("frame.qev", options);
        // [threads]
        std::vector<std::uint8_t> narrow(image.pixel_count());
        image.decode(narrow);
        EXPECT_EQ(narrow.back(), 59);
    }
    {
        // [rows]
        qev::reader image = qev::reader::open("frame.qev");
        std::vector<std::int32_t> last_row(image.select_rows(1, 1));  // rows [1, 2) alone
        image.decode(last_row);
        // [rows]
        EXPECT_EQ(last_row, (std::vector<std::int32_t>{40, 51, 59}));
    }
}

}  // namespace
