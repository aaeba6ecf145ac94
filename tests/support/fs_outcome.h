// A file operation's result as the tests check it: whether it was done, and, when not, the
// text and the errno of its error.
#pragma once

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
