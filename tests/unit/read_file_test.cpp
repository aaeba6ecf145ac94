// file_ops' reads: every byte whatever the size says, a small stack, a regular file alone and
// within its limit, and failures that say which call failed.
#include "fs/file_ops.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "fs_outcome.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

TEST(read_file, reads_every_byte_whatever_the_size_says) {
    temp_dir dir;
    std::string big;
    for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\n";
    const std::pair<std::string, std::string> files[] = {
        {"empty", ""},
        {"small", std::string("a\0b\r\n", 5)},
        {"larger than a read chunk", big},
    };
    for (const auto& [name, bytes] : files) {
        write_text(dir.path / name, bytes);
        std::string got = "stale", reason;
        ASSERT_TRUE(done(file_ops::read_file(dir.path / name, got), reason)) << name << ": " << reason;
        EXPECT_EQ(got, bytes) << name;
    }
    // A /proc file says it has no bytes and has some.
    std::string got, reason;
    ASSERT_TRUE(done(file_ops::read_file("/proc/self/status", got), reason)) << reason;
    EXPECT_NE(got.find("VmRSS:"), std::string::npos);

    // A FIFO has no size and ends when its writer closes it, after more than one read's worth.
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (bool in_pieces : {false, true}) {
        std::thread writer([&] { write_text(fifo, big); });
        std::string bytes;
        if (in_pieces) {
            ASSERT_TRUE(done(file_ops::read_pieces(fifo, [&](char* p, std::size_t n) { bytes.append(p, n); return true; }),
                             reason))
                << reason;
        } else {
            ASSERT_TRUE(done(file_ops::read_file(fifo, bytes), reason)) << reason;
        }
        writer.join();
        EXPECT_EQ(bytes, big) << (in_pieces ? "in pieces" : "whole");
    }
}

TEST(read_file, failures_say_what_failed_and_leave_no_bytes) {
    temp_dir dir;
    const std::tuple<fs::path, std::string, int> cases[] = {
        {dir.path / "missing", "open " + (dir.path / "missing").string() + ": No such file or directory", ENOENT},
        {dir.path, "read " + dir.path.string() + ": Is a directory", EISDIR},
    };
    for (const auto& [path, why, err] : cases) {
        std::string got = "stale", reason;
        int error = 0;
        EXPECT_FALSE(done(file_ops::read_file(path, got), reason, &error)) << path;
        EXPECT_EQ(reason, why);
        EXPECT_EQ(error, err) << path;
        EXPECT_EQ(got, "") << path;
    }
}

namespace {

// Runs `work` on a thread whose stack is `size` bytes with 1 MiB of unmapped memory below it,
// so that a frame larger than the stack faults rather than lands in some other mapping.
void run_on_small_stack(std::size_t size, const std::function<void()>& work) {
    const std::size_t guard = 1u << 20;
    void* area = ::mmap(nullptr, guard + size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    char* stack = static_cast<char*>(area) + guard;
    ASSERT_EQ(::mprotect(stack, size, PROT_READ | PROT_WRITE), 0);
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstack(&attr, stack, size), 0);
    pthread_t thread;
    auto call = [](void* w) -> void* {
        (*static_cast<const std::function<void()>*>(w))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&work)), 0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
    ::munmap(area, guard + size);
}

// The file type bits of a status, for messages.
const char* type_name(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "regular file";
        case S_IFDIR: return "directory";
        case S_IFIFO: return "FIFO";
        case S_IFSOCK: return "socket";
        case S_IFCHR: return "character device";
        default: return "other";
    }
}

}  // namespace

// The programs run under `ulimit -s 64`: no read may put its 64 KiB buffer on the stack.
TEST(read_file, reads_with_a_small_stack) {
    temp_dir dir;
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\n";
    write_text(dir.path / "file", big);
    std::string whole, regular, pieces, from_proc, reason;
    int errors = 0;
    run_on_small_stack(48u << 10, [&] {
        // /proc says 0 bytes: read on to the end, through the buffer.
        errors += file_ops::read_file("/proc/self/maps", from_proc).has_value();
        errors += file_ops::read_file(dir.path / "file", whole).has_value();
        errors += file_ops::read_regular_file(dir.path / "file", regular).has_value();
        errors += file_ops::read_pieces(dir.path / "file", [&](char* p, std::size_t n) {
            pieces.append(p, n);
            return true;
        }, nullptr, file_ops::read_kind::regular_file).has_value();
    });
    EXPECT_EQ(errors, 0);
    EXPECT_NE(from_proc.find("[stack]"), std::string::npos) << from_proc;
    EXPECT_EQ(whole, big);
    EXPECT_EQ(regular, big);
    EXPECT_EQ(pieces, big);
}

TEST(read_regular_file, reads_a_regular_file_whole) {
    temp_dir dir;
    std::string big;
    for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + "\n";
    const std::pair<std::string, std::string> files[] = {
        {"empty", ""},
        {"small", std::string("a\0b\r\n", 5)},
        {"larger than a read chunk", big},
    };
    for (const auto& [name, bytes] : files) {
        write_text(dir.path / name, bytes);
        std::string got = "stale", reason;
        struct stat st {};
        ASSERT_TRUE(done(file_ops::read_regular_file(dir.path / name, got, &st), reason)) << name << ": " << reason;
        EXPECT_EQ(got, bytes) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size())) << name;
    }
    // Through a link, and a /proc file, which says it has no bytes and has some.
    fs::create_symlink("small", dir.path / "link");
    std::string got, reason;
    ASSERT_TRUE(done(file_ops::read_regular_file(dir.path / "link", got), reason)) << reason;
    EXPECT_EQ(got, std::string("a\0b\r\n", 5));
    ASSERT_TRUE(done(file_ops::read_regular_file("/proc/self/status", got), reason)) << reason;
    EXPECT_NE(got.find("VmRSS:"), std::string::npos);
}

// A FIFO, a socket or a device at a platform file would block a run for ever or be read
// without end: each is refused before a byte is read, and none in the directory is opened.
TEST(read_regular_file, refuses_what_is_not_a_regular_file_without_blocking) {
    temp_dir dir;
    const fs::path fifo = dir.path / "fifo", socket_path = dir.path / "socket";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/zero", dir.path / "zero");
    fs::create_symlink("fifo", dir.path / "link to fifo");
    fs::create_directory(dir.path / "directory");

    // Every open of an entry of the directory, FIFOs included, is an event here.
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, dir.path.c_str(), IN_OPEN), 0);

    const struct {
        fs::path path;
        mode_t type;
    } cases[] = {
        {fifo, S_IFIFO},
        {dir.path / "link to fifo", S_IFIFO},
        {socket_path, S_IFSOCK},
        {dir.path / "zero", S_IFCHR},
        {"/dev/null", S_IFCHR},
        {dir.path / "directory", S_IFDIR},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path.string());
        for (bool in_pieces : {false, true}) {
            std::string got = "stale", reason;
            int error = 0;
            struct stat st {};
            std::size_t pieces = 0;
            const file_ops::fs_result result =
                in_pieces ? file_ops::read_pieces(row.path, [&](char*, std::size_t) { return ++pieces, true; }, &st,
                                                  file_ops::read_kind::regular_file)
                          : file_ops::read_regular_file(row.path, got, &st);
            EXPECT_FALSE(done(result, reason, &error));
            EXPECT_EQ(error, EINVAL) << reason;
            EXPECT_EQ(reason, "read " + row.path.string() + ": Invalid argument");
            EXPECT_EQ(st.st_mode & S_IFMT, row.type) << "the type found, for the message: " << type_name(st.st_mode);
            EXPECT_EQ(in_pieces ? std::to_string(pieces) : got, in_pieces ? "0" : "");
        }
    }
    std::vector<std::string> opened;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(opens, events, sizeof events)) > 0;)
        for (char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
            // No name: the directory itself, which a walk opens to hold it.
            if (reinterpret_cast<inotify_event*>(at)->len > 0) opened.push_back(reinterpret_cast<inotify_event*>(at)->name);
    EXPECT_EQ(opened, std::vector<std::string>{}) << "opened, though not regular files";
    ::close(opens);
    ::close(sock);
}

// A file over the limit is refused before it is read whole, with the size met for the message;
// one at the limit is read.
TEST(read_regular_file, refuses_a_file_over_the_limit_naming_its_size) {
    temp_dir dir;
    const fs::path file = dir.path / "sm.conf";
    const struct {
        const char* name;
        std::uintmax_t size, limit;
        bool read;
    } cases[] = {
        {"empty, limit 0", 0, 0, true},
        {"one byte, limit 0", 1, 0, false},
        {"at the limit", 100000, 100000, true},
        {"one byte over", 100001, 100000, false},
        {"far over", 5000000, 100000, false},
        {"one byte over the default limit", file_ops::largest_file + 1, file_ops::largest_file, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        write_text(file, "");
        fs::resize_file(file, row.size);  // sparse: takes no space
        std::string got = "stale", reason;
        int error = 0;
        struct stat st {};
        const file_ops::fs_result result = row.limit == file_ops::largest_file
                                               ? file_ops::read_regular_file(file, got, &st)
                                               : file_ops::read_regular_file(file, got, &st, row.limit);
        EXPECT_EQ(done(result, reason, &error), row.read) << reason;
        EXPECT_EQ(st.st_size, static_cast<off_t>(row.size));
        if (row.read) {
            EXPECT_EQ(got, std::string(row.size, '\0'));
        } else {
            EXPECT_EQ(error, EFBIG);
            EXPECT_EQ(reason, "read " + file.string() + ": File too large");
            EXPECT_EQ(got, "");
        }
    }
    EXPECT_EQ(file_ops::largest_file, std::uintmax_t{64} << 20) << "README and messages name 64 MiB";

    // A file whose size says less than it holds (here /proc's 0) is stopped as it passes the
    // limit. Not a /proc/self file: qemu-arm makes some of those up, with a size.
    struct stat st {};
    ASSERT_EQ(::stat("/proc/version", &st), 0);
    ASSERT_EQ(st.st_size, 0) << "the kernel says /proc/version has no bytes";
    std::string got = "stale", reason;
    int error = 0;
    EXPECT_FALSE(done(file_ops::read_regular_file("/proc/version", got, &st, 10), reason, &error));
    EXPECT_EQ(error, EFBIG) << reason;
    EXPECT_EQ(st.st_size, 11) << "the limit and one, the least it holds";
    EXPECT_EQ(got, "");
}

TEST(read_regular_file, failures_of_its_calls_say_which_and_leave_no_bytes) {
    temp_dir dir;
    fs::create_symlink("nowhere", dir.path / "dangling");
    write_text(dir.path / "file", "x");
    const std::tuple<fs::path, std::string, int> cases[] = {
        {dir.path / "missing", "stat " + (dir.path / "missing").string() + ": No such file or directory", ENOENT},
        {dir.path / "dangling", "stat " + (dir.path / "dangling").string() + ": No such file or directory", ENOENT},
        {dir.path / "file/below", "stat " + (dir.path / "file/below").string() + ": Not a directory", ENOTDIR},
    };
    for (const auto& [path, why, err] : cases) {
        std::string got = "stale", reason;
        int error = 0;
        EXPECT_FALSE(done(file_ops::read_regular_file(path, got), reason, &error)) << path;
        EXPECT_EQ(reason, why);
        EXPECT_EQ(error, err) << path;
        EXPECT_EQ(got, "") << path;
    }
}
