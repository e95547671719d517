// libFuzzer target for the decoding core, with no Python in between.
//
// Every input is decoded four ways: from memory with the AVX2 group decoder,
// from memory with the scalar one, from an in-memory regular file (the
// descriptor path the module takes for files on disk) and from a pipe (the
// streaming path, where the size is only known at the end). All four must
// agree: the same pixels, or a refusal. The three inputs of known size must
// also refuse with the same error, since they follow the same rules; a pipe
// skips the up-front size check and may meet another problem first.
//
// A refusal is one of the core's own exceptions. Anything else escaping (a
// std::logic_error from a broken invariant, std::bad_alloc from a size field
// taken at its word) is not caught and so crashes the fuzzer, as do sanitizer
// reports and the aborts below.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "byte_source.hpp"
#include "errors.hpp"
#include "group_decoders.hpp"
#include "pixel_section.hpp"

namespace {

enum class outcome { decoded, truncated, invalid, invalid_lut_code, unallocatable_lut };

const char* outcome_name(outcome o) {
    switch (o) {
    case outcome::decoded: return "decoded";
    case outcome::truncated: return "truncated_file";
    case outcome::invalid: return "invalid_file";
    case outcome::invalid_lut_code: return "invalid_lut_code";
    case outcome::unallocatable_lut: return "unallocatable_lut";
    }
    return "?";
}

struct result {
    outcome how = outcome::decoded;
    qev::header hdr{};
    std::vector<std::int32_t> pixels;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_reader: %s\n", what);
    std::abort();
}

// Decodes one input. Pixels start out as `fill` everywhere, so that an element
// the decoder forgets to write differs between two runs with different fills.
result decode(qev::byte_source& src, std::size_t input_size, qev::group_decoder decode_groups,
              std::uint32_t fill) {
    result r;
    try {
        r.hdr = qev::read_header(src);
        const qev::pixel_section section = qev::read_lut(src, r.hdr);
        const std::uint64_t pixel_count =
            static_cast<std::uint64_t>(section.width) * section.height;
        // Once the header and LUT are accepted, the input holds at least one
        // byte per pixel, so a forged size field cannot make us allocate more
        // than a small multiple of the input.
        if (pixel_count > input_size) fail("pixel count exceeds the input size");
        r.pixels.assign(pixel_count, static_cast<std::int32_t>(fill));

        const std::uint64_t differences_begin = src.offset() + 4 * (section.width + 1);
        qev::decode_pixel_section(src, section, r.pixels.data(), decode_groups);
        // Exactly the differences are consumed: not a byte beyond the last one.
        if (src.offset() != differences_begin + section.difference_bytes) {
            fail("decoding stopped elsewhere than after the last difference");
        }
        if (src.offset() > input_size) fail("decoding went past the end of the input");
    } catch (const qev::truncated_file&) {
        r.how = outcome::truncated;
    } catch (const qev::invalid_lut_code&) {
        r.how = outcome::invalid_lut_code;
    } catch (const qev::invalid_file&) {
        r.how = outcome::invalid;
    } catch (const qev::unallocatable_lut&) {
        r.how = outcome::unallocatable_lut;
    }
    if (r.how != outcome::decoded) r.pixels.clear();
    return r;
}

bool same_header(const qev::header& a, const qev::header& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void expect_same(const result& expected, const result& got, const char* path) {
    if (expected.how != got.how) {
        std::fprintf(stderr, "fuzz_reader: memory/AVX2 gave %s, %s gave %s\n",
                     outcome_name(expected.how), path, outcome_name(got.how));
        std::abort();
    }
    if (expected.how != outcome::decoded) return;
    if (!same_header(expected.hdr, got.hdr)) fail("headers differ");
    if (expected.pixels != got.pixels) {
        for (std::size_t i = 0; i < expected.pixels.size(); ++i) {
            if (expected.pixels[i] != got.pixels[i]) {
                std::fprintf(stderr, "fuzz_reader: pixel %zu is %d from memory/AVX2, %d from %s\n",
                             i, expected.pixels[i], got.pixels[i], path);
                break;
            }
        }
        std::abort();
    }
}

struct descriptor {
    int fd = -1;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w <= 0) return false;
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

// The input as a regular file that lives in memory.
result decode_regular_file(const std::uint8_t* data, std::size_t size) {
    descriptor file;
    file.fd = ::memfd_create("fuzz_reader", MFD_CLOEXEC);
    if (file.fd < 0 || !write_all(file.fd, data, size) || ::lseek(file.fd, 0, SEEK_SET) != 0) {
        fail("cannot set up the in-memory file");
    }
    qev::byte_source src(file.fd);
    return decode(src, size, qev::decode_groups_avx2, 0xC0C0C0C0u);
}

// The input through a pipe. The whole input is written before reading starts,
// so it must fit in the pipe's buffer; longer inputs skip this path.
std::optional<result> decode_pipe(const std::uint8_t* data, std::size_t size) {
    static const std::size_t capacity = [] {
        int ends[2];
        if (::pipe(ends) != 0) fail("cannot create a pipe");
        const int c = ::fcntl(ends[0], F_GETPIPE_SZ);
        ::close(ends[0]);
        ::close(ends[1]);
        return c > 0 ? static_cast<std::size_t>(c) : 0;
    }();
    if (size > capacity) return std::nullopt;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("cannot create a pipe");
    descriptor read_end{ends[0]};
    {
        descriptor write_end{ends[1]};
        if (!write_all(write_end.fd, data, size)) fail("cannot fill the pipe");
    }
    qev::byte_source src(read_end.fd);
    return decode(src, size, qev::decode_groups_avx2, 0x3F3F3F3Fu);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!__builtin_cpu_supports("avx2")) {
        std::fprintf(stderr, "fuzz_reader: this CPU has no AVX2, so its decoder cannot be checked\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qev::byte_source from_memory(data, size);
    const result avx2 = decode(from_memory, size, qev::decode_groups_avx2, 0xAAAAAAAAu);

    qev::byte_source again_from_memory(data, size);
    expect_same(avx2, decode(again_from_memory, size, qev::decode_groups_scalar, 0x55555555u),
                "memory/scalar");

    expect_same(avx2, decode_regular_file(data, size), "regular file/AVX2");

    if (const std::optional<result> piped = decode_pipe(data, size)) {
        if ((avx2.how == outcome::decoded) != (piped->how == outcome::decoded)) {
            std::fprintf(stderr, "fuzz_reader: memory/AVX2 gave %s, pipe/AVX2 gave %s\n",
                         outcome_name(avx2.how), outcome_name(piped->how));
            std::abort();
        }
        if (avx2.how == outcome::decoded) expect_same(avx2, *piped, "pipe/AVX2");
    }
    return 0;
}
