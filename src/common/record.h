// The record of the backup copies: one file directly in the backup root (layout.h's
// copies_record_name) naming every copy the tree holds, so that the uninstaller puts back only
// a copy that is still the one the installer kept. Plain text, one line per copy:
//
//   # dorvale: the backup copies in this tree (format 1)
//   "/jci/sm/sm.conf" size=2048 mode=0644 owner=0:0 sha256=<64 lowercase hexadecimal digits>
//
// The path is quoted, with a backslash before '"' and '\' and any other byte below 0x20 or
// 0x7f written as \xHH (lowercase), so that a line holds one copy whatever its name; the mode
// is the copy's permission bits in four octal digits, the owner its uid:gid. Every line ends
// with a newline. The parser takes only what the writer writes (each line must be written back
// as it stands), so that anything else, a torn or edited record, is refused rather than guessed.
//
// Format 2 adds one kind of line, for a copy that is a symbolic link (the user script's, when
// the script was a link): its text quoted as a path is, and its owner (a link has no bytes of
// its own, and no mode of its own on Linux):
//
//   # dorvale: the backup copies in this tree (format 2)
//   "/jci/opera/opera_dir/userjs/fps.js" link="../fps-real.js" owner=0:0
//
// A record is written in format 1 whenever it names no link, byte for byte as the first builds
// with a record wrote it, and in format 2 only when it does; both are read. A release that knows format 1
// alone refuses a format 2 record at its first line, before it changes anything, rather than
// take a link's line for a file's. A format 1 record with a link line, or a format 2 one
// without, is not what the writer writes, and is refused.
//
// The installer rewrites it after each row's copy is kept and before that row's platform file
// changes; the uninstaller compares each copy with its line before putting it back, and
// removes the record with the tree.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/file_ops.h"

// One copy as the record names it: by its platform file, with the copy's facts. A link's
// copy has its text and its owner; its size, mode and SHA-256 stay 0 and empty.
struct recorded_copy {
    std::string file;  // the platform file, "/jci/sm/sm.conf"
    std::uintmax_t size = 0;
    unsigned mode = 0;  // permission bits
    unsigned uid = 0, gid = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    bool link = false;   // the copy is a symbolic link
    std::string text;    // its text, for a link

    recorded_copy() = default;
    // A file's copy.
    recorded_copy(std::string file_, std::uintmax_t size_, unsigned mode_, unsigned uid_, unsigned gid_,
                  std::string sha256_)
        : file(std::move(file_)), size(size_), mode(mode_), uid(uid_), gid(gid_), sha256(std::move(sha256_)) {}
    // A link's copy.
    static recorded_copy of_link(std::string file_, std::string text_, unsigned uid_, unsigned gid_) {
        recorded_copy c;
        c.file = std::move(file_);
        c.uid = uid_;
        c.gid = gid_;
        c.link = true;
        c.text = std::move(text_);
        return c;
    }

    bool operator==(const recorded_copy& o) const {
        return file == o.file && size == o.size && mode == o.mode && uid == o.uid && gid == o.gid && sha256 == o.sha256 &&
               link == o.link && text == o.text;
    }
    bool operator!=(const recorded_copy& o) const { return !(*this == o); }
};

struct copy_record {
    std::vector<recorded_copy> copies;

    // The line naming platform file `file`; null when there is none.
    const recorded_copy* find(const std::string& file) const;
    bool operator==(const copy_record& o) const { return copies == o.copies; }
    bool operator!=(const copy_record& o) const { return !(*this == o); }
};

// The record's text: its first line (format 2 when it names a link, else 1), then one line per
// copy in the order given.
std::string record_text(const copy_record& record);

// Reads a record's text into `record`. None when it is well formed; otherwise why not, as
// "line <n>: <what>", and `record` is empty.
std::optional<std::string> parse_record(std::string_view text, copy_record& record);

// The line a copy of platform file `file` would have, from the copy's bytes and status: for a
// link (`status` its lstat), `bytes` is its text.
recorded_copy copy_entry(const std::string& file, std::string_view bytes, const struct stat& status);

// What of `found` differs from the record's line `recorded`: "size", "mode", "owner",
// "SHA-256", joined by ", "; for two links "link text", "owner"; "type" (and "owner") for a
// link and a file; empty when none does.
std::string what_differs(const recorded_copy& recorded, const recorded_copy& found);

// The record path of the tree under `backup_root`: the root joined with copies_record_name.
std::string record_path(const std::filesystem::path& backup_root);

// Reads the record at `path` into `record`; false (`record` empty) when there is none. Throws
// run_stopped, naming the record, when its name holds anything but a regular file (a link is
// never followed), when it cannot be read, is malformed, or names a file that is not one of
// the head unit's.
bool read_record(const std::string& path, copy_record& record);

// The line of the copy of `file` at `copy`, from the copy on the medium, read a piece at a time;
// a symbolic link there is read as a link, never followed.
[[nodiscard]] file_ops::fs_result entry_of_copy(const std::string& file, const std::string& copy, recorded_copy& entry);

// `record` with `entry`'s line in place of any line for its file, in the order of the head
// unit's table.
copy_record with_copy(const copy_record& record, const recorded_copy& entry);

// Writes `record` at `path` as every file is written (temporary file, fsync, rename, directory
// sync), readable and writable by the running user alone; a link at its name is replaced,
// never followed.
[[nodiscard]] file_ops::fs_result write_record(const std::string& path, const copy_record& record);
