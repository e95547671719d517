// Writing files by name (qev::write_file, and encode_to_path over it): where
// the bytes go, what the replaced file keeps, the errors open() would give,
// signals while a FIFO's reader stalls, and nothing left behind by writers
// that fail or are killed. Each behaviour runs with the unnamed temporary
// file and with the named one that filesystems without O_TMPFILE get.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/output_file.hpp"
#include "platform/files.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using qev::detail::temporary_file;
using qevtest::bytes;
using qevtest::file_size_limit;
using qevtest::io_error_number;
using qevtest::text;

void put_file(const fs::path& path, const bytes& contents) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
}

// What open(path, "wb") gives: 0, or its errno.
int open_error(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

mode_t mode_of(const fs::path& path) {
    struct stat s{};
    EXPECT_EQ(::stat(path.c_str(), &s), 0) << path;
    return s.st_mode & 07777;
}

// Sets the umask for a scope.
class scoped_umask {
public:
    explicit scoped_umask(mode_t mask) : saved_(::umask(mask)) {}
    ~scoped_umask() { ::umask(saved_); }

private:
    mode_t saved_;
};

class write_file : public ::testing::TestWithParam<temporary_file> {
protected:
    void write(const fs::path& path, const bytes& contents) {
        qev::detail::write_file(
            path.c_str(), [&](const qev::write_function& w) { w(contents); }, {}, GetParam());
    }
    void write_pieces(const fs::path& path,
                      const std::function<void(const qev::write_function&)>& produce) {
        qev::detail::write_file(path.c_str(), produce, {}, GetParam());
    }
    qevtest::scratch_folder folder;
};

// The kind of temporary as it ends a test's name.
std::string kind_of(temporary_file temporary) {
    return temporary == temporary_file::named ? "named" : "unnamed";
}

INSTANTIATE_TEST_SUITE_P(temporaries, write_file,
                         ::testing::Values(temporary_file::unnamed_where_possible,
                                           temporary_file::named),
                         [](const auto& test) { return kind_of(test.param); });

// Where the bytes of a write by name end up, and what else the folder holds.
struct destination_case {
    const char* name;
    std::function<void(const fs::path& folder)> prepare;
    const char* written;      // the name given to write_file
    const char* holds_bytes;  // the file that must hold them afterwards
    std::vector<std::string> listing;
};

void PrintTo(const destination_case& c, std::ostream* os) { *os << c.name; }

const destination_case destination_cases[] = {
    {"new_file", [](const fs::path&) {}, "out.qev", "out.qev", {"out.qev"}},
    {"existing_file",
     [](const fs::path& f) { put_file(f / "out.qev", text("old")); },
     "out.qev",
     "out.qev",
     {"out.qev"}},
    {"link_to_a_file",
     [](const fs::path& f) {
         put_file(f / "target.qev", text("old"));
         fs::create_symlink("target.qev", f / "link.qev");
     },
     "link.qev",
     "target.qev",
     {"link.qev", "target.qev"}},
    {"dangling_link",
     [](const fs::path& f) { fs::create_symlink("target.qev", f / "link.qev"); },
     "link.qev",
     "target.qev",
     {"link.qev", "target.qev"}},
    {"chain_of_links_across_folders",
     [](const fs::path& f) {
         fs::create_directory(f / "sub");
         put_file(f / "sub" / "target.qev", text("old"));
         fs::create_symlink("target.qev", f / "sub" / "inner.qev");
         fs::create_symlink("sub/inner.qev", f / "outer.qev");
     },
     "outer.qev",
     "sub/target.qev",
     {"outer.qev", "sub"}},
    {"absolute_link",
     [](const fs::path& f) {
         put_file(f / "target.qev", text("old"));
         fs::create_symlink(f / "target.qev", f / "link.qev");
     },
     "link.qev",
     "target.qev",
     {"link.qev", "target.qev"}},
};

class write_file_destinations
    : public ::testing::TestWithParam<std::tuple<destination_case, temporary_file>> {};

TEST_P(write_file_destinations, get_the_bytes_and_keep_their_links) {
    const auto& [c, temporary] = GetParam();
    const qevtest::scratch_folder folder;
    c.prepare(folder.path());
    const bytes contents = text(std::string(100000, 'q') + c.name);
    qev::detail::write_file((folder.path() / c.written).c_str(),
                            [&](const qev::write_function& w) { w(contents); }, {}, temporary);
    EXPECT_TRUE(qevtest::read_file(folder.path() / c.holds_bytes) == contents);
    EXPECT_EQ(folder.listing(), c.listing);
    if (fs::is_symlink(folder.path() / c.written)) {
        EXPECT_TRUE(fs::equivalent(folder.path() / c.written, folder.path() / c.holds_bytes));
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, write_file_destinations,
    ::testing::Combine(::testing::ValuesIn(destination_cases),
                       ::testing::Values(temporary_file::unnamed_where_possible,
                                         temporary_file::named)),
    [](const auto& test) {
        return std::string(std::get<0>(test.param).name) + "_" + kind_of(std::get<1>(test.param));
    });

TEST_P(write_file, keeps_the_mode_owner_and_group_of_the_file_it_replaces) {
    struct kept {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    const bool root = ::geteuid() == 0;
    // Another user's owner and group can be kept only by root.
    const kept cases[] = {{0600, ::geteuid(), ::getegid()},
                          {0640, root ? 1234u : ::geteuid(), root ? 5678u : ::getegid()},
                          {0604, ::geteuid(), ::getegid()},
                          {root ? 04750u : 0750u, root ? 4321u : ::geteuid(), ::getegid()}};
    const scoped_umask mask(022);
    for (const kept& k : cases) {
        const fs::path path = folder.path() / "private.qev";
        put_file(path, text("old"));
        ASSERT_EQ(::chown(path.c_str(), k.uid, k.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), k.mode), 0);
        write(path, text("new"));
        struct stat s{};
        ASSERT_EQ(::stat(path.c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 07777, k.mode);
        EXPECT_EQ(s.st_uid, k.uid);
        EXPECT_EQ(s.st_gid, k.gid);
        EXPECT_TRUE(qevtest::read_file(path) == text("new"));
        EXPECT_EQ(folder.listing(), std::vector<std::string>{"private.qev"});
        fs::remove(path);
    }
}

TEST_P(write_file, gives_a_new_file_the_mode_open_gives) {
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0}}) {
        const scoped_umask scoped(mask);
        const fs::path path = folder.path() / "new.qev";
        write(path, text("new"));
        EXPECT_EQ(mode_of(path), 0666 & ~mask) << "umask " << mask;
        fs::remove(path);
    }
}

// Runs work in a child process as user and group 65534, which owns none of
// the test's files; returns its io_error's errno, 0 or -1 for anything else.
int as_another_user(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(200);
        try {
            work();
        } catch (const qev::io_error& e) {
            ::_exit(e.error_number);
        } catch (...) {
            ::_exit(201);
        }
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) >= 200 ? -1 : WEXITSTATUS(status);
}

TEST_P(write_file, gives_other_users_no_more_than_open_would) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of other users";
    // A folder that anyone may write in, holding files of a third user.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    const fs::path read_only = folder.write("read_only.qev", text("old"));
    const fs::path set_id = folder.write("set_id.qev", text("old"));
    ASSERT_EQ(::chown(read_only.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
    ASSERT_EQ(::chown(set_id.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(set_id.c_str(), 06777), 0);

    // Refused as open() refuses it, and left as it was.
    EXPECT_EQ(as_another_user([&] { write(read_only, text("new")); }), EACCES);
    EXPECT_TRUE(qevtest::read_file(read_only) == text("old"));
    // Written, but the writer's own file now: its mode kept less the set-ID
    // bits, which would otherwise run as the writer.
    EXPECT_EQ(as_another_user([&] { write(set_id, text("new")); }), 0);
    struct stat s{};
    ASSERT_EQ(::stat(set_id.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0777u);
    EXPECT_EQ(s.st_uid, 65534u);
    EXPECT_TRUE(qevtest::read_file(set_id) == text("new"));
    EXPECT_EQ(folder.listing(), (std::vector<std::string>{"read_only.qev", "set_id.qev"}));
}

TEST_P(write_file, takes_names_up_to_the_longest_a_folder_holds) {
    for (const std::size_t length : {251u, 252u, 253u, 254u, 255u}) {
        const fs::path path = folder.path() / std::string(length, 'n');
        write(path, text("first"));   // new
        write(path, text("second"));  // replaced
        EXPECT_TRUE(qevtest::read_file(path) == text("second")) << length;
        EXPECT_EQ(folder.listing(), std::vector<std::string>{std::string(length, 'n')});
        fs::remove(path);
    }
}

// Names that cannot be written: the errno must be open()'s for each.
struct unwritable_case {
    const char* name;
    std::function<fs::path(const fs::path& folder)> make;
};

void PrintTo(const unwritable_case& c, std::ostream* os) { *os << c.name; }

const unwritable_case unwritable_cases[] = {
    {"trailing_slash_on_a_new_name",
     [](const fs::path& f) { return fs::path(f.string() + "/s.qev/"); }},
    {"trailing_slash_on_a_file",
     [](const fs::path& f) {
         put_file(f / "s.qev", text("old"));
         return fs::path(f.string() + "/s.qev/");
     }},
    {"trailing_slash_on_a_folder",
     [](const fs::path& f) {
         fs::create_directory(f / "d");
         return fs::path(f.string() + "/d/");
     }},
    {"a_folder",
     [](const fs::path& f) {
         fs::create_directory(f / "d");
         return f / "d";
     }},
    {"a_link_to_a_folder",
     [](const fs::path& f) {
         fs::create_directory(f / "d");
         fs::create_directory_symlink("d", f / "link");
         return f / "link";
     }},
    {"missing_folder", [](const fs::path& f) { return f / "missing" / "x.qev"; }},
    {"dangling_link_into_a_missing_folder",
     [](const fs::path& f) {
         fs::create_symlink("missing/x.qev", f / "link");
         return f / "link";
     }},
    {"under_a_regular_file",
     [](const fs::path& f) {
         put_file(f / "file", {});
         return f / "file" / "x.qev";
     }},
    {"name_of_256_bytes", [](const fs::path& f) { return f / std::string(256, 'n'); }},
    {"link_loop",
     [](const fs::path& f) {
         fs::create_symlink("b", f / "a");
         fs::create_symlink("a", f / "b");
         return f / "a";
     }},
    {"empty_name", [](const fs::path&) { return fs::path(); }},
};

class write_file_refuses
    : public ::testing::TestWithParam<std::tuple<unwritable_case, temporary_file>> {};

TEST_P(write_file_refuses, what_open_refuses_with_its_errno_and_touches_nothing) {
    const auto& [c, temporary] = GetParam();
    const qevtest::scratch_folder folder;
    const fs::path path = c.make(folder.path());
    const std::vector<std::string> before = folder.listing();
    const int expected = open_error(path);
    ASSERT_NE(expected, 0) << "open() wrote " << path;
    EXPECT_EQ(folder.listing(), before);
    const int got = io_error_number([&] {
        qev::detail::write_file(
            path.c_str(), [](const qev::write_function& w) { w(text("new")); }, {}, temporary);
    });
    EXPECT_EQ(got, expected) << std::strerror(got) << " instead of " << std::strerror(expected);
    EXPECT_EQ(folder.listing(), before);
}

INSTANTIATE_TEST_SUITE_P(
    cases, write_file_refuses,
    ::testing::Combine(::testing::ValuesIn(unwritable_cases),
                       ::testing::Values(temporary_file::unnamed_where_possible,
                                         temporary_file::named)),
    [](const auto& test) {
        return std::string(std::get<0>(test.param).name) + "_" + kind_of(std::get<1>(test.param));
    });

TEST_P(write_file, leaves_the_old_file_and_nothing_else_when_a_write_fails) {
    const fs::path old_file = folder.write("kept.qev", text("old"));
    const bytes large(1 << 20, std::byte{7});
    for (const fs::path& path : {old_file, folder.path() / "new.qev"}) {
        // The producer fails after writing some of the file.
        EXPECT_THROW(write_pieces(path,
                                  [&](const qev::write_function& w) {
                                      w(large);
                                      throw std::runtime_error("no more");
                                  }),
                     std::runtime_error);
        // The system refuses a write part way.
        {
            const file_size_limit limit(300000);
            EXPECT_EQ(io_error_number([&] { write(path, large); }), EFBIG);
        }
        EXPECT_EQ(folder.listing(), std::vector<std::string>{"kept.qev"});
        EXPECT_TRUE(qevtest::read_file(old_file) == text("old"));
    }
}

TEST_P(write_file, opens_nothing_when_the_producer_fails_before_writing) {
    const fs::path fifo = folder.path() / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With no reader, opening the FIFO would block: it must not be opened.
    for (const fs::path& path : {fifo, folder.path() / "new.qev"}) {
        EXPECT_THROW(
            write_pieces(path,
                         [](const qev::write_function&) { throw std::invalid_argument("no"); }),
            std::invalid_argument);
    }
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"out.fifo"});
    // encode_to_path likewise, for an image it refuses.
    qev::header hdr;
    hdr.width = 3;
    hdr.height = 2;
    const std::vector<std::int32_t> five(5);
    EXPECT_THROW(qev::encode_to_path(fifo.c_str(), hdr, five), std::invalid_argument);
}

TEST_P(write_file, writes_an_empty_file) {
    const fs::path path = folder.write("empty.qev", text("old"));
    write_pieces(path, [](const qev::write_function&) {});
    EXPECT_TRUE(qevtest::read_file(path).empty());
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"empty.qev"});
}

// Reads a FIFO whole on a thread of its own, from when it is started.
class fifo_reader {
public:
    explicit fifo_reader(const fs::path& path, std::chrono::milliseconds delay = {})
        : thread_([this, path, delay] {
              std::this_thread::sleep_for(delay);
              got_ = qevtest::read_file(path);
          }) {}
    bytes join() {
        thread_.join();
        return got_;
    }

private:
    bytes got_;
    std::thread thread_;
};

TEST(write_file_in_place, writes_fifos_and_devices) {
    const qevtest::scratch_folder folder;
    const fs::path fifo = folder.path() / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("out.fifo", folder.path() / "link");
    const bytes contents(3 << 20, std::byte{5});  // far more than a pipe holds
    for (const char* name : {"out.fifo", "link"}) {
        fifo_reader reader(fifo);
        qev::write_file((folder.path() / name).c_str(), contents);
        EXPECT_TRUE(reader.join() == contents) << name;
    }
    EXPECT_EQ(folder.listing(), (std::vector<std::string>{"link", "out.fifo"}));
    EXPECT_TRUE(fs::is_fifo(fifo));
    qev::write_file("/dev/null", contents);
    // A descriptor of this process by its name in /proc, as /dev/stdout is:
    // the pipe behind it gets the bytes, and nothing is made beside it.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::thread writer([&] {
        qev::write_file(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), contents);
        ::close(ends[1]);
    });
    bytes got;
    std::byte block[65536];
    for (ssize_t n; (n = ::read(ends[0], block, sizeof block)) > 0;)
        got.insert(got.end(), block, block + n);
    writer.join();
    ::close(ends[0]);
    EXPECT_TRUE(got == contents);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(write_file_in_place, is_told_apart_from_replacing) {
    const qevtest::scratch_folder folder;
    const fs::path f = folder.path();
    ASSERT_EQ(::mkfifo((f / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", f / "link_to_fifo");
    put_file(f / "file", {});
    fs::create_symlink("file", f / "link_to_file");
    fs::create_directory(f / "folder");
    const std::pair<fs::path, bool> cases[] = {
        {f / "fifo", true},          {f / "link_to_fifo", true},   {"/dev/null", true},
        {f / "folder", true},        {f.string() + "/new/", true}, {f / "file", false},
        {f / "link_to_file", false}, {f / "new", false},           {f / "missing" / "new", false},
        {fs::path(), false},         {"/dev/stdout", true},
    };
    for (const auto& [path, in_place] : cases)
        EXPECT_EQ(qev::writes_in_place(path.c_str()), in_place) << path;
}

// Signals sent to one thread again and again, for a bounded time, with a
// handler installed without SA_RESTART so that they interrupt its waits.
class signal_storm {
public:
    explicit signal_storm(pthread_t target) {
        struct sigaction action{};
        action.sa_handler = [](int) {};
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &saved_);
        thread_ = std::thread([this, target] {
            for (int i = 0; i < 500 && !stop_; ++i) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~signal_storm() {
        stop_ = true;
        thread_.join();
        ::sigaction(SIGUSR1, &saved_, nullptr);
    }

private:
    struct sigaction saved_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct abandoned {};

// Unblocks a writer stuck on a FIFO if it has not returned after a few
// seconds, by reading the FIFO to its end, so that a hook never called fails
// the test rather than hanging it.
class rescuer {
public:
    explicit rescuer(const fs::path& fifo)
        : thread_([this, fifo] {
              for (int i = 0; i < 100 && !done_; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              if (done_) return;
              rescued_ = true;
              qevtest::read_file(fifo);
          }) {}
    // Call when the write has returned; says whether it needed rescuing.
    bool finish() {
        done_ = true;
        thread_.join();
        return rescued_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> rescued_{false};
    std::thread thread_;
};

TEST(write_file_in_place, runs_the_interrupt_hook_while_a_fifo_reader_stalls) {
    const qevtest::scratch_folder folder;
    const fs::path fifo = folder.path() / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const bytes contents(1 << 20, std::byte{9});
    // Waits for a reader in open(), then for a reader that takes nothing in
    // write(): a hook that throws ends each wait.
    for (const bool reader_opens : {false, true}) {
        const int reader =
            reader_opens ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        int calls = 0;
        rescuer rescue(fifo);
        {
            const signal_storm storm(::pthread_self());
            EXPECT_THROW(qev::write_file(fifo.c_str(), contents,
                                         [&] {
                                             ++calls;
                                             throw abandoned{};
                                         }),
                         abandoned);
        }
        if (reader >= 0) ::close(reader);
        EXPECT_FALSE(rescue.finish()) << "signals did not end the wait";
        EXPECT_EQ(calls, 1) << (reader_opens ? "in write()" : "in open()");
    }
    // A hook that returns lets the write go on to the end once a reader
    // comes, here after some signals.
    int calls = 0;
    fifo_reader late_reader(fifo, std::chrono::milliseconds(300));
    {
        const signal_storm storm(::pthread_self());
        qev::write_file(
            fifo.c_str(),
            [&](const qev::write_function& w) {
                w(contents);
                w(contents);
            },
            [&] { ++calls; });
    }
    EXPECT_EQ(late_reader.join().size(), 2 * contents.size());
    EXPECT_GT(calls, 0);
}

// Open descriptors of this process.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

#if defined(QEV_TESTS_UNDER_EMULATOR)
// qemu-user cannot start threads in a child forked from a process with threads.
constexpr bool forked_children_start_threads = false;
#else
constexpr bool forked_children_start_threads = true;
#endif

// Closes of replaced files happen off the caller's path: a burst of
// replacements may hold a few of them open for a moment, never more, and
// leaves none open once done; a child forked meanwhile replaces files too.
TEST_P(write_file, closes_every_file_it_replaces_soon_after) {
    const fs::path path = folder.write("replaced.qev", text("old"));
    const bytes contents(1 << 20, std::byte{7});
    // Files that the tests before this one replaced may still be waiting for
    // the closer (under the sanitizers, long enough to be counted here and
    // then closed, which would leave fewer open than before): the count is
    // taken once it holds still.
    std::size_t before = open_descriptors();
    for (int wait = 0; wait < 100; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now = open_descriptors();
        if (now == before) break;
        before = now;
    }
    std::size_t most = 0;
    for (int i = 0; i < 40; ++i) {
        write(path, contents);
        most = std::max(most, open_descriptors() - before);
        if (i == 20 && forked_children_start_threads) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                write(path, contents);
                write(path, contents);
                ::_exit(qevtest::read_file(path) == contents ? 0 : 1);
            }
            int status = -1;
            for (int wait = 0; wait < 2000 && ::waitpid(child, &status, WNOHANG) == 0; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (::waitpid(child, &status, WNOHANG) == 0) ::kill(child, SIGKILL);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "the child hung or failed";
        }
    }
    EXPECT_LE(most, 8u);
    for (int wait = 0; wait < 1000 && open_descriptors() != before; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(qevtest::read_file(path) == contents);
    EXPECT_EQ(folder.listing(), std::vector<std::string>{"replaced.qev"});
}

// A named temporary outlives a writer killed mid-write, until the next
// write into the folder finds it abandoned (nobody holds its lock) and
// removes it; that of a writer still running stays.
TEST_P(write_file, leaves_no_file_when_the_writer_is_killed) {
    const bool named = GetParam() == temporary_file::named;
    // Without unnamed files (POSIX alone, filesystems without O_TMPFILE) the
    // unnamed kind is the named one, which the named case covers.
    if (!named && !qev::platform::unnamed_file(
                      qev::platform::open_folder(folder.path().c_str(), {}).get(), 0600, {}))
        GTEST_SKIP() << "the platform or the filesystem has no unnamed files";
    const auto write_beside = [&] {
        const fs::path beside = folder.path() / "beside.qev";
        qev::detail::write_file(
            beside.c_str(), [](const qev::write_function& w) { w(text("beside")); }, {},
            GetParam());
        fs::remove(beside);
    };
    const auto temporaries = [&] {
        std::size_t count = 0;
        for (const std::string& name : folder.listing()) count += name.starts_with(".qev-");
        return count;
    };
    const fs::path old_file = folder.write("kept.qev", text("old"));
    for (const fs::path& path : {old_file, folder.path() / "new.qev"}) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qev::detail::write_file(
                path.c_str(),
                [&](const qev::write_function& w) {
                    w(bytes(100000, std::byte{1}));
                    (void)!::write(ready[1], "x", 1);
                    for (int i = 0; i < 600; ++i) ::sleep(1);
                },
                {}, GetParam());
            ::_exit(0);
        }
        ::close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        EXPECT_EQ(::poll(&wait, 1, 20000), 1) << "the child never wrote";
        if (named) {
            write_beside();
            EXPECT_EQ(temporaries(), 1u) << "a running writer's file was taken";
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(ready[0]);
        if (named) {
            EXPECT_EQ(temporaries(), 1u);
            write_beside();
        }
        EXPECT_EQ(folder.listing(), std::vector<std::string>{"kept.qev"});
        EXPECT_TRUE(qevtest::read_file(old_file) == text("old"));
    }
}

TEST(encode_to_path, writes_what_encode_gives_under_the_same_rule) {
    const qevtest::scratch_folder folder;
    std::mt19937 rng(11);
    const qevtest::image img = qevtest::random_image(rng, 70, 30);
    qev::header hdr;
    hdr.width = img.width;
    hdr.height = img.height;
    const fs::path target = folder.write("target.qev", text("old"));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    fs::create_symlink("target.qev", folder.path() / "link.qev");
    const std::string long_name(255, 'q');
    for (const fs::path& path : {folder.path() / "link.qev", folder.path() / long_name}) {
        qev::encode_to_path(path.c_str(), hdr, img.pixels);
        EXPECT_TRUE(qevtest::read_file(path) == qev::encode(hdr, img.pixels));
    }
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(folder.listing(), (std::vector<std::string>{"link.qev", long_name, "target.qev"}));
    EXPECT_EQ(io_error_number([&] {
                  qev::encode_to_path((folder.path().string() + "/s.qev/").c_str(), hdr,
                                      img.pixels);
              }),
              EISDIR);
}

} // namespace
