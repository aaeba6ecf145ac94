// A file operation's result as the tests check it: whether it was done, and, when not, the
// text and the errno of its error.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fs/file_ops.h"

// True when `result` says done; otherwise false, with `reason` set to the error's text and
// *error (when given) to its errno. *error is 0 after a success.
inline bool done(const file_ops::fs_result& result, std::string& reason, int* error = nullptr) {
    if (error) *error = result ? result->error : 0;
    if (!result) return true;
    reason = result->text();
    return false;
}

// Whether copy_file wrote the copy; an error is a failure of the test.
inline bool copied(const std::filesystem::path& from, const std::filesystem::path& to, file_ops::copy_option option) {
    bool written = false;
    const file_ops::copy_result error = file_ops::copy_file(from, to, option, &written);
    if (error) ADD_FAILURE() << error->text();
    return written;
}

// The text of copy_file's error; "no error" when it copied or kept the copy.
inline std::string copy_error_text(const std::filesystem::path& from, const std::filesystem::path& to,
                                   file_ops::copy_option option) {
    const file_ops::copy_result error = file_ops::copy_file(from, to, option);
    return error ? error->text() : "no error";
}

inline mode_t mode_of(const std::filesystem::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}
