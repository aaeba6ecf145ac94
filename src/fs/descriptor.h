// The calls on an open descriptor: the log file's, held above src/fs, and the writes of
// file_ops' replacements. Each gives 0 or the errno of the call that failed, so that no raw
// system call lives above src/fs.
#pragma once

#include <sys/stat.h>

#include <string_view>

namespace file_ops {

// The status of the open file `fd` (fstat): 0, or the errno.
int status_of_open(int fd, struct stat& st);

// Writes all of `bytes` to `fd`, again after EINTR and after a short write: 0, or the errno of
// the write that failed (EIO for one that wrote nothing without an error).
int write_all(int fd, std::string_view bytes);

// Closes `fd`, whose errors cannot change what the caller does next (it is giving it up).
void close_descriptor(int fd);

}  // namespace file_ops
