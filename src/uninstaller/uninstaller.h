// The uninstaller: puts the head unit back as the installer found it. Each platform file that
// is exactly what the installer made of its backup copy gets the copy's bytes back; one that
// changed since keeps every change but ours; then the backup tree is cleared.
//
// A run makes its plan once (plan_uninstall: each file examined, and the user script), then
// either prints it (dry_run) or carries it out (uninstall). main.cpp parses the arguments and
// calls uninstaller::run. Exit status:
//   0  every file ended uninstalled (a WARNING included), or there was nothing to undo;
//   1  a file could not be put back (an ERROR line names each; its copy stays), or a
//      file-system failure stopped the run (one "Stopped: ..." line);
//   2  a bad argument (usage on standard error; nothing touched, no log written).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/preview.h"
#include "common/record.h"
#include "common/stale_temps.h"
#include "fs/file_ops.h"
#include "platform/platform_file.h"

namespace uninstaller {

// The option that takes our work out of a file whose copy cannot say what was there before us.
inline const char* const take_out_option = "--force-unconfigure";

// What to do with platform file `file` whose bytes are `now`, given the bytes of its copy in
// the backup tree (null: there is no copy). `take_out`: where there is no copy, or the copy
// holds our work too, our work goes from the file as it stands (take_out_option).
undo plan_undo(const edited_file& file, const std::string& now, const std::string* copy, bool take_out = false);

// Where one platform file stands, and what the run does with it.
struct file_step {
    const edited_file* file = nullptr;
    std::filesystem::path copy;
    bool has_copy = false;
    std::string now;  // the file's bytes as found
    file_ops::file_identity read_as;  // the file as it was read: a restore renames only over that file
    undo plan;
    std::optional<message> gone;  // the WARNING for a copy the record names that is not there
    bool named_gone = false;       // the record names a copy that is not there
    // The copy's bytes are as the record names them, its mode or owner not: given back (the
    // INFO line) before the file is judged.
    std::optional<record_line> mend;
    std::optional<message> mended;
    // With take_out_option, a copy the record does not vouch for is as no copy: it stays
    // where it is, named by this line after the file's own.
    std::optional<message> copy_stays;
    // The copy is gone and the file is what the record names: an interrupted uninstall put it
    // back. Restored, with nothing written.
    bool back = false;
};

// The user script's copy, and whether the script is missing from the platform. A script that
// is there is the head unit's own (a firmware brought it back): our work, its absence, is
// undone already, so it stays as it is and its copy goes, whatever the record says of that
// copy, since nothing is put back from it. It is back already (an interrupted run put it there)
// where it is the recorded copy byte for byte. A copy's name held by anything but a regular
// file is never followed nor removed (unreadable), unless it is a link that the record names as
// the script's copy, with its text and owner: the copy of a script that was a link, which
// comes back as that link, and which a link of the same text at the script's name is already.
enum class script_state { no_copy, missing, already_back, there_again, unreadable };

struct script_step {
    const removed_file* file = &user_script;
    script_state state = script_state::no_copy;
    std::string copy;   // the copy's path
    bool link = false;  // the copy is a symbolic link (of a script that was one)
    std::string bytes;  // the copy's bytes, once read; a link's text
    std::string reason; // why it cannot be used, when unreadable (or not as the record says)
    std::optional<message> gone;  // as file_step's
    bool named_gone = false;       // as file_step's
    std::optional<record_line> mend;  // as file_step's
    std::optional<message> mended;
};

// The record of the copies (common/record.h) as a run found it. Only a copy that matches its
// line is put back: one the record does not name, or that differs from its line, stays where
// it is with its platform file as it is (an ERROR names both); a named copy that is gone leaves
// its file to be judged as one without a copy (a WARNING names it), unless the tree holds no
// copy and every file it names is its recorded original again (an older release's uninstaller,
// which knows no record, put them all back and left it). A tree without a record (release
// 1.0.0's, or an install stopped before its first record) is judged as before, with one WARNING.
struct record_found {
    bool there = false;
    std::string path;
    copy_record read;  // its lines, when it is there
};

// A run's plan, made once before anything is written.
struct uninstall_plan {
    std::vector<file_step> files;      // the edited files, in the installer's order
    std::vector<script_step> scripts;  // the removed files, in the same order
    record_found record;
    std::optional<message> no_record;  // the WARNING for copies without a record
    bool take_out = false;             // take_out_option given
};

// Reads a platform file and its copy and decides. A copy's name is never followed: only a
// regular file there is the original, and only as `record` names it, when there is one.
// Throws run_stopped when a type cannot be queried.
file_step examine(const edited_file& file, const std::filesystem::path& backup_root, const record_found& record,
                  bool take_out);

// The step of the row whose work is the file's absence (the user script).
script_step examine_script(const removed_file& script, const std::filesystem::path& backup_root,
                           const record_found& record);

// What the record becomes once the paths in `removed` are gone: none, to be removed, when the
// tree holds no copy then; otherwise its lines for the copies still there. A copy it does not
// name keeps it, naming none perhaps, so that such a copy is never trusted as a tree without a
// record's would be.
std::optional<copy_record> record_left(const record_found& record, const std::filesystem::path& backup_root,
                                       const std::set<std::string>& removed);

// The plan for the head unit as it is now.
uninstall_plan plan_uninstall(const std::filesystem::path& backup_root, bool take_out);

// Which backup directories hold nothing once the paths in `removed` are gone, deepest first.
// Anything else in them (a file not ours, a directory we did not make) keeps them. A backup
// root that is a link (to another medium, say) stays, and so does the directory it leads to.
std::vector<std::string> dirs_left_empty(const std::filesystem::path& backup_root, std::set<std::string> removed);

// What the backup tree holds that is not dorvale's once the paths in `removed` are gone (not a
// backup directory, a copy or the record): each keeps its directories, and the run names it.
std::vector<std::string> not_ours_in_tree(const std::filesystem::path& backup_root, const std::set<std::string>& removed);

// The INFO line for each: 'The backup tree stays: "<path>" in it is not dorvale's'.
message tree_kept_for(const std::string& path);

// Changes nothing: says what a real run would log (and of the script without a copy, which a
// run leaves as it is without a line, whether it is there), the changes as diffs, and what it
// removes, the temporary files in `stale` first (the plan was made with them there).
int dry_run(const uninstall_plan& plan, const std::filesystem::path& backup_root,
            const std::vector<temp_place>& stale);

// Carries the plan out, logging each file's outcome. Returns the exit status.
int uninstall(const uninstall_plan& plan, const std::filesystem::path& backup_root);

// A whole run, after the log is open (or, for a dry run, without one). Returns the exit status.
int run(bool dry, bool take_out);

}  // namespace uninstaller
