// What an XML platform file means to a conforming reader, read with a second parser (expat) that
// shares nothing with the one the edit uses (tinyxml2): the edit's parser loses some things as
// it reads (a character reference in an attribute, white space beside CDATA, a reference to an
// entity it does not know), so it cannot see its own losses. Before a new text is put in place,
// it and the file as read are read side by side as streams, one piece of each at a time, and
// compared: elements, attributes as a reader normalises them, character data with its CDATA
// sections and references, comments, processing instructions, the declaration and the document
// type. The new text may differ only by our entry, and by white space where the element holds
// no character data of its own (the indented form's). Nothing is built but the two streams'
// pending events, so the check adds no second document to a run's peak.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

// How the new text is meant to differ from the file. Elements are numbered from 0 in document
// order (start tags), as the file has them.
struct xml_change {
    // Whether the element of that number holds character data (text or CDATA) of its own: only
    // there does white space count. Elements past the end count as holding none.
    std::vector<bool> holds_text;
    int insert_into = -1;        // our entry is the last child of this element, or none (-1)
    std::string entry;           // the entry's text, as one element
    std::set<int> removed;       // these elements (with their content) are not in the new text
};

// Empty when `after` means what `before` means, changed by `change`; else why not, naming the
// first difference and its line in `before`: 'the saved text would read "-x -y" where the file
// has "-x&#10;-y" (line 12)'. A `before` that a conforming reader cannot read is a reason too.
std::string meaning_differs(const std::string& before, const std::string& after, const xml_change& change);

// The attributes of the elements numbered `elements` in `text`, as a reader normalises their
// values, in the order of the start tags; none when `text` does not read.
std::map<int, std::vector<std::string>> normalised_attributes(const std::string& text, const std::set<int>& elements);

// The encoding of `text` when it is one the programs cannot write (not compatible with ASCII,
// from its byte order mark, its first bytes or its declaration): "UTF-16", "UTF-32", ...;
// empty otherwise.
std::string unwritable_encoding(const std::string& text);

// The encoding `text` declares, as written there; empty when it declares none.
std::string declared_encoding(const std::string& text);
