// /jci/opera/opera_home/opera.ini: the browser's preferences (the row opera_file). Ours are two
// of [User Prefs], set to "1"; every other line of the file stays as it stands.
#pragma once

#include <string>

#include "platform/platform_file.h"

// The browser preferences the installer sets to "1", in the order it sets them.
inline const char* const opera_section = "User Prefs";
inline const char* const opera_keys[] = {"User JavaScript", "Allow File XMLHttpRequest"};

// The preference file with both browser preferences set to "1", every other line kept.
std::string opera_set(std::string text);
