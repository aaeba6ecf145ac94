// What a dry run asks of the medium under a directory, without writing to it: whether it may be
// written and how much room it has. Each gives 0 or the errno of the call that failed.
#pragma once

#include <cstdint>
#include <string>

namespace file_ops {

// Whether `dir` may be written by the running user, as the kernel answers (access W_OK): EROFS
// for a read-only mount even for root, whom the mode bits do not stop. 0, or the errno.
int writable(const std::string& dir);

// The medium of `dir`: its block size and its free blocks (for root, those kept back from users
// too). 0, or the errno.
struct room {
    std::uintmax_t block = 0;
    std::uintmax_t free_blocks = 0;
};
int room_of(const std::string& dir, room& out);

}  // namespace file_ops
