// /jci/opera/opera_home/opera.ini: the browser's preferences. Ours are two of [User Prefs],
// set to "1"; every other line of the file stays as it stands.
#pragma once

#include <string>

#include "platform/platform_file.h"

// The browser preferences the installer sets to "1", in the order it sets them.
inline const char* const prefs_section = "User Prefs";
inline const char* const prefs_keys[] = {"User JavaScript", "Allow File XMLHttpRequest"};

// The preference file with both browser preferences set to "1", every other line kept.
std::string prefs_set(std::string text);

// Replaces the preference file `path`, read as `text`, with prefs_set(text), written durably
// (file_ops::replace_file) from the pieces of the merge, without a joined copy of a large file.
// Returns false with `reason` set when the replace failed.
bool save_prefs_set(const std::string& path, std::string text, std::string& reason);
