// What the installer's end-to-end tests expect of the sample and read from a run: the
// preferences and entries a run leaves, and a dry run's logged lines.
#pragma once

#include <sstream>
#include <string>

#include "sample_unit.h"
#include "sandbox.h"

// The sample's preferences after a run: both values "1", the new key after the section's
// last key, every other line as it was.
inline const std::string configured_opera =
    "Opera Preferences version 2.1\n"
    "; Browser profile of the head unit's user interface.\n"
    "; Written by the platform; keep one key per line.\n"
    "\n"
    "[Install]\n"
    "Newest Used Version=9.80\n"
    "\n"
    "[User Prefs]\n"
    "Home URL=file:///jci/gui/index.html\n"
    "Enable Cookies=1\n"
    "User JavaScript=1\n"
    "User JavaScript File=/jci/opera/opera_dir/userjs\n"
    "Show Scrollbars=0\n"
    "Allow File XMLHttpRequest=1\n"
    "\n"
    "[Network]\n"
    "Max Connections Server=8\n"
    "Proxy HTTP Server=\n"
    "\n"
    "[Performance]\n"
    "  Cache Size = 4096\n"
    "Rendering Mode=2\n";

inline const std::string bds_entry_6 =
    "        <serialPort id=\"6\" name=\"AndroidAuto\" noOfInstances=\"1\" critical=\"false\" enabled=\"true\" "
    "uuidServer=\"4DE17A0052CB11E6BDF40800200C9A66\" uuidClient=\"4DE17A0052CB11E6BDF40800200C9A66\" "
    "writeDelay=\"3\"/>\n";
inline const std::string sm_entry =
    "        <service type=\"process\" name=\"dorvale\" path=\"/mnt/data_persist/dev/bin/dorvale\" autorun=\"yes\" "
    "reset_board=\"no\" retry_count=\"6\" args=\"\">\n"
    "            <dependency type=\"service\" value=\"bds\"/>\n"
    "            <dependency type=\"service\" value=\"audio_manager\"/>\n"
    "        </service>\n";

// `text` with `insert` placed before the first occurrence of `before`.
inline std::string inserted(std::string text, const std::string& before, const std::string& insert) {
    text.insert(text.find(before), insert);
    return text;
}

// The lines of a dry run's output that a real run would log.
inline lines said_lines(const run_result& dry) {
    lines said;
    std::istringstream out(dry.out);
    for (std::string line; std::getline(out, line);)
        for (const char* level : {"INFO ", "WARNING ", "ERROR ", "DEBUG "})
            if (line.rfind(level, 0) == 0) said.push_back(line);
    return said;
}
