// What dorvale registers on the head unit: the platform files, its entries in them by name, the
// lookups that find those entries, and the installer's edits as functions of a file's text. The
// installer and the uninstaller share them, so that the uninstaller recognises exactly the bytes
// the installer writes.
#pragma once

#include <tinyxml2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

// The platform files, the user script the installer removes, and the backup root.
inline const char* const bds_file = "/jci/bds/BdsConfiguration.xml";
inline const char* const sm_file = "/jci/sm/sm.conf";
inline const char* const opera_file = "/jci/opera/opera_home/opera.ini";
inline const char* const user_script = "/jci/opera/opera_dir/userjs/fps.js";
inline const char* const backup_root_path = "/mnt/data_persist/dev/backup/";

// The directory whose lock a run holds from its start to its end (see common/run_lock.h): the
// backup root's parent, which no dorvale program creates or removes (the uninstaller removes an
// emptied backup root). And how long a run waits for another to finish: an ordinary run takes
// well under a second, one over a large preference file on a slow medium a few seconds; a run
// stuck longer than this is not worth waiting for, and the waiting one stops, changing nothing.
inline const char* const run_lock_dir = "/mnt/data_persist/dev";
inline constexpr std::chrono::milliseconds run_lock_wait{30000};

// The "name" of dorvale's entry in each XML file.
inline const char* const bds_entry_name = "AndroidAuto";
inline const char* const sm_entry_name = "dorvale";

// The browser preferences the installer sets to "1", in the order it sets them.
inline const char* const prefs_section = "User Prefs";
inline const char* const prefs_keys[] = {"User JavaScript", "Allow File XMLHttpRequest"};

// Where the copy of platform file `file` ("/jci/...") lives: the same path under `backup_root`.
std::filesystem::path backup_copy(const std::filesystem::path& backup_root, const std::string& file);

// The indented text of `doc`, as a platform file is saved. Returns false, with `reason`, when
// that text would not parse again (the parser accepts some documents it cannot print back).
bool printed_form(const tinyxml2::XMLDocument& doc, std::string& text, std::string& reason);

// The Bluetooth service list: the first "serviceConfiguration" child element of the
// document's first top-level node; null when there is none (an empty document included).
tinyxml2::XMLElement* bds_service_list(tinyxml2::XMLDocument& doc);

// The node that holds the service manager's table: the document's second top-level node, of
// any kind; null when the document has fewer than two.
tinyxml2::XMLNode* sm_container(tinyxml2::XMLDocument& doc);

// The service table: the first "services" child element of sm_container; null without one.
tinyxml2::XMLElement* sm_services(tinyxml2::XMLDocument& doc);

// The "id" of the last child element of `parent` whose "id" reads as an integer, or 0.
int last_readable_id(const tinyxml2::XMLElement& parent);

// Whether `element` has a "name" of exactly `name`: how an entry is known as ours.
bool is_named(const tinyxml2::XMLElement& element, const char* name);

// How many child elements of `parent`, of any tag, have a "name" of exactly `name`.
int count_named(const tinyxml2::XMLElement& parent, const char* name);

// Appends the Bluetooth service entry, and the service-manager entry with its dependencies.
void append_bds_entry(tinyxml2::XMLElement& service_configuration, std::int64_t id);
void append_sm_entry(tinyxml2::XMLElement& services);

// What the installer makes of an XML platform file's text.
enum class xml_outcome {
    unloadable,     // the text does not parse; `problem` has the parser's error
    no_container,   // no element to register in; the file stays as it is
    already_there,  // `entries` entries by our name are there already; the file stays
    added,          // `text` is the file with the entry appended
    unsaveable,     // the entry was added, but the printed text would not load (`problem`)
};

struct xml_edit {
    xml_outcome outcome = xml_outcome::unloadable;
    std::string text;
    std::string problem;
    int entries = 0;
    int container_line = 0;  // the service table's node line; 0 without that node
};

// The Bluetooth list and the service table with dorvale registered, as the installer writes them.
xml_edit bds_registered(const std::string& text);
xml_edit sm_registered(const std::string& text);

// The preference file with both browser preferences set to "1", every other line kept.
std::string prefs_set(std::string text);

// Replaces the preference file `path`, read as `text`, with prefs_set(text), written durably
// (file_ops::replace_file) from the pieces of the merge, without a joined copy of a large file.
// Returns false with `reason` set when the replace failed.
bool save_prefs_set(const std::string& path, std::string text, std::string& reason);
