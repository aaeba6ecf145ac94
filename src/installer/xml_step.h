// What the installer's XML steps and its dry run share: a file read and its edit computed, and
// the lines a step says of that edit before any save.
#pragma once

#include <string>
#include <vector>

#include "common/preview.h"
#include "platform/xml_file.h"

// Reads an XML platform file into `text` and computes the installer's edit of it; a file that
// cannot be read is unloadable, with the read's reason.
xml_edit load(const char* file, const xml_rules& rules, std::string& text);

// What a step says of an XML file's edit before any save, in the order it says it: a file it
// cannot load, the service table's line, a missing container, the entries already there. The
// real run logs these lines and a dry run prints them, so the two cannot drift apart.
std::vector<message> xml_report(const char* file, const xml_rules& rules, const xml_edit& edit);
