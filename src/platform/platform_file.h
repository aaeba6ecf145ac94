// What dorvale knows of each platform file, in both directions: how the installer adds its
// work, how that work is recognised and taken out again, and what "looks installed" means.
// Each file's rules live in one source file of this folder (bds.cpp, sm.cpp, opera_ini.cpp);
// both programs read them there, so that the uninstaller recognises exactly the bytes the
// installer writes. A fourth platform file is one more such file, and a row in each program's
// list of steps.
#pragma once

#include <string>
#include <vector>

// What becomes of one platform file when the uninstaller runs.
enum class verdict {
    not_configured,    // nothing of ours in it: left as it is
    restored,          // it is what the installer made of its copy: the copy's bytes go back
    unconfigured,      // changed since: `text` is the file with only our part taken out
    original_unknown,  // no copy, yet it holds what the installer puts there: left as it is
    failed,            // it cannot be put back (`reason`); its copy stays
};

struct undo {
    verdict what = verdict::not_configured;
    std::string text;    // the new bytes, for restored and unconfigured
    std::string reason;  // why, for failed
};

// What a platform file's text holds of dorvale's work, by the one signature both programs use:
// for the XML files an entry by our name where the installer puts one, for the browser's
// preferences either of ours at "1". A text that does not parse holds what cannot be told.
enum class ours { some, none, unknown };

struct platform_file {
    const char* path;
    // What `text` holds of our work. A copy in the backup tree whose platform file holds none
    // is stale (a firmware update replaced the file, say): the file as it is now is the
    // original of the next install, and the uninstaller leaves such a file as it is.
    ours (*ours_in)(const std::string& text);
    // Every text the installer leaves when it finds `original` there, once or run again and
    // again; none when it would leave the file as it is.
    std::vector<std::string> (*installed_forms)(const std::string& original);
    // Whether `text` holds what the installer puts there: how a file without a copy is judged.
    bool (*looks_installed)(const std::string& text);
    // The file `now` without our work, against its copy `copy` (what was there before us stays
    // ours to keep): unconfigured with the new text, not_configured when nothing of ours is in
    // it, failed when it cannot be read as its kind of file.
    undo (*without_ours)(const std::string& now, const std::string& copy);
};

// The three platform files, in the order the installer's steps take them.
extern const platform_file bds_configuration;  // bds.cpp
extern const platform_file service_table;      // sm.cpp
extern const platform_file browser_prefs;      // opera_ini.cpp
