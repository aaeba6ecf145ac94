// The installer's decisions, made once for the real run and the dry run. Each row of the head
// unit's table (platform_file.h) is decided in two phases, as a run takes it: first its backup
// directory (takes_backup_dir; mkdir makes it), then, from one read of its file, what its copy
// becomes and what its edit gives (plan_row). The dry run prints each decision; the real run
// carries each out before it decides the next, so that its reads, writes and syncs keep the
// order of the rows.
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

struct copy_plan {
    file_ops::copy_source source;     // the platform file, read once
    std::string copy;                 // the copy's path
    bool write = false;               // a copy is written: none was there, or it is stale
    std::optional<message> replaced;  // the INFO line that says why a copy is replaced
    // A kept copy whose bytes are as the record names them, its mode or owner not: given back
    // to the line's (a "chmod -R" of the tree), with its INFO line.
    std::optional<recorded_copy> mend;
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
    const platform_file* file = nullptr;
    copy_plan copy;
    install_edit edit;               // for a file we edit: what the edit gives
    std::vector<message> lines;      // what a run logs of the edit before any save
    std::optional<message> saved;    // what it logs once the edit is saved
};

// Phase one: whether the row's step makes its backup directory and goes on. A file we edit
// does; the script only when it is there. Throws run_stopped when that cannot be told.
bool takes_backup_dir(const platform_file& file);

// What mkdir logs of a backup directory that is there: '"<dir>" Created'.
message created_line(const std::filesystem::path& dir);

// The ERROR line for a directory the run did not make, with the failure behind it when there
// is one: 'Couldn't create "<dir>": <why>'.
message couldnt_create(const std::filesystem::path& dir, const file_ops::fs_result& error);

// The ERROR line for an edit that was not saved: "Couldn't save <path>: <why>".
message couldnt_save(const std::string& path, const std::string& why);

// What would stop a row before its file is read, looked at without reading any file or
// changing anything: its file missing or not a regular file, or its copy's name held by
// anything but a regular file. None when the row can go on. The dry run asks it where the real
// run would meet it; what both programs check of every row before any change, whatever its
// place in the run, is platform/trust.h's.
std::optional<message> row_check(const platform_file& file, const std::filesystem::path& backup_root);

// Phase two: reads the row's file once and decides what its copy becomes, what its edit gives
// and what a run logs of it. Fails, as the copy would, when the file is missing or cannot be
// read, or the copy's name is taken.
[[nodiscard]] file_ops::copy_result plan_row(const platform_file& file, const std::filesystem::path& backup_root,
                                             row_plan& plan);

// What a row's copy keeps: a platform file's, its bytes, wherever its links lead; the script's,
// the entry itself, a link kept as a link (our work is its absence: the link goes, its target
// stays).
file_ops::copy_kind copy_kind_of(const platform_file& file);

// The script's copy from an earlier run, while the script is gone: what of it the record
// vouches for. Its bytes (a link: its text) as its line names them, its mode or owner not: given
// back (`mend`, with its INFO line). Its bytes not as its line names them: never recorded anew
// (`unvouched`: the uninstaller then refuses it, naming it).
struct kept_script_copy {
    std::optional<recorded_copy> mend;
    std::optional<message> mended;
    bool unvouched = false;
};
kept_script_copy judge_kept_script_copy(const std::filesystem::path& backup_root);

// The WARNING for the script's copy that the record names and the tree no longer holds, while
// the script is gone too: its original is lost. None otherwise.
std::optional<message> script_copy_lost(const std::filesystem::path& backup_root);

// Carries out a row's copy: writes it when the plan says so (then its INFO line), then makes it
// and the directories above it up to the one below the backup root last: a copy (or a
// directory) that an interrupted earlier run left unsynced would otherwise be lost with the
// power while the platform file's new version stays. What this run made lasts already: a copy
// it wrote, with its entry, and each directory it made (`made`: the outermost one the row's
// mkdir made, empty when none), with its entry; so do the backup root's own entries
// (make_backup_root, or the mkdir that made each). Throws run_stopped when it cannot, naming the
// backup root where its medium cannot hold a file's owner or mode. `written`, when given, gets
// what a copy written was (file_ops::copy_written), for record_copy.
void keep_copy(const copy_plan& plan, const std::filesystem::path& backup_root, const std::string& made = {},
               file_ops::copy_written* written = nullptr);

// Names the copy of `file` in the tree's record (common/record.h) as the copy is on the medium
// now: rewritten, and so made to last, when that changes it. Called once a row's copy is kept
// and before its platform file changes, so that the record names every copy whose file may have
// changed. A record this run leaves as it is lasts already: one an earlier run left was made to
// last at this run's start (make_backup_root). A copy that is not there is not named; nor is a
// link at its name, unless `kind` is copy_kind::file_or_link: where this run has just kept it as
// the script's copy (no release made a link copy that the record does not name already, so a
// link found there otherwise is none of ours). Throws run_stopped when the record cannot be
// read, is malformed, or cannot be written. With `written` (keep_copy's), a copy that is still
// the file written is named by the hash taken as it was written, without reading it back.
void record_copy(const platform_file& file, const std::filesystem::path& backup_root,
                 file_ops::copy_kind kind = file_ops::copy_kind::regular_file,
                 const file_ops::copy_written* written = nullptr);

// A row whose copy record_copies names: its file, its copy's kind, and what keep_copy wrote.
struct kept_row {
    const platform_file* file;
    file_ops::copy_kind kind;
    const file_ops::copy_written* written;
};

// record_copy for several rows at once: one rewrite names them all, where the run keeps their
// copies before any of their files changes.
void record_copies(const std::vector<kept_row>& rows, const std::filesystem::path& backup_root);

// The record's line for the copy `plan` would keep, as record_copy would find it once kept.
// Throws run_stopped when a kept copy cannot be read.
recorded_copy planned_entry(const platform_file& file, const copy_plan& plan);
