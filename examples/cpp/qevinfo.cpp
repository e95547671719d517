// qevinfo FILE: prints a file's header fields and the smallest, largest and
// mean pixel value.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include <qev/qev.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    try {
        qev::reader image = qev::reader::open(path);
        const qev::header& hdr = image.header();
        // pixel_count() checks the whole file first, so a damaged header
        // cannot make this allocate more than the file could hold.
        std::vector<std::int32_t> pixels(image.pixel_count());
        image.decode(pixels);

        const auto [lowest, highest] = std::minmax_element(pixels.begin(), pixels.end());
        // At most 2^31 - 1 values of at most 2^31 in size: the sum fits in 64 bits.
        std::int64_t sum = 0;
        for (const std::int32_t p : pixels) sum += p;
        const double mean = static_cast<double>(sum) / static_cast<double>(pixels.size());

        std::printf("file            %s\n", path);
        std::printf("version         %d\n", hdr.version);
        std::printf("width           %d\n", hdr.width);
        std::printf("height          %d\n", hdr.height);
        std::printf("bits_per_pixel  %d\n", hdr.bits_per_pixel);
        std::printf("bytes_per_pixel %d\n", hdr.bytes_per_pixel);
        std::printf("compressed      %d\n", hdr.compressed);
        std::printf("min             %d\n", *lowest);
        std::printf("max             %d\n", *highest);
        std::printf("mean            %.3f\n", mean);
        return 0;
    } catch (const qev::error& e) {
        std::fprintf(stderr, "%s: %s\n", path, e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: not enough memory for its pixels\n", path);
    }
    return 1;
}
