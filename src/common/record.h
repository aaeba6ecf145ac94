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
#include <vector>

#include "fs/file_ops.h"

// One copy as the record names it: by its platform file, with the copy's facts.
struct recorded_copy {
    std::string file;  // the platform file, "/jci/sm/sm.conf"
    std::uintmax_t size = 0;
    unsigned mode = 0;  // permission bits
    unsigned uid = 0, gid = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits

    bool operator==(const recorded_copy& o) const {
        return file == o.file && size == o.size && mode == o.mode && uid == o.uid && gid == o.gid && sha256 == o.sha256;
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

// The record's text: its first line, then one line per copy in the order given.
std::string record_text(const copy_record& record);

// Reads a record's text into `record`. None when it is well formed; otherwise why not, as
// "line <n>: <what>", and `record` is empty.
std::optional<std::string> parse_record(std::string_view text, copy_record& record);

// The line a copy of platform file `file` would have, from the copy's bytes and status.
recorded_copy copy_entry(const std::string& file, std::string_view bytes, const struct stat& status);

// What of `found` differs from the record's line `recorded`: "size", "mode", "owner",
// "SHA-256", joined by ", "; empty when none does.
std::string what_differs(const recorded_copy& recorded, const recorded_copy& found);

// The record path of the tree under `backup_root`: the root joined with copies_record_name.
std::string record_path(const std::filesystem::path& backup_root);

// Reads the record at `path` into `record`; false (`record` empty) when there is none. Throws
// run_stopped, naming the record, when its name holds anything but a regular file (a link is
// never followed), when it cannot be read, is malformed, or names a file that is not one of
// the head unit's.
bool read_record(const std::string& path, copy_record& record);

// The line of the copy of `file` at `copy`, from the copy on the medium, read a piece at a time.
[[nodiscard]] file_ops::fs_result entry_of_copy(const std::string& file, const std::string& copy, recorded_copy& entry);

// `record` with `entry`'s line in place of any line for its file, in the order of the head
// unit's table.
copy_record with_copy(const copy_record& record, const recorded_copy& entry);

// Writes `record` at `path` as every file is written (temporary file, fsync, rename, directory
// sync), readable and writable by the running user alone; a link at its name is replaced,
// never followed.
[[nodiscard]] file_ops::fs_result write_record(const std::string& path, const copy_record& record);
