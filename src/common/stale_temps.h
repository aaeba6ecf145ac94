// The temporary files an interrupted run leaves behind. Every file either program writes gets
// its new bytes in a temporary file beside it (file_ops::temp_name_for: ".<name>.dorvale-tmp"),
// renamed over it once whole; a run killed or cut off in between leaves that file, and a later
// run that does not write the same file would leave it for ever. So both programs remove every
// one that is there at the start of a run, after the trust checks (platform/trust.h) and before
// any other change, durably and with one INFO line each; both dry runs name them.
//
// Only a regular file at exactly one of those names is removed, whoever owns it: a run's own
// temporary file takes the owner of the file it replaces, and unlink only drops the name (it
// never follows a link nor opens the file). So is a symbolic link of the running user's at the
// two names where a run makes a link (the user script's copy of a script that is a link, and
// that link put back), never followed. Anything else at such a name (a directory, another
// user's link, a FIFO) no run made: the run stops before any change, naming it, since a run
// would otherwise meet it half-way through, where it writes that file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"

// One name a run's temporary file may have.
struct temp_place {
    std::string temp;     // the temporary file's path
    std::string written;  // the file a run writes through it
};

// Every such name: beside each platform file, and beside its final target where it is a link
// (a write follows the link); beside each copy in the backup tree, and beside the record of the
// copies. In the order of the head unit's table, the record last.
std::vector<temp_place> temp_places(const std::filesystem::path& backup_root);

// The temporary files there now. Throws run_stopped when one of those names holds anything but
// a regular file, or cannot be looked at.
std::vector<temp_place> stale_temps(const std::filesystem::path& backup_root);

// Removes each, durably (the entry, then its directory's sync), with its INFO line. Throws
// run_stopped when one cannot be removed, or its removal made to last.
void remove_stale_temps(const std::vector<temp_place>& stale);

// The INFO line a real run logs once it removed `place`'s file.
message stale_temp_removed(const temp_place& place);

// The line a dry run prints for it, in the form of its other removals: "would remove <path>".
std::string stale_temp_would_go(const temp_place& place);
