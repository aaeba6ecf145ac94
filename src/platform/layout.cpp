#include "platform/layout.h"

#include <algorithm>

namespace fs = std::filesystem;

std::string backup_top(const fs::path& backup_root) {
    return backup_root.has_filename() ? backup_root.string() : backup_root.parent_path().string();
}

fs::path backup_copy(const fs::path& backup_root, const std::string& file) {
    return backup_root / fs::path(file).relative_path();
}

fs::path backup_dir(const fs::path& backup_root, const std::string& file) {
    return backup_copy(backup_root, file).parent_path();
}

std::vector<std::string> backup_dirs(const fs::path& backup_root) {
    std::vector<std::string> out;
    const fs::path top = backup_top(backup_root);
    for (const char* file : {bds_file, sm_file, opera_file, user_script})
        for (fs::path dir = backup_dir(backup_root, file); dir != top.parent_path(); dir = dir.parent_path())
            if (std::find(out.begin(), out.end(), dir.string()) == out.end()) out.push_back(dir);
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    return out;
}
