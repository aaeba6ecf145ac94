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

#include "common/log.h"
#include "fs/file_ops.h"

// One copy as the record names it: by its platform file, with the copy's facts. A link's
// copy has its text and its owner; its size, mode and SHA-256 stay 0 and empty.
struct record_line {
    std::string file;  // the platform file, "/jci/sm/sm.conf"
    std::uintmax_t size = 0;
    unsigned mode = 0;  // permission bits
    unsigned uid = 0, gid = 0;
    std::string sha256;  // 64 lowercase hexadecimal digits
    bool link = false;   // the copy is a symbolic link
    std::string text;    // its text, for a link

    record_line() = default;
    // A file's copy.
    record_line(std::string file_, std::uintmax_t size_, unsigned mode_, unsigned uid_, unsigned gid_,
                  std::string sha256_)
        : file(std::move(file_)), size(size_), mode(mode_), uid(uid_), gid(gid_), sha256(std::move(sha256_)) {}
    // A link's copy.
    static record_line of_link(std::string file_, std::string text_, unsigned uid_, unsigned gid_) {
        record_line c;
        c.file = std::move(file_);
        c.uid = uid_;
        c.gid = gid_;
        c.link = true;
        c.text = std::move(text_);
        return c;
    }

    bool operator==(const record_line& o) const {
        return file == o.file && size == o.size && mode == o.mode && uid == o.uid && gid == o.gid && sha256 == o.sha256 &&
               link == o.link && text == o.text;
    }
    bool operator!=(const record_line& o) const { return !(*this == o); }
};

struct copy_record {
    std::vector<record_line> copies;

    // The line naming platform file `file`; null when there is none.
    const record_line* find(const std::string& file) const;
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
record_line copy_entry(const std::string& file, std::string_view bytes, const struct stat& status);

// What of `found` differs from the record's line `recorded`: "size", "mode", "owner",
// "SHA-256", joined by ", "; for two links "link text", "owner"; "type" (and "owner") for a
// link and a file; empty when none does.
std::string what_differs(const record_line& recorded, const record_line& found);

// Whether `found` has the bytes `recorded` names (a link: its text), whatever its mode and
// owner: the record vouches for those bytes, so a copy whose mode or owner alone changed (a
// "chmod -R" of the tree) is put back to the recorded ones rather than refused.
bool same_bytes(const record_line& recorded, const record_line& found);

// How a copy `found` at `copy` stands against the record `record` (at `record_path`): vouched
// for when its line names it as it is, or its bytes as they are (`line` then says the mode and
// owner to give it back where `differs` names them); otherwise `reason` says why both it and
// its platform file stay as they are, and names the way out.
struct copy_judgement {
    bool vouched = false;
    bool unrecorded = false;              // the record names no copy of the file
    const record_line* line = nullptr;  // its line, when there is one
    std::string differs;                  // what of it differs from its line (what_differs)
    std::string standing;                 // 'is not in the record "..."', 'differs from its line ...'
    std::string reason;                   // not vouched: 'its copy "..." differs from ...'
};
copy_judgement judge_copy(const copy_record& record, const std::string& record_path, const std::string& copy,
                          const record_line& found);

// What a person may do about a file whose copy the record does not vouch for: run the
// uninstaller with --force-unconfigure, which takes dorvale's settings out of the file as it
// stands and leaves the copy where it is. Empty for the user script, whose work is its absence.
std::string way_out_for(const std::string& file);

// Gives the copy at `copy` (a regular file, or a link: never followed) the mode and owner of
// its line `recorded`, and makes that last.
[[nodiscard]] file_ops::fs_result put_back_status(const std::string& copy, const record_line& recorded);

// The INFO line either program logs once put_back_status is done: '"<copy>" put back to mode
// 0644 and owner 0:0, as the record "<record>" names them (its mode had changed)'.
message status_put_back(const std::string& copy, const record_line& recorded, const std::string& record,
                        const std::string& what);

// The record path of the tree under `backup_root`: the root joined with copies_record_name.
std::string record_path(const std::filesystem::path& backup_root);

// Reads the record at `path` into `record`; false (`record` empty) when there is none. Throws
// run_stopped, naming the record, when its name holds anything but a regular file (a link is
// never followed), when it cannot be read, is malformed, or names a file that is not one of
// the head unit's.
bool read_record(const std::string& path, copy_record& record);

// The line of the copy of `file` at `copy`, from the copy on the medium, read a piece at a time;
// a symbolic link there is read as a link, never followed.
[[nodiscard]] file_ops::fs_result entry_of_copy(const std::string& file, const std::string& copy, record_line& entry);

// `record` with `entry`'s line in place of any line for its file, in the order of the head
// unit's table.
copy_record with_copy(const copy_record& record, const record_line& entry);

// Writes `record` at `path` as every file is written (temporary file, fsync, rename, directory
// sync), readable and writable by the running user alone; a link at its name is replaced,
// never followed.
[[nodiscard]] file_ops::fs_result write_record(const std::string& path, const copy_record& record);

// The words of a record that was not written: 'Couldn't write the record of the copies "<path>": <why>'.
std::string couldnt_write_record(const std::string& path, const file_ops::fs_error& why);
