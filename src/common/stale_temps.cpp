#include "common/stale_temps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/record.h"
#include "common/stop.h"
#include "fs/file_ops.h"
#include "fs/walk.h"
#include "platform/layout.h"
#include "platform/platform_file.h"

namespace fs = std::filesystem;

namespace {

// "is a directory", "is a symbolic link": what a name holds that no run made.
std::string what_is_there(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISLNK(mode)) return "is a symbolic link";
    return "is not a regular file";
}

}  // namespace

std::vector<temp_place> temp_places(const fs::path& backup_root) {
    std::vector<temp_place> out;
    auto add = [&](const std::string& written) {
        const std::string temp = file_ops::temp_name_for(written);
        if (std::none_of(out.begin(), out.end(), [&](const temp_place& p) { return p.temp == temp; }))
            out.push_back({temp, written});
    };
    for (const head_unit_file& file : head_unit_files) {
        // A replace writes beside the link's final target; the user script comes back at its
        // own name; and a file may have become a link since the run that left one.
        add(path_of(file));
        add(file_ops::final_target(path_of(file)));
        add(backup_copy(backup_root, path_of(file)).string());
    }
    add(record_path(backup_root));
    return out;
}

std::vector<temp_place> stale_temps(const fs::path& backup_root) {
    std::vector<temp_place> out;
    // Where a run makes a link under a temporary name: a removed file's copy of one that is a
    // link, and that link put back.
    std::vector<std::string> link_temps;
    for (const head_unit_file& row : head_unit_files)
        if (const removed_file* file = removed(row)) {
            link_temps.push_back(file_ops::temp_name_for(file->path));
            link_temps.push_back(file_ops::temp_name_for(backup_copy(backup_root, file->path).string()));
        }
    for (const temp_place& place : temp_places(backup_root)) {
        struct stat st;
        if (file_ops::status_of(place.temp, st, false) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            throw run_stopped(file_ops::fs_error{"lstat", place.temp, errno});
        }
        // Such a link of the running user's is what a run left; anyone else's no run made.
        const bool own_link = S_ISLNK(st.st_mode) && st.st_uid == ::geteuid() &&
                              std::find(link_temps.begin(), link_temps.end(), place.temp) != link_temps.end();
        if (!S_ISREG(st.st_mode) && !own_link)
            throw run_stopped(quoted_path(place.temp) + " " + what_is_there(st.st_mode) +
                              ", not a temporary file that a run left: a run writes " + quoted_path(place.written) +
                              " through that name; remove it, then run again");
        out.push_back(place);
    }
    return out;
}

void remove_stale_temps(const std::vector<temp_place>& stale) {
    for (const temp_place& place : stale) {
        if (const file_ops::fs_result error = file_ops::remove_file(place.temp))
            throw run_stopped(couldnt_remove(shown_text(place.temp), *error, ", left by an interrupted run"));
        log_message(stale_temp_removed(place));
    }
}

message stale_temp_removed(const temp_place& place) {
    return {el::Level::Info, "Removed " + shown_text(place.temp) + ", left by an interrupted run"};
}

std::string stale_temp_would_go(const temp_place& place) {
    return "would remove " + shown_text(place.temp);
}
