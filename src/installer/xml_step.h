// What the installer's XML steps and its dry run share: the lines a step says of its edit
// before any save.
#pragma once

#include <string>
#include <vector>

#include "common/preview.h"
#include "platform/xml_file.h"

// What a step says of an XML file's edit before any save, in the order it says it: a file it
// cannot load, the service table's line, a missing container, the entries already there. The
// real run logs these lines and a dry run prints them, so the two cannot drift apart.
std::vector<message> xml_report(const char* file, const xml_rules& rules, const xml_edit& edit);
