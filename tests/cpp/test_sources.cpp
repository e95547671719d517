// One file from every kind of input the reader takes: the same header and
// pixels, and offset() at the same place after each step.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <ostream>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support.hpp"

namespace {

using qevtest::source;

struct file_case {
    const char* name;
    qevtest::layout layout;
    std::vector<std::int32_t> pixels;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

std::vector<file_case> file_cases() {
    std::mt19937 rng(3);
    std::vector<file_case> cases;
    const auto add = [&](const char* name, const qevtest::image& img,
                         qevtest::layout_options options) {
        cases.push_back({name, qevtest::lay_out(img, options), img.pixels});
    };
    add("small", qevtest::random_image(rng, 6, 5), {.trailing = {1, 2, 3}});
    add("single_row", qevtest::random_image(rng, 9, 1), {.trailing = {4}});
    // About 1.3 MB of mixed widths: groups straddle the ends of the reader's
    // 256 KiB blocks, and the pipe's odd-sized writes end inside them.
    add("several_blocks", qevtest::random_image(rng, 1023, 517),
        {.surplus_lut = std::vector<std::uint8_t>(300000, 0xff),
         .trailing = std::vector<std::uint8_t>(100, 7)});
    return cases;
}

class every_source : public ::testing::TestWithParam<file_case> {};

TEST_P(every_source, reads_the_same_pixels_and_stops_after_the_last_difference) {
    const qevtest::layout& l = GetParam().layout;
    const qevtest::bytes file = l.file();
    for (const source s : qevtest::all_sources) {
        for (const qev::kernel k : qevtest::all_kernels) {
            SCOPED_TRACE(std::string(qevtest::name_of(s)) + ", " + qevtest::name_of(k));
            const qevtest::decoded got = qevtest::read_from(s, file, k);
            EXPECT_EQ(got.hdr, l.hdr);
            EXPECT_EQ(got.pixels, GetParam().pixels);
            EXPECT_EQ(got.end, l.differences_end());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(files, every_source, ::testing::ValuesIn(file_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(reader, reads_only_as_far_as_each_step_needs) {
    std::mt19937 rng(8);
    const qevtest::layout l =
        qevtest::lay_out(qevtest::random_image(rng, 5, 5), {.surplus_lut = {0, 0}});
    const qevtest::bytes file = l.file();
    qev::reader r{std::span<const std::byte>(file)};
    EXPECT_EQ(r.offset(), 0u);
    EXPECT_EQ(r.header().width, 5);
    EXPECT_EQ(r.offset(), 32u);
    EXPECT_EQ(r.pixel_count(), 25u);
    EXPECT_EQ(r.offset(), l.leading_begin());
    std::vector<std::int32_t> pixels(25);
    r.decode(pixels);
    EXPECT_EQ(r.offset(), file.size());
    // Asking again reads nothing more.
    EXPECT_EQ(r.header().height, 5);
    EXPECT_EQ(r.pixel_count(), 25u);
    EXPECT_EQ(r.offset(), file.size());
}

TEST(reader, survives_being_moved_between_steps) {
    std::mt19937 rng(9);
    const qevtest::image img = qevtest::random_image(rng, 7, 3);
    const qevtest::bytes file = qevtest::lay_out(img).file();
    qev::reader first{std::span<const std::byte>(file)};
    first.header();
    qev::reader second = std::move(first);
    qev::reader third{std::span<const std::byte>(file)};
    third = std::move(second);
    EXPECT_EQ(qevtest::read_all(third).pixels, img.pixels);
}

TEST(reader, names_the_kernel_it_picks) {
    const std::string name = qev::best_kernel_name();
#if defined(__x86_64__) && defined(__linux__)
    // Linux lists avx2 among the flags only where it also saves the AVX
    // registers: the kernel must follow it, whatever compiler built the core.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    bool avx2 = false;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            avx2 = (line + " ").find(" avx2 ") != std::string::npos;
            break;
        }
    }
    EXPECT_EQ(name, avx2 ? "avx2" : "scalar");
#elif defined(__x86_64__)
    EXPECT_TRUE(name == "avx2" || name == "scalar") << name;
#else
    EXPECT_EQ(name, "scalar");
#endif
}

#if !defined(_WIN32)  // which has neither FIFOs in folders nor signals that interrupt a wait
// Signals that interrupt a reader's waits, in open() of a FIFO that has no
// writer and in read() of a pipe whose writer sends nothing: each time, the
// reader runs its on_interrupt, a closure over its caller's state, and waits
// on while it returns; what it throws ends the read.
struct waiting_input {
    std::filesystem::path fifo;
    int pipe_ends[2] = {-1, -1};
};

struct waiting_read {
    const char* name;
    void (*wait)(waiting_input& input, const qev::read_options& options);
    // Ends the wait without a signal, should the handler fail to.
    void (*release)(waiting_input& input);
};

struct stop_waiting {};

TEST(reader, runs_its_interrupt_handler_with_the_callers_state) {
    const waiting_read reads[] = {
        {"open_of_a_fifo_without_writer",
         [](waiting_input& input, const qev::read_options& options) {
             qev::reader::open(input.fifo.c_str(), options);
         },
         [](waiting_input& input) { ::close(::open(input.fifo.c_str(), O_WRONLY | O_NONBLOCK)); }},
        {"read_of_a_pipe_without_data",
         [](waiting_input& input, const qev::read_options& options) {
             qev::reader(input.pipe_ends[0], options).header();
         },
         [](waiting_input& input) {
             ::close(input.pipe_ends[1]);
             input.pipe_ends[1] = -1;
         }},
    };
    // No SA_RESTART: an interrupted call fails with EINTR, as under Python.
    struct sigaction wake{}, saved{};
    wake.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR1, &wake, &saved), 0);
    for (const waiting_read& read : reads) {
        SCOPED_TRACE(read.name);
        const qevtest::scratch_folder folder;
        waiting_input input{folder.path() / "fifo"};
        ASSERT_EQ(::mkfifo(input.fifo.c_str(), 0600), 0);
        ASSERT_EQ(::pipe(input.pipe_ends), 0);
        int calls = 0;
        qev::read_options options;
        options.on_interrupt = [&calls] {
            if (++calls == 3) throw stop_waiting{};
        };
        // A signal sent before the reader blocks interrupts nothing, so they
        // keep coming until the wait has ended, for at most two seconds.
        std::atomic<bool> ended{false};
        const pthread_t reader_thread = ::pthread_self();
        std::thread signals([&] {
            for (int k = 0; k < 200 && !ended; ++k) {
                ::pthread_kill(reader_thread, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended) read.release(input);
        });
        EXPECT_THROW(read.wait(input, options), stop_waiting);
        ended = true;
        signals.join();
        EXPECT_EQ(calls, 3);
        for (const int end : input.pipe_ends) {
            if (end >= 0) ::close(end);
        }
    }
    ::sigaction(SIGUSR1, &saved, nullptr);
}
#endif

} // namespace
