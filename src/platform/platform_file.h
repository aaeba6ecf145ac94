// The head unit's files, as one table of two kinds of row: what dorvale knows of each, in both
// directions. An edited file (bds.cpp, sm.cpp, opera.cpp) says how the installer edits its text,
// how that work is recognised and taken out again, and what "looks installed" means; a removed
// file (user_script.cpp) is one whose absence is our work: its copy is the entry itself and it
// comes back from that copy. Both programs, both dry runs and the backup tree's layout walk
// head_unit_files, so that the uninstaller recognises exactly the bytes the installer writes. A
// fifth edited file is one more such source file and one more row; a second removed file, one
// more removed_file row.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace file_ops {
struct expected_target;  // fs/file_ops.h
}

// What becomes of one platform file when the uninstaller runs.
enum class verdict {
    not_configured,    // nothing of ours in it: left as it is
    restored,          // it is what the installer made of its copy: the copy's bytes go back
    unconfigured,      // changed since: `text` is the file with only our part taken out
    original_unknown,  // no copy, yet it holds what the installer puts there: left as it is
    // Its copy holds what the installer puts there too (an entry by our name was there before
    // the install, or the copy was made after the backup tree was lost): nothing tells ours
    // from the original's, so the file keeps it.
    restored_with_ours,  // it is what the installer made of its copy: the copy's bytes go back
    kept_with_ours,      // it is its copy, or changed since: left as it is
    taken_out,           // asked to, without a copy: `text` is the file as it stands less our work
    failed,              // it cannot be put back (`reason`); its copy stays
    missing,             // no file and no copy: nothing of ours anywhere, nothing to put back
    unreadable,          // no copy, and the file does not parse (`reason`): left as it is
};

struct undo {
    verdict what = verdict::not_configured;
    std::string text;    // the new bytes, for restored and unconfigured
    std::string reason;  // why, for failed
};

// What a platform file's text holds of dorvale's work, by the one signature both programs use:
// for the XML files an entry by our name where the installer puts one, for the browser's
// preferences either of ours at "1". A text that does not parse holds what cannot be told.
enum class ours { some, none, unknown };

// What the installer's edit makes of a platform file's text.
enum class edit_outcome {
    unloadable,     // the text does not parse (`problem` has the parser's error)
    no_container,   // no element to register in (`container`): the file stays as it is
    already_there,  // `entries` entries by our name are there already: the file stays
    changed,        // the file gets new bytes (`text`, or made as it is written)
    unsaveable,     // the new text would not load again, or not mean what the file meant plus
                    // our entry (`problem`): the file stays
};

struct install_edit {
    edit_outcome outcome = edit_outcome::unloadable;
    std::string text;               // the new bytes, where the rules make them at once
    std::string problem;
    int entries = 0;
    int container_line = 0;         // the line of the node that holds the container; 0: none logged
    ours held = ours::unknown;      // what the text holds of our work: ours_in of it, from the same read
    const char* container = "";     // the element our entry goes in, as "Couldn't find" names it
    bool says_configured = false;   // a run logs "<file> configured" once the new bytes are saved
};

// What the uninstaller asks of a file `now` against its copy, in the order it asks it, answered
// together so that each text is parsed once (a parse of a large file weighs several times its
// size, and takes most of a run's time). Only what the order reaches is asked: whether the copy
// looks installed; what `now` holds of ours where that is next; whether `now` is one of the
// copy's installed forms where the answer matters; and `now` without ours against the copy
// where nothing before decided.
struct against_copy {
    bool copy_installed = false;   // looks_installed(copy)
    ours in_now = ours::unknown;   // ours_in(now), where asked
    bool is_form = false;          // `now` is one of installed_forms(copy), where asked
    std::optional<undo> without;   // without_ours(now, copy), where asked
};

// A file whose text the installer edits.
struct edited_file {
    const char* path;
    // The installer's step that edits it, as its "Failed <step>" line names it.
    const char* step;
    // What `text` holds of our work. A copy in the backup tree whose platform file holds none
    // is stale (a firmware update replaced the file, say): the file as it is now is the
    // original of the next install, and the uninstaller leaves such a file as it is.
    ours (*ours_in)(const std::string& text);
    // What the installer's edit makes of `text`, the file as read, and what it holds of ours
    // (`held`: ours_in, from the edit's own parse).
    install_edit (*install)(const std::string& text);
    // The file's new bytes for a changed edit of `text`: for the dry run's diff.
    std::string (*installed_text)(std::string text, const install_edit& edit);
    // Writes a changed edit of `text` to `path` durably; false with `reason` when it failed.
    // `expected` is the file as `text` was read: nothing is written, and `expected->changed` is
    // set, when another process changed it since (file_ops::replace_file).
    bool (*save)(const std::string& path, std::string text, const install_edit& edit, std::string& reason,
                 file_ops::expected_target* expected);
    // Every text the installer leaves when it finds `original` there, once or run again and
    // again; none when it would leave the file as it is.
    std::vector<std::string> (*installed_forms)(const std::string& original);
    // Whether `text` holds what the installer puts there: how a file without a copy is judged.
    bool (*looks_installed)(const std::string& text);
    // The file `now` without our work, against its copy `copy` (what was there before us stays
    // ours to keep): unconfigured with the new text, not_configured when nothing of ours is in
    // it, failed when it cannot be read as its kind of file.
    undo (*without_ours)(const std::string& now, const std::string& copy);
    // The uninstaller's questions on `now` and its copy `copy` (ours_in, looks_installed,
    // installed_forms, without_ours), as it asks them (against_copy), each text parsed once.
    // Asked to take out (`take_out`), whether `now` is a form is not asked where the copy holds
    // our work too.
    against_copy (*judge_against)(const std::string& now, const std::string& copy, bool take_out);
    // The file `now` less our work as the installer puts it, with no copy to say what was there
    // before: taken_out with the new text, where everything else stays byte for byte.
    undo (*take_out)(const std::string& now);
    // The installer's dry-run line for a changed edit of `text` into `after`, where a run logs
    // no line of its own for the file: what of our work is there and what a run would do, so
    // that a dry run names every file. Left out where the run's lines say it.
    std::string (*dry_run_line)(const std::string& text, const std::string& after) = nullptr;
};

// judge_against asked of the row's own members one by one, as they come: for a row whose
// members share no parse.
inline against_copy judged_by_members(const edited_file& file, const std::string& now, const std::string& copy,
                                      bool take_out) {
    against_copy out;
    auto is_form = [&] {
        for (const std::string& form : file.installed_forms(copy))
            if (now == form) return true;
        return false;
    };
    out.copy_installed = file.looks_installed(copy);
    if (out.copy_installed) {
        out.in_now = file.ours_in(now);
        if (out.in_now == ours::some) {
            if (!take_out && now != copy) out.is_form = is_form();
            return out;
        }
    }
    if (now == copy) return out;
    if (!out.copy_installed) out.in_now = file.ours_in(now);
    if (out.in_now == ours::none) return out;
    if ((out.is_form = is_form())) return out;
    out.without = file.without_ours(now, copy);
    return out;
}

// A file whose absence is our work: the installer removes it, after a copy that keeps the entry
// itself (a symbolic link as the link, with its text, mode and owner), and the uninstaller gives
// it back from that copy alone. Whenever it is there it is the head unit's original, holding
// nothing of ours.
struct removed_file {
    const char* path;
    // The installer's step that removes it, as its "Failed <step>" line names it.
    const char* step;
    // What a copy of it did not keep of its mode and owner (`file` and `copy` as lstat gives
    // them), as a person reads it ("the mode 0640 (it has 0644)"); empty when it kept both. Some
    // media (exFAT among them) drop a mode without an error; the file stays until they hold.
    std::string (*not_kept)(const struct stat& file, const struct stat& copy);
};

// One row of the table: a file of either kind.
using head_unit_file = std::variant<const edited_file*, const removed_file*>;

// The row's path, whatever its kind.
inline const char* path_of(const head_unit_file& row) {
    return std::visit([](const auto* file) { return file->path; }, row);
}
// The row's installer step ("install_bds"...).
inline const char* step_of(const head_unit_file& row) {
    return std::visit([](const auto* file) { return file->step; }, row);
}
// The row as an edited file; null for a removed one.
inline const edited_file* edited(const head_unit_file& row) {
    const edited_file* const* file = std::get_if<const edited_file*>(&row);
    return file ? *file : nullptr;
}
// The row as a removed file; null for an edited one.
inline const removed_file* removed(const head_unit_file& row) {
    const removed_file* const* file = std::get_if<const removed_file*>(&row);
    return file ? *file : nullptr;
}

// The head unit's files, in the order the installer's steps take them.
extern const edited_file bds_file;       // bds.cpp: the Bluetooth service list
extern const edited_file sm_file;        // sm.cpp: the service manager's table
extern const edited_file opera_file;     // opera.cpp: the browser's preferences
extern const removed_file user_script;   // user_script.cpp: the browser's user script
inline const head_unit_file head_unit_files[] = {&bds_file, &sm_file, &opera_file, &user_script};
