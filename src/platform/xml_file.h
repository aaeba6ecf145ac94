// The two XML platform files' rules, and the machinery they share: where our entry goes, how it
// is added, how an entry is known as ours, and the installer's edit as a function of a file's
// text. Each file's own rules (its element, its entry) are in bds.cpp and sm.cpp.
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform_file.h"

// One XML platform file's rules.
struct xml_rules {
    const char* entry_name;  // the "name" of our entry, by which it is known as ours
    const char* container;   // the element our entry goes in, as "Couldn't find ..." names it
    // That element in `doc`; null when there is none.
    tinyxml2::XMLElement* (*list)(tinyxml2::XMLDocument& doc);
    // Appends our entry to the element.
    void (*append)(tinyxml2::XMLElement& list);
    // The line of the node that holds the element, which the installer logs; 0 for none.
    int (*container_line)(tinyxml2::XMLDocument& doc);
};

extern const xml_rules bds_rules;  // bds.cpp
extern const xml_rules sm_rules;   // sm.cpp

// What the installer makes of an XML platform file's text.
enum class xml_outcome {
    unloadable,     // the text does not parse; `problem` has the parser's error
    no_container,   // no element to register in; the file stays as it is
    already_there,  // `entries` entries by our name are there already; the file stays
    added,          // `text` is the file with the entry appended
    unsaveable,     // the entry was added, but the printed text would not load, or read back
                    // otherwise than the file plus the entry (`problem`)
};

struct xml_edit {
    xml_outcome outcome = xml_outcome::unloadable;
    std::string text;
    std::string problem;
    int entries = 0;
    int container_line = 0;  // the node line `rules.container_line` gives; 0 without that node
};

// The file `text` with our entry registered, as the installer writes it, read back against
// `text` before it is given (xml_meaning.h).
xml_edit registered(const xml_rules& rules, const std::string& text);

// How many entries by our name `text` holds where the installer puts them; -1 when it does not
// parse.
int entries_in(const xml_rules& rules, const std::string& text);

// The signature of our work in `text`: some entry by our name, none, or unknown (no parse).
ours xml_ours_in(const xml_rules& rules, const std::string& text);

// The installer's side of `rules`, for the edited_file rows: the edit as a row gives it, and
// its save (replace_file).
install_edit xml_install(const xml_rules& rules, const std::string& text);
std::string xml_installed_text(std::string text, const install_edit& edit);
bool xml_save(const std::string& path, std::string text, const install_edit& edit, std::string& reason,
              file_ops::expected_target* expected);

// The uninstaller's side of `rules`, for the edited_file rows.
std::vector<std::string> xml_installed_forms(const xml_rules& rules, const std::string& original);
undo xml_without_ours(const xml_rules& rules, const std::string& now, const std::string& copy);
undo xml_take_out(const xml_rules& rules, const std::string& now);
// The uninstaller's questions on `now` and its copy (edited_file::judge_against) from one
// parse of each; `row` is the rules' row, whose members answer one by one in the rare texts
// that must be parsed otherwise for each (another encoding than the parser reads).
against_copy xml_judge_against(const xml_rules& rules, const edited_file& row, const std::string& now,
                               const std::string& copy, bool take_out);

// The parts of the rules, each with its own contract (and tests).

// What the printer and the read-back check need of a file as read, besides its document:
// its elements in document order, which of them hold text, the attributes that a reader of the
// file normalises otherwise than the edit's parser (a line feed or tab in them), and what its
// encoding holds: ASCII alone, or ISO-8859-1 (the document was parsed from its text in UTF-8,
// and is printed back in ISO-8859-1).
struct xml_reading {
    std::vector<const tinyxml2::XMLElement*> order;
    std::vector<bool> holds_text;
    std::map<const tinyxml2::XMLElement*, std::vector<std::string>> normalised;
    bool ascii_only = false;
    bool latin1 = false;
};

// `doc`, freshly parsed from `text` (in UTF-8 where `text` is in ISO-8859-1), as read.
xml_reading reading_of(const std::string& text, const tinyxml2::XMLDocument& doc);

// What the edit's parser reads of `text`: the text itself, or in UTF-8 where it declares
// ISO-8859-1, so that a character a reference wrote can be told from a byte of the file.
std::string parser_text(const std::string& text);

// The number of `element` in document order, -1 when it is not one of the file's.
int number_of(const xml_reading& reading, const tinyxml2::XMLElement* element);

// The indented text of `doc`, as a platform file is saved: the library's own printing, but
// that a character reference it resolved is written as one again where the raw character would
// read otherwise (a line feed, tab or carriage return; a character the declared encoding cannot
// hold), and no white space is put into an element that holds text. Returns false, with
// `reason`, when that text would not parse again (the parser accepts some documents it cannot
// print back). Without `reading`, as a document with no such attributes, in UTF-8.
// `doc` printed as printed_form prints it into `text`, a string of exactly its size, without the
// check that it loads again (xml_print.cpp).
void print_into(const tinyxml2::XMLDocument& doc, const xml_reading& reading, std::string& text);
// Whether `doc` printed so is `text`, byte for byte, told as it prints: no copy of the text made.
bool prints_as(const tinyxml2::XMLDocument& doc, const xml_reading& reading, const std::string& text);
bool printed_form(const tinyxml2::XMLDocument& doc, std::string& text, std::string& reason);
bool printed_form(const tinyxml2::XMLDocument& doc, const xml_reading& reading, std::string& text, std::string& reason);

// The "id" of the last child element of `parent` whose "id" reads as an integer, or 0.
int last_readable_id(const tinyxml2::XMLElement& parent);

// Whether `element` has a "name" of exactly `name`: how an entry is known as ours.
bool is_named(const tinyxml2::XMLElement& element, const char* name);

// `text` (which `doc` was parsed from) with the text of each of `elements`, children of the
// document, cut out: the element's lines where it stands alone on them, else the element alone.
// Empty when an element's text cannot be found, or the cut text would not be `doc` less them.
std::string cut_out(const std::string& text, tinyxml2::XMLDocument& doc, const std::vector<tinyxml2::XMLElement*>& elements);

// How many child elements of `parent`, of any tag, have a "name" of exactly `name`.
int count_named(const tinyxml2::XMLElement& parent, const char* name);

// The Bluetooth service entry, with `id`; the service-manager entry with its dependencies.
void append_bds_entry(tinyxml2::XMLElement& service_configuration, std::int64_t id);
void append_sm_entry(tinyxml2::XMLElement& services);
