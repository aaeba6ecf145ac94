// The head unit's files, written durably, read whole, copied and removed, with one error value
// for every failure. Shared by both programs and the INI library.
//
// A platform file or a backup copy is never written in place: a torn write there can leave a
// head unit without Bluetooth or without its interface. Instead:
//   1. the new bytes go to a temporary file in the target's own directory, named
//      temp_name_for(target) (".<name>.dorvale-tmp"), created afresh with O_EXCL;
//   2. the temporary file gets the permission bits of the file it replaces (and its owner,
//      when running as root), is written in full and fsync'ed;
//   3. for a file the caller read and edited, the target is looked at once more (expected_target);
//   4. it is renamed over the target, then fsync'ed again under its new name (on FAT the
//      file's size and first cluster live in its directory entry) and the directory is
//      fsync'ed, so that the rename lasts.
// Every file replaced, copied, synced or removed is reached by the walk of walk.h, from directory
// handles, and the steps above are made within the held directory (openat, renameat, the
// descriptors' fsyncs); make_directory, read_file and final_target still go by path. A symbolic link
// at the target that the running user placed is followed: its final target is replaced, the
// link stays; another user's link is followed nowhere.
// On any failure before the rename the temporary file is removed and the old file is untouched;
// the caller gets an fs_error such as "write .opera.ini.dorvale-tmp: No space left on device".
// A sync that fails after the rename is reported too, and its text says that the new file is
// in place (it may not last a power loss).
// A crash (power loss) can leave only a stale temporary file beside the target, never a
// partial target; the next write of the same target removes it first.
//
// Every operation that can fail returns an fs_result: nothing when it was done, otherwise the
// fs_error that says what was tried, on which path, and the errno; every log text is made
// from it.
//
// Its parts, in this order, and their sources: errors and names, presence and directories made,
// syncs and removals (file_ops.cpp); a file replaced (file_ops_write.cpp); files read whole or in
// pieces and a link's text (file_ops_read.cpp); the backup copies (file_ops_write.cpp); the text
// of a line (file_ops.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Without them a 32-bit build's stat() fails on large files and on times after 2038.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8,
              "build with _FILE_OFFSET_BITS=64 and _TIME_BITS=64 (CMakeLists.txt sets them)");

namespace file_ops {

// A failed system call: "<operation> <path>: <reason>", where the reason is strerror(error)
// and the path is shown as shown_text shows it (the reason alone when there is no operation),
// followed by what the operation had done already when it says so (`reason`: "Input/output error
// (the new file is in place but may not last a power loss)"). Only a call that failed makes
// one, with that call's errno; a problem of a file's content is its caller's outcome.
struct fs_error {
    std::string operation;  // the call as the text names it: "write", "fsync directory", "rename .a to"
    std::string path;       // as the text names it (a temporary file by its name alone)
    int error = 0;          // the errno
    std::string reason;     // the words after the colon, when not strerror(error) alone
    bool in_place = false;  // a sync failed after the change: the new entry is there already

    fs_error() = default;
    fs_error(std::string what, std::string on, int err, std::string why = {})
        : operation(std::move(what)), path(std::move(on)), error(err), reason(std::move(why)) {}

    std::string text() const;
};

// Nothing when the operation was done; the error otherwise.
using fs_result = std::optional<fs_error>;

std::string parent_of(const std::string& path);
std::string name_of(const std::string& path);

// The name under which a new version of `path` is prepared. Fixed, so that a leftover from a
// crash is recognisable and is replaced by the next attempt rather than piling up.
std::string temp_name_for(const std::string& path);

// The file a write to `path` really lands in: symbolic links of the last component are
// followed (relative targets resolve against the link's directory). Gives up after 40 hops,
// like the kernel, and then returns the last path reached so the open fails with ELOOP.
std::string final_target(const std::string& path);

// Whether there is an entry at `path` (for a symbolic link, at its target): the type queried
// without following a final link, then again following it. A trailing "/" is ignored, so a
// regular file "backup" is present as "backup/". Fails ("lstat" or "stat") when the type
// cannot be queried; ENOENT and ENOTDIR mean absent. The system's calls rather than
// std::filesystem's: on the head unit's 32-bit ARM the library's own use 32-bit times and fail
// on any entry stamped after 2038.
[[nodiscard]] fs_result presence(const std::string& path, bool& there);

// Creates directory `path` (with `parents`, every missing directory on its way, outermost
// first) with the permission bits `mode`, whatever the umask, each synced into its parent
// before the next is made: unsynced, a power loss could keep a platform file's new version and
// lose the directory holding its copy. `created` says whether any was made; `outermost`, when
// given, gets the outermost directory made (empty when none): the entries of the directories
// above it are as this call found them, lasting or not. Fails with "mkdir <dir>" and its errno
// (EEXIST where something else than a directory holds the name), "chmod <dir>", or the sync's
// error (in_place: the directory is there).
[[nodiscard]] fs_result make_directory(const std::string& path, bool parents, mode_t mode, bool& created,
                                       std::string* outermost = nullptr);

// The helpers below make one change of a directory entry last a power loss. A new, renamed or
// removed entry reaches the medium only with an fsync of the directory that holds it: without
// one, a power loss may keep a platform file's new version and lose the backup directory, or
// bring a removed file back. A file system that cannot sync directories (EINVAL) counts as done.

// Makes every entry change made so far in directory `dir` last (opens it and fsyncs it):
// "open directory <dir>" or "fsync directory <dir>" on failure.
[[nodiscard]] fs_result sync_directory(const std::string& dir);

// Makes the bytes and the entry of the file `path` last: "open <path>" or "fsync <path>".
[[nodiscard]] fs_result sync_file(const std::string& path);

// Makes the entries of directory `dir` last, then those of each directory above it up to `top`
// (`dir` itself or a directory above it, synced last): each sync keeps the entry of the
// directory below it.
[[nodiscard]] fs_result sync_directories(const std::string& dir, const std::string& top);

// Makes the entry `path` names last in its parent directory (trailing slashes are ignored, so
// "/a/b/" syncs "/a"); call it after creating, renaming or removing that entry.
[[nodiscard]] fs_result sync_parent(std::string path);

// Makes the regular file `path` last as it is now, whoever wrote it: its bytes, its entry, and
// the entry of every directory between it and `top` (a directory above it; `top` itself is
// synced last). A run relies on files an interrupted earlier run may have left only in the
// page cache, such as a kept backup copy or a file that is already its original again.
[[nodiscard]] fs_result make_lasting(const std::string& path, const std::string& top);

// The same for the symbolic link `path`, never followed: a link is its entry alone, so the
// directories from its own up to `top`.
[[nodiscard]] fs_result make_link_lasting(const std::string& path, const std::string& top);

// The same for a platform file left as it is: the file a write to `path` would land in (its
// links followed), and its directory.
[[nodiscard]] fs_result make_target_lasting(const std::string& path);

// Removes the file (or link) `path` and syncs its parent so that the removal lasts: "remove
// <name>" on failure, with the unlink's errno; after a failed sync, the sync's error, whose
// text says that the file is removed but its removal may not last a power loss (in_place).
// Without `synced`, the caller makes the removal last, with a later sync of that directory.
[[nodiscard]] fs_result remove_file(const std::string& path, bool synced = true);

// Removes the empty directory `path` and syncs its parent, reported as remove_file is ("remove
// directory <name>"; a directory that is not empty stays, with ENOTEMPTY).
[[nodiscard]] fs_result remove_directory(const std::string& path);

// Removes the empty directories `dirs` in their order (deepest first, each empty once those
// before it are gone) and makes each removal last, as remove_directory does, with fewer syncs:
// a parent is synced once after the last of the removals in it that follow each other, so
// always before it is removed itself. On failure, reported as remove_directory would, `failed`
// names the directory whose removal, or its sync, failed.
[[nodiscard]] fs_result remove_directories(const std::vector<std::string>& dirs, std::string& failed);

// A file as a run read it, by the status it had then (links followed): another process that
// writes the file changes its size or its times, and one that puts another file at its name
// changes its device or inode.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {}, changed {};
};

file_identity identity_of(const struct stat& status);
bool same_identity(const file_identity& a, const file_identity& b);

// What a replace of a file that a run read and edited expects to find at its target: the file
// as it was read. Another process may change it between the read and the rename; its change
// would then be lost under the new bytes. The replace looks once more just before its rename
// (a stat); when the target is gone or is no longer `read_as`, it renames nothing: it sets
// `changed`, removes its temporary file and leaves the target as that process left it, and
// returns no error (no call failed). This narrows the window to the moment between that stat
// and the rename; it does not close it.
struct expected_target {
    file_identity read_as;
    bool changed = false;
};

// Why a file of `size` bytes must not be written: over largest_file, no run could read it back
// (the uninstaller could not undo the install that wrote it). EFBIG, its text naming both sizes:
// "its new text would be 89856000 bytes, over the 67108864 a run reads whole".
[[nodiscard]] fs_result over_read_limit(std::uintmax_t size);

// Replaces the contents of `path` (or of the file its symbolic link leads to) with `bytes`, as
// described above. Bytes over largest_file fail before anything is made (over_read_limit). A missing file is created with 0666 less the umask; an existing one keeps
// its mode and owner. Done once the new bytes are on the medium; on failure the old file is
// untouched (except after a failed sync after the rename, which the error tells). With
// `expected`, nothing is replaced when the target is no longer that file (see expected_target).
[[nodiscard]] fs_result replace_file(const std::string& path, std::string_view bytes,
                                     expected_target* expected = nullptr);

// The same, with `pieces` joined by `separator` as the new bytes, written without joining them
// in memory first (the pieces of a large file can be views into the text it was read from).
[[nodiscard]] fs_result replace_file(const std::string& path, const std::vector<std::string_view>& pieces,
                                     std::string_view separator, expected_target* expected = nullptr);

// The text of the symbolic link `path`, never followed, whatever its length: "readlink <path>"
// and its errno on failure (EINVAL: not a link).
[[nodiscard]] fs_result read_link(const std::string& path, std::string& text);

// Reads a whole file into `bytes`: a regular file in one read of its size, into storage of
// that size, then on to its end whatever its size said (a file that grew, or one of /proc,
// which says 0). Whatever opens is read, a FIFO until its writer closes it (read_regular_file
// never blocks). On failure ("open <path>" or "read <path>"), `bytes` is empty; a file larger
// than a string can hold (beyond a 32-bit address space) fails with EFBIG, never a short read.
[[nodiscard]] fs_result read_file(const std::string& path, std::string& bytes);

// The largest file read whole, and written: 64 MiB. A head unit's files are some kilobytes; a
// run at this limit peaks at about 10 times the file on ARM (15 on x86-64; scripts/peak-memory),
// some 700 MB, which a 32-bit program's 3 GiB of address space still holds. A larger file is
// refused before any of it is read, and no larger one is written (over_read_limit): an install
// must not leave a file that its uninstaller cannot read.
inline constexpr std::uintmax_t largest_file = std::uintmax_t{64} << 20;

// Reads the regular file `path` (links followed) whole into `bytes`, as read_file does, but
// never blocks and reads nothing that is not a regular file: its type is looked at before it
// is opened (a device is never opened on purpose), it is opened with O_NONBLOCK, and its type
// is looked at again once open. On failure `bytes` is empty and the error is one of:
//   "stat <path>", "open <path>", "fstat <path>": that call's errno (ENOENT: missing);
//   "read <path>" EINVAL: not a regular file (a FIFO, socket, device or directory), unread;
//   "read <path>" EFBIG: over `limit` bytes, met before any is read (or as it grew while read);
//   "read <path>" ENOMEM: no storage for its bytes; or a failed read's errno.
// `status`, when given, gets the file's status once stat succeeded, failure or not: on EINVAL
// its st_mode tells the type, on EFBIG its st_size is the size met (above `limit`), so that a
// message can name them.
[[nodiscard]] fs_result read_regular_file(const std::string& path, std::string& bytes, struct stat* status = nullptr,
                                          std::uintmax_t limit = largest_file);

// What a person reads of read_regular_file's failure on `path`, `status` the status it gave:
// '"<path>" is not a regular file', '"<path>" is 70000000 bytes, over the 67108864 a run reads
// whole', or the failure's own text.
std::string unread_text(const std::string& path, const fs_error& error, const struct stat& status);

// What read_pieces accepts.
enum class read_kind {
    any_file,      // whatever opens is read, a FIFO until its writer closes it (this blocks)
    regular_file,  // as read_regular_file: opened without blocking, a regular file or nothing
};

// Reads the file `path` to its end, handing each piece read (up to 64 KB, which `piece` may
// change in place) to `piece` as it comes, until it returns false: a caller that compares a
// large file with bytes it holds need not hold it twice. `status`, when given, gets the open
// file's status first. Fails as read_file does, and with EISDIR for a directory; a read
// interrupted by a signal (EINTR) is tried again. With read_kind::regular_file it opens and
// refuses as read_regular_file does (EINVAL for anything but a regular file), without a size
// limit: nothing is held.
[[nodiscard]] fs_result read_pieces(const std::string& path, const std::function<bool(char*, std::size_t)>& piece,
                                    struct stat* status = nullptr, read_kind kind = read_kind::any_file);

// A file read for its copy: its path, its bytes, and its status (links followed), whose mode
// and owner the copy takes. A symbolic link kept as a link (copy_kind::file_or_link) has its
// text as `bytes` and its own status (S_ISLNK), whose owner the copy takes.
struct copy_source {
    std::string path;
    std::string bytes;
    struct stat status {};
};

// Whether `source` is a symbolic link, copied as one.
inline bool is_link(const copy_source& source) { return S_ISLNK(source.status.st_mode); }

// What a copy keeps of its file. A platform file's copy is a regular file, whatever its links
// lead to: its links stay where they are and its bytes are what the run edits. The user
// script's is the entry itself: a symbolic link there is copied as a link with the same text,
// never followed (the installer removes the link, the uninstaller puts the link back), and a
// link at the copy's name is a copy too, never followed either.
enum class copy_kind { regular_file, file_or_link };

// Why a copy could not be made, as a person at the car can act on it: its file's side, or the
// copy's.
enum class copy_fault {
    source_missing,      // the file to copy is not there
    source_unreadable,   // it cannot be read (`cause`)
    source_not_regular,  // it is not a regular file
    source_too_large,    // it is over largest_file (`size`)
    name_taken,          // the copy's name holds something else than a regular file
    same_file,           // the copy's name is the file itself
    link_refused,        // the copy's medium cannot hold a symbolic link (`cause`: the symlink)
    copy_unreadable,     // the copy there cannot be read to compare it (`cause`)
    target_unwritable,   // the copy's directory cannot be written (`cause`)
    owner_refused,       // its medium cannot hold the file's owner (`cause`: the fchown)
    mode_refused,        // nor its mode (`cause`: the fchmod)
};

struct copy_error {
    copy_fault fault;
    std::string from, to;
    fs_error cause;  // the call that failed, where one did
    std::uintmax_t size = 0;  // the file's size, for source_too_large

    // 'Couldn't copy "<from>" to "<to>": <the side that failed>', such as '"<from>" is
    // missing' or '"<dir of to>" cannot be written: No space left on device'.
    std::string text() const;
    // The same words with another `side` after the colon.
    std::string text_with(const std::string& side) const;
};

// Nothing when the copy was read, examined or written; why not otherwise.
using copy_result = std::optional<copy_error>;

// Reads the regular file `from` for a copy to `to`, without blocking (read_regular_file).
// Fails, naming both paths and the side that failed, when `from` is missing, is not a regular
// file, is over largest_file, or cannot be read. With copy_kind::file_or_link, a symbolic link
// at `from` is read as a link (its text and its own status), never followed.
[[nodiscard]] copy_result read_copy_source(const std::string& from, const std::string& to, copy_source& source,
                                           copy_kind kind = copy_kind::regular_file);

// What holds the copy's name `to` now: nothing (`exists` false), or a regular file, whose status
// goes to *status when given. A symbolic link there is never followed, so a copy cannot land
// outside the backup tree nor a linked file pass for a kept original: anything but a regular
// file fails (name_taken), and so does the source itself (same_file); with
// copy_kind::file_or_link, a link there is a copy (of a link) too, its own status given. Links
// among the directories above `to` are followed.
[[nodiscard]] copy_result examine_copy(const copy_source& source, const std::string& to, bool& exists,
                                       struct stat* status = nullptr, copy_kind kind = copy_kind::regular_file);

// Whether the copy at `to`, whose status examine_copy gave as `copy`, holds exactly `source`'s
// bytes: its size, then its bytes read a piece at a time, so a large copy is not held beside
// its file. A link and a link are the same when their texts are; a link and a file never.
[[nodiscard]] copy_result copy_holds_source(const copy_source& source, const std::string& to, const struct stat& copy,
                                            bool& same);

// What write_copy wrote, so that a record of the copy need not read it back: the SHA-256 of its
// bytes, each slice hashed as it was written, and the identity the file at `to` had once the
// rename and its syncs were done. The file at that name is still the one written, byte for
// byte, while its identity is this one (a write to it changes its size or its times, another
// file there its inode). Empty `sha256` for a link, or when the name held another file already.
struct copy_written {
    std::string sha256;
    file_identity identity;
};

// Writes `source`'s bytes at `to` durably (temporary file, fsync, rename, directory fsync),
// with its mode and, when running as root, its owner. Fails with target_unwritable, or where
// the medium refuses them, owner_refused or mode_refused. A link is made as a link with the
// same text under the temporary name, given its owner (as root), renamed over `to` (which is
// never followed) and its directory synced; a medium without links fails with link_refused.
// `written`, when given, gets what was written (see copy_written).
[[nodiscard]] copy_result write_copy(const copy_source& source, const std::string& to,
                                     copy_written* written = nullptr);

enum class copy_option {
    skip_existing,      // an existing copy is never replaced: it holds the original
    replace_different,  // an existing copy is replaced when its bytes, mode or owner differ
};

// Whether two files have the same permission bits and owner.
bool same_mode_and_owner(const struct stat& a, const struct stat& b);

// Copies the regular file `from` to `to`: read_copy_source, examine_copy, and write_copy unless
// `option` keeps the copy there. `written`, when given, says whether a copy was written. With
// copy_kind::file_or_link, a link is copied as a link (see copy_kind).
[[nodiscard]] copy_result copy_file(const std::string& from, const std::string& to, copy_option option,
                                    bool* written = nullptr, copy_kind kind = copy_kind::regular_file);

}  // namespace file_ops

// The permission bits of `mode` as four octal digits ("0644"): how lines show a mode.
std::string mode_text(mode_t mode);

// Any text that another user or process could have chosen (a path, a link's text, a lock
// holder's name, a name read from a file) as a line may show it: a backslash before every '"'
// and '\', and as "\xHH" every byte below 0x20, 0x7f, each byte of a C1 control (U+0080 to
// U+009F) and every byte that is not part of well-formed UTF-8. Raw, a newline in a link's text
// would write a line of its own into whatever the log is, and a carriage return or an escape
// sequence would overwrite a line on a terminal. Text without such bytes comes out as it is.
std::string shown_text(const std::string& text);

// The path between double quotes, shown as shown_text shows it: how log lines show a path.
std::string quoted_path(const std::string& path);
