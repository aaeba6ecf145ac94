#include "fs/run_lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "common/run.h"
#include "fs_outcome.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

enum class kind { exclusive, shared };

bool take(kind k, const std::string& dir, run_lock& lock, std::chrono::milliseconds wait, std::string& reason,
          int* error = nullptr) {
    return done(k == kind::exclusive ? lock_head_unit(dir, lock, wait) : lock_head_unit_shared(dir, lock, wait), reason,
                error);
}

}  // namespace

// Locks taken through two opens conflict as two processes' would: flock belongs to the open.
TEST(run_lock, only_shared_locks_are_held_together) {
    struct pair_case {
        const char* name;
        kind first, second;
        bool together;
    };
    const pair_case cases[] = {
        {"exclusive, then exclusive", kind::exclusive, kind::exclusive, false},
        {"exclusive, then shared", kind::exclusive, kind::shared, false},
        {"shared, then exclusive", kind::shared, kind::exclusive, false},
        {"shared, then shared", kind::shared, kind::shared, true},
    };
    for (const pair_case& row : cases) {
        SCOPED_TRACE(row.name);
        temp_dir dir;
        std::string reason;
        int error = 0;
        run_lock first, second;
        ASSERT_TRUE(take(row.first, dir.path, first, 0ms, reason)) << reason;
        EXPECT_TRUE(first.held());
        EXPECT_EQ(take(row.second, dir.path, second, 100ms, reason, &error), row.together);
        EXPECT_EQ(second.held(), row.together);
        if (!row.together) {
            EXPECT_EQ(error, EWOULDBLOCK);
            EXPECT_EQ(reason, "flock " + dir.path.string() + ": " + std::strerror(EWOULDBLOCK));
            EXPECT_EQ(lock_failure(dir.path, 100ms, file_ops::fs_error{"flock", dir.path, error}),
                      "Couldn't lock " + quoted_path(dir.path) + ": another run still held it after 100 ms");
            first.release();
            EXPECT_TRUE(take(row.second, dir.path, second, 0ms, reason)) << "free once the first is released";
        }
        EXPECT_TRUE(dir.names().empty()) << "no lock file appears";
    }
}

TEST(run_lock, is_held_by_its_value_until_that_is_destroyed) {
    temp_dir dir;
    std::string reason;
    run_lock other;
    {
        run_lock moved;
        {
            run_lock lock;
            ASSERT_TRUE(done(lock_head_unit(dir.path, lock, 0ms), reason)) << reason;
            moved = std::move(lock);
            EXPECT_FALSE(lock.held());
        }
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(done(lock_head_unit(dir.path, other, 0ms), reason)) << "the moved lock is still held";
    }
    EXPECT_TRUE(done(lock_head_unit(dir.path, other, 0ms), reason)) << reason;
}

TEST(run_lock, a_directory_that_cannot_be_opened_fails_at_once) {
    temp_dir dir;
    write_text(dir.path / "file", "x");
    struct open_case {
        const char* name;
        std::string dir;
        int error;
    };
    const open_case cases[] = {
        {"missing", dir.path / "missing", ENOENT},
        {"a file", dir.path / "file", ENOTDIR},
    };
    for (const open_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::string reason;
        int error = 0;
        run_lock lock;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(done(lock_head_unit(row.dir, lock, 10s), reason, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no waiting for a lock that cannot exist";
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(reason, "open " + row.dir + ": " + std::strerror(row.error));
        EXPECT_FALSE(lock.held());
    }
}

// A run that waits says so once, after its first second; one that gets the lock at once, never.
TEST(run_lock, a_run_that_waits_is_told_once) {
    temp_dir dir;
    std::string reason;
    run_lock held, waiting;
    int told = 0;
    const auto tell = [&] { ++told; };
    ASSERT_TRUE(done(lock_head_unit(dir.path, held, 0ms, tell), reason)) << reason;
    EXPECT_EQ(told, 0);
    EXPECT_FALSE(done(lock_head_unit(dir.path, waiting, quiet_wait + 500ms, tell), reason));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(waiting_note(30000ms), "Waiting for another run to finish (up to 30 s)");
}
