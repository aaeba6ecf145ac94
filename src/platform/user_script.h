// /jci/opera/opera_dir/userjs/fps.js: a user script of the browser's that the installer
// removes. Our work is its absence, so the script present when the installer runs is the one
// to keep; the uninstaller gives it back where it is missing, and leaves one that is there again.
#pragma once

#include "fs/file_ops.h"
#include "platform/layout.h"

// How the installer keeps the script's copy: the script is deleted, not edited, so a newer
// script (one that came back after an install) replaces an older copy.
inline constexpr file_ops::copy_option user_script_copy = file_ops::copy_option::update_existing;
