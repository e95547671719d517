// Writing files by name on Windows: UTF-8 names, a new file put in the old
// one's place whole or not at all, what Windows refuses, files that other
// programs hold open, and devices written in place. (test_write_file.cpp
// holds the POSIX rule's tests.)

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/windows/windows.hpp"

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using qevtest::bytes;
using qevtest::io_error_number;
using qevtest::text;

void write(const fs::path& path, const bytes& contents) {
    qev::write_file(qevtest::name(path).c_str(), contents);
}

// A handle another program might hold on path, sharing what `sharing` lets.
class other_program {
public:
    other_program(const fs::path& path, DWORD access, DWORD sharing)
        : h_(::CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {
        if (h_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the file");
    }
    ~other_program() { ::CloseHandle(h_); }
    other_program(const other_program&) = delete;
    other_program& operator=(const other_program&) = delete;

    bytes read_from_start() const {
        bytes got(4096);
        OVERLAPPED at{};
        DWORD n = 0;
        if (!::ReadFile(h_, got.data(), static_cast<DWORD>(got.size()), &n, &at)) n = 0;
        got.resize(n);
        return got;
    }

private:
    HANDLE h_;
};

// Names in scripts other than Latin, and beyond the Basic Multilingual Plane
// (a surrogate pair in UTF-16), which the ANSI code page cannot spell.
const char* const utf8_names[] = {"plain.qev", "caf\xc3\xa9.qev", "\xe5\x9b\xbe\xe5\x83\x8f.qev",
                                  "\xf0\x9f\x94\xac frame.qev"};

TEST(write_file_windows, writes_and_replaces_files_with_utf8_names_whole) {
    const qevtest::scratch_folder folder;
    for (const char* utf8 : utf8_names) {
        SCOPED_TRACE(utf8);
        const fs::path path =
            folder.path() / fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8)));
        write(path, text("first, and longer than the second"));
        EXPECT_TRUE(qevtest::read_file(path) == text("first, and longer than the second"));
        write(path, text("second"));
        EXPECT_TRUE(qevtest::read_file(path) == text("second"));
        EXPECT_FALSE(qev::writes_in_place(qevtest::name(path).c_str()));
    }
    // Each name once, no temporary left beside them.
    EXPECT_EQ(folder.listing().size(), std::size(utf8_names));
}

TEST(write_file_windows, encodes_and_reads_images_by_utf8_name_on_threads) {
    const qevtest::scratch_folder folder;
    std::mt19937 rng(5);
    // Large enough to be encoded and decoded on several threads.
    const qevtest::image img = qevtest::random_image(rng, 1500, 1200);
    const qev::header hdr{.width = img.width, .height = img.height};
    const std::string name = qevtest::name(folder.path()) + "\\" + utf8_names[3];
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        qev::write_options options;
        options.threads = threads;
        qev::encode_to_path(name.c_str(), hdr, img.pixels, options);
        EXPECT_TRUE(qevtest::read_file(folder.path() /
                                       fs::path(std::u8string(reinterpret_cast<const char8_t*>(
                                           utf8_names[3])))) == qev::encode(hdr, img.pixels));
        qev::reader image = qev::reader::open(name.c_str(), {.threads = threads});
        std::vector<std::int32_t> pixels(image.pixel_count());
        image.decode(pixels);
        EXPECT_EQ(pixels, img.pixels);
    }
    EXPECT_EQ(folder.listing().size(), 1u);
}

// The hidden and archive attributes stay; a read-only file is refused as a
// file without write permission is elsewhere, and left as it was.
TEST(write_file_windows, keeps_attributes_and_refuses_read_only_files) {
    const qevtest::scratch_folder folder;
    const fs::path hidden = folder.write("hidden.qev", text("old"));
    ASSERT_TRUE(::SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN));
    write(hidden, text("new"));
    EXPECT_TRUE(qevtest::read_file(hidden) == text("new"));
    EXPECT_NE(::GetFileAttributesW(hidden.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);

    const fs::path read_only = folder.write("read-only.qev", text("old"));
    ASSERT_TRUE(::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(io_error_number([&] { write(read_only, text("new")); }), EACCES);
    ::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(qevtest::read_file(read_only) == text("old"));
    EXPECT_EQ(folder.listing(), (std::vector<std::string>{"hidden.qev", "read-only.qev"}));
}

TEST(write_file_windows, refuses_names_it_cannot_write_and_leaves_nothing) {
    const qevtest::scratch_folder folder;
    fs::create_directory(folder.path() / "a folder");
    const std::string base = qevtest::name(folder.path()) + "\\";
    const struct {
        std::string name;
        int error;
    } cases[] = {
        {"", ENOENT},
        {base + "a folder", EISDIR},
        {base + "a folder/", EISDIR},
        {base + "new/", EISDIR},
        {base + "missing\\x.qev", ENOENT},
        {base + "not utf-8 \xff.qev", EILSEQ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(io_error_number([&] { qev::write_file(c.name.c_str(), text("x")); }), c.error);
    }
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"a folder"});
}

TEST(write_file_windows, leaves_the_old_file_and_nothing_else_when_the_producer_fails) {
    const qevtest::scratch_folder folder;
    const fs::path path = folder.write("kept.qev", text("old"));
    struct failed {};
    EXPECT_THROW(qev::write_file(qevtest::name(path).c_str(),
                                 [](const qev::write_function& w) {
                                     w(text("part of the new file"));
                                     throw failed{};
                                 }),
                 failed);
    EXPECT_TRUE(qevtest::read_file(path) == text("old"));
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"kept.qev"});
}

// A reader that lets the file be deleted (as the library's own readers and
// Python's do) keeps the old contents, and the name gets the new file, where
// renames have POSIX semantics (Windows 10 1709 and later, on NTFS); without
// them (older Windows, FAT, wine 8) such a file cannot be replaced, and the
// write fails with ETXTBSY (the file is busy), never writing it in place
// under its reader's eyes. Either way the name holds one whole file, and no
// temporary is left. A reader that does not let the file be deleted always
// keeps it from being replaced.
TEST(write_file_windows, replaces_files_that_others_hold_open_where_they_allow_it) {
    const qevtest::scratch_folder folder;
    const fs::path path = folder.write("open.qev", text("old"));
    const auto replaced_or_refused = [&](const bytes& before, const bytes& after) {
        const int error = io_error_number([&] { write(path, after); });
        EXPECT_TRUE(error == 0 || error == ETXTBSY) << error;
        EXPECT_TRUE(qevtest::read_file(path) == (error == 0 ? after : before));
    };
    {
        const other_program reader(path, GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        replaced_or_refused(text("old"), text("new"));
        EXPECT_TRUE(reader.read_from_start() == text("old"));
    }
    write(path, text("new"));
    {
        const other_program holder(path, GENERIC_READ, FILE_SHARE_READ);
        EXPECT_EQ(io_error_number([&] { write(path, text("newer")); }), ETXTBSY);
        EXPECT_TRUE(holder.read_from_start() == text("new"));
    }
    EXPECT_TRUE(qevtest::read_file(path) == text("new"));
    {
        const qev::reader image = qev::reader::open(qevtest::name(path).c_str());
        replaced_or_refused(text("new"), text("newest"));
    }
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"open.qev"});
}

TEST(write_file_windows, writes_devices_in_place) {
    const qevtest::scratch_folder folder;
    const std::string base = qevtest::name(folder.path()) + "\\";
    fs::create_directory(folder.path() / "a folder");
    folder.write("a file", {});
    const struct {
        std::string name;
        bool in_place;
    } cases[] = {
        {"NUL", true},
        {"nul.txt", true},
        {base + "NUL", true},
        {"\\\\.\\NUL", true},
        {base + "a folder", true},
        {base + "missing/", true},
        {base + "a file", false},
        {base + "new.qev", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qev::writes_in_place(c.name.c_str()), c.in_place);
    }
    qev::write_file("NUL", text("into nothing"));
    const std::vector<std::int32_t> pixels(64, 7);
    qev::encode_to_path("NUL", {.width = 8, .height = 8}, pixels);
    EXPECT_EQ(folder.listing(), (std::vector<std::string>{"a file", "a folder"}));
}

} // namespace
