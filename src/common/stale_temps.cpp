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
#include "platform/user_script.h"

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
    for (const platform_file* file : head_unit_files) {
        // A replace writes beside the link's final target; the user script comes back at its
        // own name; and a file may have become a link since the run that left one.
        add(file->path);
        add(file_ops::final_target(file->path));
        add(backup_copy(backup_root, file->path).string());
    }
    add(record_path(backup_root));
    return out;
}

std::vector<temp_place> stale_temps(const fs::path& backup_root) {
    std::vector<temp_place> out;
    // Where a run makes a link under a temporary name: the script's copy of a script that is a
    // link, and that link put back.
    const std::string link_temps[] = {file_ops::temp_name_for(user_script.path),
                                      file_ops::temp_name_for(backup_copy(backup_root, user_script.path).string())};
    for (const temp_place& place : temp_places(backup_root)) {
        struct stat st;
        if (file_ops::status_of(place.temp, st, false) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            throw run_stopped(file_ops::fs_error{"lstat", place.temp, errno});
        }
        // Such a link of the running user's is what a run left; anyone else's no run made.
        const bool own_link = S_ISLNK(st.st_mode) && st.st_uid == ::geteuid() &&
                              std::find(std::begin(link_temps), std::end(link_temps), place.temp) != std::end(link_temps);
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
            throw run_stopped("Couldn't remove " + shown_text(place.temp) + ", left by an interrupted run: " + error->text());
        log_message(stale_temp_removed(place));
    }
}

message stale_temp_removed(const temp_place& place) {
    return {el::Level::Info, "Removed " + shown_text(place.temp) + ", left by an interrupted run"};
}

std::string stale_temp_would_go(const temp_place& place) {
    return "would remove " + shown_text(place.temp);
}
