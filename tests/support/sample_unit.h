// The bundled sample head unit as the end-to-end tests expect it: its files, and the log lines
// of an ordinary run over it.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

using lines = std::vector<std::string>;

inline lines joined(lines a, const lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string sample_file(const char* relative) {
    return read_text(std::filesystem::path(DORVALE_SAMPLES) / relative);
}

inline const std::string sample_bds = sample_file("jci/bds/BdsConfiguration.xml");
inline const std::string sample_sm = sample_file("jci/sm/sm.conf");
inline const std::string sample_opera = sample_file("jci/opera/opera_home/opera.ini");
inline const std::string sample_script = sample_file("jci/opera/opera_dir/userjs/fps.js");

inline const std::string bds_backup_dir = "\"/mnt/data_persist/dev/backup/jci/bds\"";
inline const std::string sm_backup_dir = "\"/mnt/data_persist/dev/backup/jci/sm\"";
inline const std::string prefs_backup_dir = "\"/mnt/data_persist/dev/backup/jci/opera/opera_home\"";
inline const std::string script_backup_dir = "\"/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs\"";

// Each step's lines on a head unit it has not configured yet; the browser step's on a later
// run, when the user script is gone.
inline const lines fresh_bds = {"INFO " + bds_backup_dir + " Created", "INFO /jci/bds/BdsConfiguration.xml configured"};
inline const lines fresh_sm = {"INFO " + sm_backup_dir + " Created", "DEBUG 2", "INFO /jci/sm/sm.conf configured"};
inline const lines fresh_opera = {"INFO " + prefs_backup_dir + " Created", "INFO " + script_backup_dir + " Created"};
inline const lines later_opera = {"INFO " + prefs_backup_dir + " Created"};

inline const lines fresh_run = joined(joined(fresh_bds, fresh_sm), fresh_opera);
inline const lines after_bds = joined(fresh_sm, fresh_opera);
// The uninstaller's lines after an install of the sample, nothing changed since.
inline const lines all_restored = {"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf restored",
                                   "INFO /jci/opera/opera_home/opera.ini restored",
                                   "INFO /jci/opera/opera_dir/userjs/fps.js restored"};

// Every place a run writes through a temporary file on the installed sample, with the name an
// interrupted run leaves there: beside each platform file, each copy, and the record.
inline const lines temp_places_when_installed = {
    "/jci/bds/.BdsConfiguration.xml.dorvale-tmp",
    "/jci/sm/.sm.conf.dorvale-tmp",
    "/jci/opera/opera_home/.opera.ini.dorvale-tmp",
    "/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp",
    "/mnt/data_persist/dev/backup/jci/bds/.BdsConfiguration.xml.dorvale-tmp",
    "/mnt/data_persist/dev/backup/jci/sm/.sm.conf.dorvale-tmp",
    "/mnt/data_persist/dev/backup/jci/opera/opera_home/.opera.ini.dorvale-tmp",
    "/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp",
    "/mnt/data_persist/dev/backup/.dorvale-copies.dorvale-tmp",
};

// Each of them left as an interrupted run leaves it (part of the new bytes, 0600) in the tree
// at `root`, installed.
inline void leave_temps(const std::filesystem::path& root) {
    for (const std::string& temp : temp_places_when_installed) {
        write_text(root / temp.substr(1), "half of a new vers");
        std::filesystem::permissions(root / temp.substr(1), std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::owner_write);
    }
}

// A firmware update over an installed head unit: a new service table and new preferences that
// hold nothing of ours, and the user script back in a new version; the Bluetooth list as it
// was. The paths the update replaced, as the programs name them.
inline lines firmware_update(const std::filesystem::path& jci) {
    write_text(jci / "sm/sm.conf", "<?xml version='1.0'?>\n<sm_config>\n\t<services>\n\t\t<service name='bds'/>\n"
                                   "\t\t<service name='navigation'/>\n\t</services>\n</sm_config>\n");
    write_text(jci / "opera/opera_home/opera.ini", "[User Prefs]\nHome URL=file:///jci/gui/v2.html\nUser JavaScript=0\n");
    write_text(jci / "opera/opera_dir/userjs/fps.js", "// fps overlay, version 2\n");
    return {"/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini", "/jci/opera/opera_dir/userjs/fps.js"};
}

// A dry run's lines that say what a run does with each of the four files, in order: the lines
// a run logs of them, and the dry run's own where a run logs none (not the copies, their
// directories, the diffs).
inline lines file_lines(const std::string& dry_out) {
    const char* const files[] = {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                                 "/jci/opera/opera_dir/userjs/fps.js"};
    lines out;
    std::istringstream in(dry_out);
    for (std::string line; std::getline(in, line);) {
        bool names = line.rfind("would set ", 0) == 0;
        for (const std::string file : files)
            for (const std::string& start :
                 {"INFO " + file + " ", "WARNING " + file + " ", file + " ", file + ": ", "would remove " + file})
                names = names || line.rfind(start, 0) == 0;
        if (names) out.push_back(line);
    }
    return out;
}
