#include "platform/layout.h"

#include <algorithm>

#include "platform/platform_file.h"

namespace fs = std::filesystem;

std::string backup_top(const fs::path& backup_root) {
    return backup_root.has_filename() ? backup_root.string() : backup_root.parent_path().string();
}

fs::path backup_copy(const fs::path& backup_root, const std::string& path) {
    // Joining an absolute path would discard the root, so "/jci/sm/sm.conf" is made relative
    // first.
    return backup_root / fs::path(path).relative_path();
}

fs::path backup_dir(const fs::path& backup_root, const std::string& path) {
    return backup_copy(backup_root, path).parent_path();
}

std::vector<std::string> backup_dirs(const fs::path& backup_root) {
    std::vector<std::string> out;
    const fs::path top = backup_top(backup_root);
    for (const head_unit_file& file : head_unit_files)
        for (fs::path dir = backup_dir(backup_root, path_of(file)); dir != top.parent_path(); dir = dir.parent_path())
            if (std::find(out.begin(), out.end(), dir.string()) == out.end()) out.push_back(dir);
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    return out;
}
