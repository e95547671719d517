#include "support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/mman.h>
#endif

namespace qevtest {

namespace {

constexpr std::array<std::size_t, 3> code_width = {1, 2, 4};

void append(bytes& out, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::byte*>(data);
    out.insert(out.end(), p, p + n);
}

void append_int32(bytes& out, std::int32_t v) {
    std::uint8_t le[4];
    const auto u = static_cast<std::uint32_t>(v);
    for (unsigned k = 0; k < 4; ++k) le[k] = static_cast<std::uint8_t>(u >> (8 * k));
    append(out, le, 4);
}

[[noreturn]] void system_failure(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, const std::byte* data, std::size_t n) {
    while (n > 0) {
        const auto w = ::write(fd, data, static_cast<unsigned>(std::min<std::size_t>(n, 1 << 30)));
        if (w < 0) {
            if (errno == EINTR) continue;
            system_failure("write");
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

struct descriptor {
    int fd = -1;
    explicit descriptor(int f) : fd(f) {
        if (fd < 0) system_failure("open");
    }
    ~descriptor() { close(); }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

} // namespace

std::vector<std::int32_t> differences_of(const image& img) {
    const auto w = static_cast<std::size_t>(img.width);
    const std::size_t n = img.pixels.size();
    std::vector<std::int32_t> d;
    if (img.height < 2) return d;
    const auto p = [&](std::size_t i) { return static_cast<std::uint32_t>(img.pixels[i]); };
    for (std::size_t i = w + 1; i < n; ++i) {
        d.push_back(static_cast<std::int32_t>(p(i) - (p(i - 1) + p(i - w) - p(i - w - 1))));
    }
    return d;
}

unsigned narrowest_code(std::int32_t d) {
    if (d >= -128 && d <= 127) return 0;
    if (d >= -32768 && d <= 32767) return 1;
    return 2;
}

image image_from_differences(std::int32_t width, std::int32_t height,
                             std::span<const std::int32_t> leading,
                             std::span<const std::int32_t> differences) {
    image img{width, height, {}};
    const auto w = static_cast<std::size_t>(width);
    std::vector<std::uint32_t> p(leading.begin(), leading.end());
    for (const std::int32_t d : differences) {
        const std::size_t i = p.size();
        p.push_back(p[i - 1] + p[i - w] - p[i - w - 1] + static_cast<std::uint32_t>(d));
    }
    for (const std::uint32_t v : p) img.pixels.push_back(static_cast<std::int32_t>(v));
    if (img.pixels.size() != w * static_cast<std::size_t>(height)) {
        throw std::logic_error("image_from_differences: counts do not make the image");
    }
    return img;
}

bytes layout::file() const {
    bytes out;
    append(out, prefix.data(), prefix.size());
    for (std::int32_t field : {hdr.version, hdr.width, hdr.height, hdr.bits_per_pixel,
                               hdr.bytes_per_pixel, hdr.compressed}) {
        append_int32(out, field);
    }
    append_int32(out, lut_size.value_or(static_cast<std::int32_t>(lut.size())));
    append(out, lut.data(), lut.size());
    append_int32(out, word_after_lut);
    for (const std::int32_t v : leading) append_int32(out, v);
    append(out, differences.data(), differences.size());
    append(out, trailing.data(), trailing.size());
    return out;
}

layout lay_out(const image& img, const layout_options& options) {
    layout l;
    l.hdr.width = img.width;
    l.hdr.height = img.height;
    const auto w = static_cast<std::size_t>(img.width);
    if (img.height == 1) {
        // A single row still has room for the first pixel of a second one.
        l.leading.assign(img.pixels.begin(), img.pixels.end());
        l.leading.push_back(0);
    } else {
        l.leading.assign(img.pixels.begin(),
                         img.pixels.begin() + static_cast<std::ptrdiff_t>(w + 1));
    }
    const std::vector<std::int32_t> d = differences_of(img);
    l.lut.assign((d.size() + 3) / 4, 0);
    for (std::size_t j = 0; j < d.size(); ++j) {
        unsigned code = std::max(narrowest_code(d[j]), options.min_code);
        if (!options.codes.empty()) code = std::max(narrowest_code(d[j]), options.codes.at(j));
        l.lut[j / 4] = static_cast<std::uint8_t>(l.lut[j / 4] | code << (2 * (j % 4)));
        const auto u = static_cast<std::uint32_t>(d[j]);
        for (std::size_t k = 0; k < code_width[code]; ++k) {
            l.differences.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
        }
    }
    for (std::size_t j = d.size(); j < 4 * l.lut.size(); ++j) {
        l.lut[j / 4] =
            static_cast<std::uint8_t>(l.lut[j / 4] | options.unused_code << (2 * (j % 4)));
    }
    l.lut.insert(l.lut.end(), options.surplus_lut.begin(), options.surplus_lut.end());
    l.trailing = options.trailing;
    return l;
}

void set_code(bytes& file, std::size_t j, unsigned code) {
    std::byte& b = file.at(36 + j / 4);
    const unsigned pair = 2 * (j % 4);
    b = (b & ~std::byte(3u << pair)) | std::byte(code << pair);
}

void put_int32(bytes& file, std::size_t offset, std::int32_t value) {
    bytes le;
    append_int32(le, value);
    std::copy(le.begin(), le.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

decoded read_all(qev::reader& r) {
    decoded out;
    out.hdr = r.header();
    out.pixels.assign(r.pixel_count(), 0);
    r.decode(out.pixels);
    out.end = r.offset();
    return out;
}

const char* name_of(source s) {
    switch (s) {
    case source::memory: return "memory";
    case source::path: return "path";
    case source::descriptor: return "descriptor";
    case source::pipe: return "pipe";
    case source::read_function: return "read_function";
    }
    return "?";
}

const char* name_of(qev::kernel k) { return k == qev::kernel::scalar ? "scalar" : "best"; }

decoded read_from(source s, const bytes& data, qev::kernel k) {
    const qev::read_options options{.decoder = k};
    switch (s) {
    case source::memory: {
        qev::reader r(std::span<const std::byte>(data), options);
        return read_all(r);
    }
    case source::path: {
        const scratch_folder folder;
        const std::filesystem::path file = folder.write("image.qev", data);
        qev::reader r = qev::reader::open(name(file).c_str(), options);
        return read_all(r);
    }
    case source::descriptor: {
        // Reading starts at the descriptor's position, not at the file's start.
        const scratch_folder folder;
        bytes shifted(13 + data.size(), std::byte{0xEE});
        std::copy(data.begin(), data.end(), shifted.begin() + 13);
        const descriptor file(open_file(folder.write("image.qev", shifted), O_RDONLY));
        if (::lseek(file.fd, 13, SEEK_SET) != 13) system_failure("lseek");
        qev::reader r(file.fd, options);
        return read_all(r);
    }
    case source::pipe: {
        int ends[2];
        make_pipe(ends);
        descriptor read_end(ends[0]);
        descriptor write_end(ends[1]);
        std::thread writer([&] {
            // Odd sizes, so that reads end anywhere within a field.
            static constexpr std::size_t sizes[] = {1, 7, 4093, 65537};
            std::size_t at = 0;
            for (std::size_t n = 0; at < data.size(); ++n) {
                const std::size_t size = std::min(sizes[n % 4], data.size() - at);
                const auto w = ::write(write_end.fd, data.data() + at, static_cast<unsigned>(size));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;  // the reader gave up: EPIPE
                at += static_cast<std::size_t>(w);
            }
            write_end.close();
        });
        // A reader that fails early stops reading; closing its end releases the writer.
        struct join_on_exit {
            std::thread& t;
            descriptor& end;
            ~join_on_exit() {
                end.close();
                t.join();
            }
        } join{writer, read_end};
        qev::reader r(read_end.fd, options);
        return read_all(r);
    }
    case source::read_function: {
        std::size_t at = 0;
        std::size_t call = 0;
        qev::reader r(
            [&](std::span<std::byte> into) {
                // Never more than asked, sometimes much less.
                const std::size_t want = ++call % 3 == 0 ? 5 : into.size();
                const std::size_t n = std::min({want, into.size(), data.size() - at});
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
                at += n;
                return n;
            },
            options);
        return read_all(r);
    }
    }
    throw std::logic_error("unknown source");
}

scratch_folder::scratch_folder() {
#if defined(_WIN32)
    std::random_device seed;
    for (;;) {
        path_ = std::filesystem::temp_directory_path() / ("qev-test-" + std::to_string(seed()));
        if (std::filesystem::create_directory(path_)) break;
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "qev-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) system_failure("mkdtemp");
    path_ = pattern;
#endif
}

scratch_folder::~scratch_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path scratch_folder::write(const std::string& name, const bytes& data) const {
    const std::filesystem::path file = path_ / name;
    const descriptor out(open_file(file, O_WRONLY | O_CREAT | O_TRUNC));
    write_all(out.fd, data.data(), data.size());
    return file;
}

std::vector<std::string> scratch_folder::listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bytes read_file(const std::filesystem::path& path) {
    const descriptor in(open_file(path, O_RDONLY));
    return read_rest(in.fd);
}

bytes text(const std::string& s) {
    bytes b(s.size());
    std::memcpy(b.data(), s.data(), s.size());
    return b;
}

std::string name(const std::filesystem::path& path) {
#if defined(_WIN32)
    const std::u8string utf8 = path.u8string();
    return {utf8.begin(), utf8.end()};
#else
    return path.string();
#endif
}

int open_file(const std::filesystem::path& path, int flags, int mode) {
#if defined(_WIN32)
    return ::_wopen(path.c_str(), flags | _O_BINARY, mode);
#else
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
#endif
}

void make_pipe(int ends[2]) {
#if defined(_WIN32)
    if (::_pipe(ends, 1 << 16, _O_BINARY) != 0) system_failure("pipe");
#else
    if (::pipe2(ends, O_CLOEXEC) != 0) system_failure("pipe2");
#endif
}

int anonymous_file() {
#if defined(_WIN32)
    std::random_device seed;
    for (;;) {
        const auto path = std::filesystem::temp_directory_path() /
                          ("qev-test-" + std::to_string(seed()) + ".tmp");
        const int fd =
            ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_TEMPORARY | _O_BINARY, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) system_failure("open");
    }
#else
    const int fd = ::memfd_create("qev-test", MFD_CLOEXEC);
    if (fd < 0) system_failure("memfd_create");
    return fd;
#endif
}

void resize_file(int fd, std::uint64_t size) {
#if defined(_WIN32)
    if (::_chsize_s(fd, static_cast<long long>(size)) != 0) system_failure("chsize");
#else
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) system_failure("ftruncate");
#endif
}

bytes read_rest(int fd) {
    bytes out;
    std::byte block[65536];
    for (;;) {
        const auto r = ::read(fd, block, sizeof block);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) system_failure("read");
        if (r == 0) return out;
        out.insert(out.end(), block, block + r);
    }
}

std::vector<std::vector<std::string>> read_table(const std::filesystem::path& path) {
    const auto trimmed = [](const std::string& field) {
        const std::size_t begin = field.find_first_not_of(' ');
        return begin == std::string::npos
                   ? std::string()
                   : field.substr(begin, field.find_last_not_of(' ') + 1 - begin);
    };
    std::ifstream in(path);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        if (trimmed(line).empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::size_t begin = 0;
        for (std::size_t bar; (bar = line.find(" | ", begin)) != std::string::npos;
             begin = bar + 3) {
            fields.push_back(trimmed(line.substr(begin, bar - begin)));
        }
        fields.push_back(trimmed(line.substr(begin)));
        rows.push_back(std::move(fields));
    }
    return rows;
}

image random_image(std::mt19937& rng, std::int32_t width, std::int32_t height) {
    const auto w = static_cast<std::size_t>(width);
    const std::size_t n = w * static_cast<std::size_t>(height);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<std::int32_t> medium(-40000, 40000);
    std::uniform_int_distribution<std::int32_t> small(-128, 127);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<std::int32_t> leading(std::min(n, w + 1));
    for (std::int32_t& v : leading) v = any(rng);
    std::vector<std::int32_t> d(n - leading.size());
    for (std::int32_t& v : d) {
        const int k = pick(rng);
        v = k < 6 ? small(rng) : k < 9 ? medium(rng) : any(rng);
    }
    if (height == 1) return {width, height, leading};
    return image_from_differences(width, height, leading, d);
}

std::vector<std::int32_t> pixels_in(std::mt19937_64& rng, std::size_t count, std::int64_t low,
                                    std::int64_t high, double jumps) {
    std::vector<std::int32_t> pixels(count);
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<std::int64_t> any(low, high);
    std::int64_t value = any(rng);
    for (std::int32_t& p : pixels) {
        value = unit(rng) < jumps
                    ? any(rng)
                    : std::clamp<std::int64_t>(value + static_cast<std::int64_t>(rng() % 7) - 3,
                                               low, high);
        p = static_cast<std::int32_t>(value);
    }
    return pixels;
}

bytes encoded(std::size_t width, std::size_t height, const std::vector<std::int32_t>& pixels) {
    qev::header hdr;
    hdr.width = static_cast<std::int32_t>(width);
    hdr.height = static_cast<std::int32_t>(height);
    return qev::encode(hdr, pixels);
}

} // namespace qevtest
