// What a run asks of the medium under a directory: for a dry run, without writing to it, whether
// it may be written and how much room it has (each gives 0 or the errno of the call that
// failed); for a write, whether its file system needs a renamed file's own fsync.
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

// Whether the directory's sync after a rename makes the renamed file whole under its new name
// on the file system holding the open descriptor `fd` (fstatfs): true for ext2/3/4, f2fs,
// UBIFS, JFFS2 and tmpfs, which keep a file's size and blocks with its inode, already synced
// before the rename. FAT and exFAT keep them in the directory entry, which a directory's sync
// does not write, so the renamed file needs its own fsync there, or a power cut can leave the
// name pointing at freed clusters; so does any file system not named here (a FUSE exFAT, an
// overlay), and one that fstatfs cannot name.
bool rename_lasts_with_directory(int fd);

}  // namespace file_ops
