// The test program's entry: GoogleTest's own flags, then --vectors DIR, the
// folder of the reference files (set by CMake; see tests/cpp/CMakeLists.txt).

#include <csignal>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {
std::filesystem::path vectors;
} // namespace

const std::filesystem::path& qevtest::vectors_dir() { return vectors; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int k = 1; k + 1 < argc; ++k) {
        if (std::strcmp(argv[k], "--vectors") == 0) vectors = argv[k + 1];
    }
    // A reader that refuses a file closes its pipe while the test's writer may
    // still be writing; the writer sees EPIPE instead of the process dying.
#if defined(SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return RUN_ALL_TESTS();
}
