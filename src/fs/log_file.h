// The calls behind the log file, which lives in the working directory by its name alone: looked
// at and opened there without following a link, so that root never appends to, creates or
// blocks on what another user put at that name. The log's rules (whose file it may be) are
// common/log.cpp's.
#pragma once

#include <sys/stat.h>

namespace file_ops {

// The entry `name` in the working directory, not followed (fstatat, AT_SYMLINK_NOFOLLOW): 0, or
// -1 with errno.
int status_here(const char* name, struct stat& st);

// Whether the medium of the working directory (`fd` < 0) or of the open file `fd` keeps owners:
// FAT and exFAT show the mount's owner on every file, and no file there has a second link. One
// that cannot be asked counts as keeping them.
bool keeps_owners(int fd = -1);

// Opens `name` in the working directory for appending, created 0644 when missing,
// O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC|O_NOCTTY: a link is refused (ELOOP) and a FIFO without a
// reader fails at once (ENXIO). The descriptor, or -1 with errno.
int open_append_here(const char* name);

// Whether `name` (or, with `name` null, the working directory, to create a file in it) could be
// written, as open would answer (EROFS for a read-only mount): 0, or -1 with errno.
int writable_here(const char* name);

// Puts /dev/null on each of descriptors 0 to 2 that is closed: a file opened later would take
// one of them, and every line written to the screen would then go into it too.
void fill_standard_descriptors();

// `fd` moved to a descriptor above 2 (the old one closed): the new one, or -1 with errno.
int above_standard(int fd);

}  // namespace file_ops
