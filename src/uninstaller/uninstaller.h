// The uninstaller's decisions, as main.cpp defines them; declared here for the unit tests.
#pragma once

#include <string>

#include "common/preview.h"  // unified_diff

// The platform files the uninstaller puts back.
enum class platform_file { bds, sm, prefs };

// What becomes of one platform file.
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

// What to do with platform file `kind` whose bytes are `now`, given the bytes of its copy in
// the backup tree (null: there is no copy).
undo plan_undo(platform_file kind, const std::string& now, const std::string* copy);
