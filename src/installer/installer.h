// The installer's operations, as main.cpp defines them; declared here for the unit tests.
#pragma once

#include <filesystem>
#include <string>

#include "common/file_ops.h"
#include "registration/registration.h"

// True unless the entry (or, for a symbolic link, its target) does not exist.
// Throws std::filesystem::filesystem_error when the type cannot be queried.
bool present(const std::filesystem::path& path);

// Creates a backup directory with its missing parents, each synced into its parent, and logs the outcome.
// Returns 0 when the directory is present afterwards, -1 (after an ERROR line) otherwise.
int mkdir(std::filesystem::path path);

// The configuration steps. Each logs its outcome; file-system failures are thrown.
void install_bds(std::filesystem::path backup_root);
void setup_sm(std::filesystem::path backup_root);
void configure_opera(std::filesystem::path backup_root);
