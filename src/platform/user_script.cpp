#include "platform/user_script.h"

#include "fs/file_ops.h"

const platform_file user_script{"/jci/opera/opera_dir/userjs/fps.js", our_work::absence, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string status_not_kept(const struct stat& script, const struct stat& copy) {
    auto owner = [](const struct stat& st) { return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid); };
    std::string out;
    if ((script.st_mode & 07777) != (copy.st_mode & 07777))
        out = "the mode " + mode_text(script.st_mode) + " (it has " + mode_text(copy.st_mode) + ")";
    if (script.st_uid != copy.st_uid || script.st_gid != copy.st_gid)
        out += (out.empty() ? "the owner " : " and the owner ") + owner(script) + " (it has " + owner(copy) + ")";
    return out;
}
