// The installer's decisions, made once for the real run and the dry run, and written by neither
// here: the steps (steps.cpp) carry them out, the dry run (dry_run.cpp) prints them. Each row of
// the head unit's table (platform_file.h) is decided in two phases, as a run takes it: first its
// backup directory (takes_backup_dir; mkdir makes it), then, from one read of its file, what its
// copy becomes and what its edit gives (plan_row). The real run carries each out before it
// decides the next, so that its reads, writes and syncs keep the order of the rows. A removed
// file that is absent already is decided by plan_absent.
//
// A copy already in the backup tree holds the original and is kept, so that a second run never
// overwrites it with the installer's own output; unless it is stale: its platform file holds
// nothing of ours (a firmware update replaced the file, or someone took our entry out), so the
// file as it is now is the original of this install, and replaces the copy. A file that cannot
// be parsed keeps its copy: nothing in it can be recognised. The user script is the original
// whenever it is there (our work is its absence): it replaces a copy that differs from it. Its
// copy is the entry itself: a script that is a link is copied as a link with its text.
//
// Where the tree has a record (common/record.h), a kept copy must be the one its line names:
// the installer never records a copy anew whose bytes differ from its line (the uninstaller
// would put it back); such a row stops with the uninstaller's words and the way out. A copy the
// record does not name is recorded as it is kept: an install stopped between a copy and its
// line (the file then holds nothing of ours and equals the copy), or a tree of a release that
// kept no record whose first install here was interrupted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/record.h"
#include "fs/file_ops.h"
#include "platform/platform_file.h"

namespace installer {

// What becomes of a row's copy in the backup tree.
struct backup_plan {
    file_ops::copy_source source;     // the platform file, read once
    std::string copy;                 // the copy's path
    bool write = false;               // a copy is written: none was there, or it is stale
    std::optional<message> replaced;  // the INFO line that says why a copy is replaced
    // A kept copy whose bytes are as the record names them, its mode or owner not: given back
    // to the line's (a "chmod -R" of the tree), with its INFO line.
    std::optional<record_line> mend;
    std::optional<message> mended;
    // The copy would be kept, but the record does not vouch for it (its bytes differ from its
    // line): the row stops here with this ERROR, its file left as it is, and is never recorded
    // anew, since the uninstaller would then put that copy back.
    std::optional<message> refused;
    // The record names a copy that is not there: a new one is made (INFO while the file holds
    // nothing of ours), or the original is lost (WARNING, the file holds our work already).
    std::optional<message> gone;
};

// What a run does with one row.
struct row_plan {
    head_unit_file row = &bds_file;
    backup_plan backup;
    install_edit edit;               // for a file we edit: what the edit gives
    std::vector<message> lines;      // what a run logs of the edit before any save
    std::optional<message> saved;    // what it logs once the edit is saved
};

// True unless the entry (or, for a symbolic link, its target) does not exist (file_ops::present).
// Throws run_stopped when the type cannot be queried.
bool present(const std::filesystem::path& path);

// Phase one: whether the row's step makes its backup directory and goes on. A file we edit
// does; a removed file only when it is there. Throws run_stopped when that cannot be told.
bool takes_backup_dir(const head_unit_file& row);

// What mkdir logs of a backup directory that is there: '"<dir>" Created'.
message created_line(const std::filesystem::path& dir);

// The ERROR line for a directory the run did not make, with the failure behind it when there
// is one: 'Couldn't create "<dir>": <why>'.
message couldnt_create(const std::filesystem::path& dir, const file_ops::fs_result& error);

// The ERROR line for an edit that was not saved: "Couldn't save <path>: <why>".
message couldnt_save(const std::string& path, const std::string& why);

// The words of a copy that could not be read for its line in the record:
// "Couldn't record the copy "<copy>": <why>".
std::string couldnt_record(const std::string& copy, const file_ops::fs_error& why);

// What would stop a row before its file is read, looked at without reading any file or
// changing anything: its file missing or not a regular file, or its copy's name held by
// anything but a regular file. None when the row can go on. The dry run asks it where the real
// run would meet it; what both programs check of every row before any change, whatever its
// place in the run, is platform/trust.h's.
std::optional<message> row_check(const head_unit_file& row, const std::filesystem::path& backup_root);

// Phase two: reads the row's file once and decides what its copy becomes, what its edit gives
// and what a run logs of it. Fails, as the copy would, when the file is missing or cannot be
// read, or the copy's name is taken.
[[nodiscard]] file_ops::copy_result plan_row(const head_unit_file& row, const std::filesystem::path& backup_root,
                                             row_plan& plan);

// What a row's copy keeps: an edited file's, its bytes, wherever its links lead; a removed
// file's, the entry itself, a link kept as a link (our work is its absence: the link goes, its
// target stays).
file_ops::copy_kind copy_kind_of(const head_unit_file& row);

// A removed file that is absent already, with its copy from an earlier run: what of that copy
// the record vouches for. Its bytes (a link: its text) as its line names them, its mode or
// owner not: given back (`mend`, with its INFO line `mended`). Its bytes not as its line names
// them: never recorded anew (`unvouched`: the uninstaller then refuses it, naming it). `lost`:
// the WARNING for a copy that the record names and the tree no longer holds (its original is
// lost).
struct absent_plan {
    std::optional<record_line> mend;
    std::optional<message> mended;
    bool unvouched = false;
    std::optional<message> lost;
};
absent_plan plan_absent(const removed_file& file, const std::filesystem::path& backup_root);

// The record's line for the copy `plan` would keep, as name_in_record (steps.cpp) would find it
// once kept. Throws run_stopped when a kept copy cannot be read.
record_line planned_entry(const head_unit_file& row, const backup_plan& plan);

}  // namespace installer
