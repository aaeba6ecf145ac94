// The installer's operations, as main.cpp defines them; declared here for the unit tests.
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <filesystem>
#include <string>

// The path between double quotes, with a backslash before every '"' and '\' in it.
std::string quoted_path(const std::filesystem::path& path);

// True unless the entry (or, for a symbolic link, its target) does not exist.
// Throws std::filesystem::filesystem_error when the type cannot be queried.
bool present(const std::filesystem::path& path);

// Creates a backup directory with its missing parents and logs the outcome.
// Returns 0 when the directory is present afterwards, -1 (after an ERROR line) otherwise.
int mkdir(std::filesystem::path path);

// The configuration steps. Each logs its outcome; file-system failures are thrown.
void install_bds(std::filesystem::path backup_root);
void setup_sm(std::filesystem::path backup_root);
void configure_opera(std::filesystem::path backup_root);

// The indented text of `doc`, as a platform file is saved. Returns false, with `reason`, when
// that text would not parse again (the parser accepts some documents it cannot print back).
bool printed_form(const tinyxml2::XMLDocument& doc, std::string& text, std::string& reason);

// The Bluetooth service list: the first "serviceConfiguration" child element of the
// document's first top-level node; null when there is none (an empty document included).
tinyxml2::XMLElement* bds_service_list(tinyxml2::XMLDocument& doc);

// The node that holds the service manager's table: the document's second top-level node, of
// any kind; null when the document has fewer than two.
tinyxml2::XMLNode* sm_container(tinyxml2::XMLDocument& doc);

// The "id" of the last child element of `parent` whose "id" reads as an integer, or 0.
int last_readable_id(const tinyxml2::XMLElement& parent);

// How many child elements of `parent`, of any tag, have a "name" of exactly `name`.
int count_named(const tinyxml2::XMLElement& parent, const char* name);

// Appends the Bluetooth service entry, and the service-manager entry with its dependencies.
void append_bds_entry(tinyxml2::XMLElement& service_configuration, std::int64_t id);
void append_sm_entry(tinyxml2::XMLElement& services);
