// /jci/opera/opera_dir/userjs/fps.js: the browser's user script (the row user_script). Our work
// is its absence: the installer removes it, after a copy that keeps its bytes, mode and owner,
// since the uninstaller gives the script back from that copy alone. A script that is a symbolic
// link is the link itself: copied as a link with its text and owner, removed (its target, which
// is not fps.js, stays as it is), and put back as that link.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/platform_file.h"

// What a copy of the script did not keep of its mode and owner, as a person reads it ("the
// mode 0640 (it has 0644)"); empty when it kept both. Some media (exFAT among them) drop a
// mode without an error.
std::string status_not_kept(const struct stat& script, const struct stat& copy);
