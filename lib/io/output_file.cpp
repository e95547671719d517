// Writing encoded files to descriptors and paths.

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "qev/qev.hpp"

namespace qev {

namespace {

void write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            throw io_error(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(w));
    }
}

} // namespace

void encode_to_descriptor(int fd, const header& hdr, std::span<const std::int32_t> pixels,
                          const write_options& options) {
    encode(hdr, pixels, [fd](std::span<const std::byte> piece) { write_all(fd, piece); }, options);
}

void encode_to_path(const char* path, const header& hdr, std::span<const std::int32_t> pixels,
                    const write_options& options) {
    // Encoded first, so that an image refused leaves no temporary file.
    const std::vector<std::byte> file = encode(hdr, pixels, options);
    // O_EXCL on a name no other writer uses: this process's id and a counter
    // tell concurrent writers in and across processes apart.
    static std::atomic<unsigned> serial{0};
    std::string temporary;
    int fd;
    do {
        temporary = std::string(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(serial.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && (errno == EEXIST || errno == EINTR));
    if (fd < 0) throw io_error(errno);
    try {
        write_all(fd, file);
        if (::close(fd) != 0) {
            fd = -1;
            throw io_error(errno);
        }
        fd = -1;
        if (::rename(temporary.c_str(), path) != 0) throw io_error(errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
}

} // namespace qev
