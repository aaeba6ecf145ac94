// What a run may leave out on the medium it writes, by the file system that holds it.
#pragma once

namespace file_ops {

// Whether the directory's sync after a rename makes the renamed file whole under its new name
// on the file system holding the open descriptor `fd` (fstatfs): true for ext2/3/4, f2fs,
// UBIFS, JFFS2 and tmpfs, which keep a file's size and blocks with its inode, already synced
// before the rename. FAT and exFAT keep them in the directory entry, which a directory's sync
// does not write, so the renamed file needs its own fsync there, or a power cut can leave the
// name pointing at freed clusters; so does any file system not named here (a FUSE exFAT, an
// overlay), and one that fstatfs cannot name.
bool rename_lasts_with_directory(int fd);

}  // namespace file_ops
