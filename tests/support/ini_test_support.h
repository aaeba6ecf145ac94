// Plain forms of the INI model for writing expected results as tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ini/source_lines.h"

using entries = std::vector<std::pair<std::string, std::string>>;
using model = std::vector<std::pair<std::string, entries>>;

// The document's sections and items, in order.
inline model dump(const ini_document& doc) {
    model out;
    for (const auto& section : doc) {
        entries items;
        for (const auto& entry : section.value) items.emplace_back(entry.key, entry.value);
        out.emplace_back(section.key, std::move(items));
    }
    return out;
}

// A document holding `m` (names as given; they are stripped on the way in).
inline ini_document build(const model& m) {
    ini_document doc;
    for (const auto& [name, items] : m) {
        doc.find_or_append(name);
        for (const auto& [key, value] : items) doc.find_or_append(name).find_or_append(key) = value;
    }
    return doc;
}
