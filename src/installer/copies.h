// The installer's backup copies, decided once for the real run and the dry run. A platform file
// is read once: the same bytes serve the check of what it holds, its copy and its edit.
//
// A copy already in the backup tree holds the original and is kept, so that a second run never
// overwrites it with the installer's own output; unless it is stale: its platform file holds
// nothing of ours (a firmware update replaced the file, or someone took our entry out), so the
// file as it is now is the original of this install, and replaces the copy. A file that cannot
// be parsed keeps its copy: nothing in it can be recognised. The user script is the original
// whenever it is there (our work is its absence): it replaces a copy that differs from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/preview.h"
#include "fs/file_ops.h"
#include "platform/platform_file.h"

struct copy_plan {
    file_ops::copy_source source;     // the platform file, read once
    std::string copy;                 // the copy's path
    bool write = false;               // a copy is written: none was there, or it is stale
    std::optional<message> replaced;  // the INFO line that says why a copy is replaced
};

// Reads `file` (the rules of a platform file; null for the user script at `path`) and looks at
// its copy under `backup_root`. Fails, as the copy would, when the file is missing or cannot be
// read, or the copy's name is taken.
[[nodiscard]] file_ops::fs_result plan_copy(const platform_file* file, const char* path,
                                            const std::filesystem::path& backup_root, copy_plan& plan);

// Writes the copy when the plan says so (after its INFO line), then makes it and the directories
// above it up to the backup root last: a copy (or a directory) that an interrupted earlier run
// left unsynced would otherwise be lost with the power while the platform file's new version
// stays. Throws run_stopped when it cannot, naming the backup root where its medium cannot hold
// a file's owner or mode.
void keep_copy(const copy_plan& plan, const std::filesystem::path& backup_root);
