// /jci/opera/opera_dir/userjs/fps.js: the browser's user script. Our work is its absence: the
// installer removes it, after a copy that keeps its bytes, mode and owner, since the uninstaller
// gives the script back from that copy alone. A script that is a symbolic link is the link
// itself: copied as a link with its text and owner, removed (its target, which is not fps.js,
// stays as it is), and put back as that link.
#include "fs/file_ops.h"
#include "platform/platform_file.h"

namespace {

std::string not_kept(const struct stat& script, const struct stat& copy) {
    auto owner = [](const struct stat& st) { return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid); };
    std::string out;
    if ((script.st_mode & 07777) != (copy.st_mode & 07777))
        out = "the mode " + mode_text(script.st_mode) + " (it has " + mode_text(copy.st_mode) + ")";
    if (script.st_uid != copy.st_uid || script.st_gid != copy.st_gid)
        out += (out.empty() ? "the owner " : " and the owner ") + owner(script) + " (it has " + owner(copy) + ")";
    return out;
}

}  // namespace

const removed_file user_script{
    .path = "/jci/opera/opera_dir/userjs/fps.js",
    .step = "configure_opera",
    .not_kept = not_kept,
};
