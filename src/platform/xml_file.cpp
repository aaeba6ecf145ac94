#include "platform/xml_file.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "fs/file_ops.h"
#include "platform/xml_meaning.h"

namespace {

// How many entries by `rules`' name the text holds where they go (none without `rules`), once
// the edit's parser loads it again; -1, with `reason`, when it does not. The parser accepts some
// documents (text after the root element) whose printed form it then rejects: saved, such a
// file could no longer be loaded by anyone.
int loads_again(const std::string& text, std::string& reason, const xml_rules* rules) {
    tinyxml2::XMLDocument check;
    if (check.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        reason = std::string("the new text would not load: ") + shown_text(check.ErrorStr());
        return -1;
    }
    tinyxml2::XMLElement* list = rules ? rules->list(check) : nullptr;
    return list ? count_named(*list, rules->entry_name) : 0;
}

// Whether the edit's parser must read `text` in UTF-8 (parser_text) rather than as it is.
bool transcoded(const std::string& text) {
    if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
    std::string encoding = declared_encoding(text);
    std::transform(encoding.begin(), encoding.end(), encoding.begin(), [](unsigned char c) { return std::toupper(c); });
    return encoding == "ISO-8859-1";
}

// `doc` parsed from parser_text(`text`), the text itself where that is the same: no copy of a
// large file is held beside the parser's own.
tinyxml2::XMLError parse_as_read(tinyxml2::XMLDocument& doc, const std::string& text) {
    if (!transcoded(text)) return doc.Parse(text.data(), text.size());
    const std::string parsed = parser_text(text);
    return doc.Parse(parsed.data(), parsed.size());
}

}  // namespace

bool printed_form(const tinyxml2::XMLDocument& doc, std::string& text, std::string& reason) {
    return printed_form(doc, xml_reading{}, text, reason);
}

bool printed_form(const tinyxml2::XMLDocument& doc, const xml_reading& reading, std::string& text, std::string& reason) {
    print_into(doc, reading, text);
    return loads_again(text, reason, nullptr) >= 0;
}

// The last id that reads as an integer, not the greatest: ids 7, 2 and "x" give 2, since
// IntAttribute falls back to the id so far. With no readable id it is 0.
int last_readable_id(const tinyxml2::XMLElement& parent) {
    int id = 0;
    for (auto* child = parent.FirstChildElement(); child; child = child->NextSiblingElement())
        id = child->IntAttribute("id", id);
    return id;
}

bool is_named(const tinyxml2::XMLElement& element, const char* name) {
    const char* own = element.Attribute("name");
    return own && std::strcmp(own, name) == 0;
}

namespace {

constexpr std::size_t none = std::string::npos;

// One past the '>' that closes the markup opening at `at`, a quoted value's '>' skipped.
std::size_t markup_end(const std::string& text, std::size_t at) {
    // The open quote character, or 0 outside a value. Only the same character closes it, so an
    // apostrophe inside double quotes ends nothing.
    char quote = 0;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) quote = c == quote ? 0 : quote;
        else if (c == '"' || c == '\'') quote = c;
        else if (c == '>') return i + 1;
    }
    return none;
}

// One past the end of the element whose start tag opens at `at`.
std::size_t element_end(const std::string& text, std::size_t at) {
    // Rises at a start tag, falls at an end tag and stays at a self-closed one: an element around
    // one self-closed child goes 1, 1, 0 and ends there, while a lone self-closed element ends at
    // once with depth 0.
    int depth = 0;
    for (std::size_t i = at; (i = text.find('<', i)) != none;) {
        std::size_t end;
        // Comments and CDATA are stepped over whole, since a tag written inside one would upset
        // the depth.
        if (text.compare(i, 4, "<!--") == 0) end = (end = text.find("-->", i + 4)) == none ? none : end + 3;
        else if (text.compare(i, 9, "<![CDATA[") == 0) end = (end = text.find("]]>", i + 9)) == none ? none : end + 3;
        else end = markup_end(text, i);
        if (end == none) return none;
        if (text[i + 1] == '/') --depth;
        else if (text[i + 1] != '!' && text[i + 1] != '?' && text[end - 2] != '/') ++depth;
        i = end;
        if (depth == 0) return end;
    }
    return none;
}

// Where `element`'s text is: its start tag is the first one of its name on its line.
// Where each line of `text` begins: an element's line found at once, not counted from the start
// for each of many elements.
std::vector<std::size_t> line_starts(const std::string& text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t at = text.find('\n'); at != none; at = text.find('\n', at + 1)) starts.push_back(at + 1);
    return starts;
}

std::pair<std::size_t, std::size_t> element_span(const std::string& text, const std::vector<std::size_t>& starts,
                                                 const tinyxml2::XMLElement& element) {
    const int number = element.GetLineNum();
    if (number < 1 || static_cast<std::size_t>(number) > starts.size()) return {none, none};
    const std::size_t line = starts[static_cast<std::size_t>(number) - 1];
    const std::string open = std::string("<") + element.Name();
    for (std::size_t at = text.find(open, line); at != none; at = text.find(open, at + 1)) {
        const char next = at + open.size() < text.size() ? text[at + open.size()] : '\0';
        if (std::strchr(" \t\r\n/>", next) == nullptr || next == '\0') continue;
        return {at, element_end(text, at)};
    }
    return {none, none};
}

bool blank(const std::string& text, std::size_t from, std::size_t to) {
    return std::all_of(text.begin() + from, text.begin() + to, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

std::string cut_out(const std::string& text, tinyxml2::XMLDocument& doc, const std::vector<tinyxml2::XMLElement*>& elements) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    const std::vector<std::size_t> starts = line_starts(text);
    bool found = true;
    for (tinyxml2::XMLElement* element : elements) {
        auto [from, to] = element_span(text, starts, *element);
        element->Parent()->DeleteChild(element);
        if (from == none || to == none) {
            found = false;
            continue;
        }
        // Alone on its lines: the lines go, with the white space before it.
        const std::size_t line = text.rfind('\n', from) == none ? 0 : text.rfind('\n', from) + 1;
        const std::size_t eol = std::min(text.find('\n', to), text.size());
        if (blank(text, line, from) && blank(text, to, eol)) {
            from = line;
            to = eol == text.size() ? eol : eol + 1;
        }
        spans.emplace_back(from, to);
    }
    if (!found) return {};
    std::sort(spans.begin(), spans.end());
    std::string out;
    std::size_t kept = 0;
    for (const auto& [from, to] : spans) {
        if (from < kept) return {};
        out.append(text, kept, from - kept);
        kept = to;
    }
    out.append(text, kept, none);
    // The cut is proven against the document less the elements: the same once printed.
    tinyxml2::XMLDocument cut;
    if (cut.Parse(out.data(), out.size()) != tinyxml2::XML_SUCCESS) return {};
    tinyxml2::XMLPrinter wanted, got;
    doc.Print(&wanted);
    cut.Print(&got);
    return std::strcmp(wanted.CStr(), got.CStr()) == 0 ? out : std::string();
}

int count_named(const tinyxml2::XMLElement& parent, const char* name) {
    int count = 0;
    for (auto* child = parent.FirstChildElement(); child; child = child->NextSiblingElement())
        if (is_named(*child, name)) ++count;
    return count;
}

std::string unwritable_problem(const std::string& text) {
    const std::string encoding = unwritable_encoding(text);
    return encoding.empty() ? std::string() : "it is in " + encoding + ", an encoding the programs cannot write";
}

namespace {

// `doc`, parsed from `text`, as read, once our entry is appended to `list`; `change` says where
// it went and what it is, for the read-back.
xml_reading with_entry(const xml_rules& rules, const std::string& text, tinyxml2::XMLDocument& doc,
                       tinyxml2::XMLElement& list, xml_change& change) {
    xml_reading reading = reading_of(text, doc);
    change.holds_text = reading.holds_text;
    change.insert_into = number_of(reading, &list);
    rules.append(list);
    tinyxml2::XMLPrinter entry;
    list.LastChildElement()->Accept(&entry);
    change.entry = entry.CStr();
    return reading;
}

}  // namespace

xml_edit registered(const xml_rules& rules, const std::string& text) {
    xml_edit edit;
    if (!(edit.problem = unwritable_problem(text)).empty()) return edit;
    xml_change change;
    {
        // The document is gone before the new text is loaded again: two documents of a large
        // file are never held at once.
        tinyxml2::XMLDocument doc;
        if (parse_as_read(doc, text) != tinyxml2::XML_SUCCESS) {
            edit.problem = shown_text(doc.ErrorStr());
            return edit;
        }
        if (rules.container_line) edit.container_line = rules.container_line(doc);
        tinyxml2::XMLElement* list = rules.list(doc);
        if (!list) {
            edit.outcome = xml_outcome::no_container;
            return edit;
        }
        edit.entries = count_named(*list, rules.entry_name);
        if (edit.entries > 0) {
            edit.outcome = xml_outcome::already_there;
            return edit;
        }
        print_into(doc, with_entry(rules, text, doc, *list, change), edit.text);
    }
    edit.outcome = xml_outcome::unsaveable;
    if (loads_again(edit.text, edit.problem, nullptr) < 0) return edit;
    // What the edit's parser lost as it read is lost from the new text too: refused, not written.
    // A new text over the read limit is refused by its save, unread.
    if (edit.text.size() <= file_ops::largest_file &&
        !(edit.problem = meaning_differs(text, edit.text, change)).empty())
        return edit;
    edit.outcome = xml_outcome::added;
    return edit;
}

// Gives -1 for text that does not parse and 0 for a missing container or no entry: xml_ours_in
// needs the two apart, as unknown and none.
int entries_in(const xml_rules& rules, const std::string& text) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return -1;
    tinyxml2::XMLElement* list = rules.list(doc);
    return list ? count_named(*list, rules.entry_name) : 0;
}

ours xml_ours_in(const xml_rules& rules, const std::string& text) {
    const int entries = entries_in(rules, text);
    return entries < 0 ? ours::unknown : entries > 0 ? ours::some : ours::none;
}

install_edit xml_install(const xml_rules& rules, const std::string& text) {
    xml_edit edit = registered(rules, text);
    install_edit out;
    // What the edit's parse found is what ours_in would, unless the text was read otherwise for
    // the edit (transcoded) or not at all (an encoding refused): then it is read for it alone.
    if (transcoded(text) || !unwritable_problem(text).empty()) out.held = xml_ours_in(rules, text);
    else out.held = edit.outcome == xml_outcome::unloadable ? ours::unknown : edit.entries > 0 ? ours::some : ours::none;
    out.problem = std::move(edit.problem);
    out.entries = edit.entries;
    out.container_line = edit.container_line;
    out.container = rules.container;
    switch (edit.outcome) {
        case xml_outcome::unloadable: out.outcome = edit_outcome::unloadable; break;
        case xml_outcome::no_container: out.outcome = edit_outcome::no_container; break;
        case xml_outcome::already_there: out.outcome = edit_outcome::already_there; break;
        case xml_outcome::unsaveable: out.outcome = edit_outcome::unsaveable; break;
        case xml_outcome::added:
            out.outcome = edit_outcome::changed;
            out.text = std::move(edit.text);
            out.says_configured = true;
            break;
    }
    return out;
}

// Hands back the text xml_install made and ignores the first argument, so `edit` must be a changed
// one.
std::string xml_installed_text(std::string, const install_edit& edit) { return edit.text; }

bool xml_save(const std::string& path, std::string, const install_edit& edit, std::string& reason,
              file_ops::expected_target* expected) {
    const file_ops::fs_result error = file_ops::replace_file(path, edit.text, expected);
    if (error) reason = error->text();
    return !error;
}

std::vector<std::string> xml_installed_forms(const xml_rules& rules, const std::string& original) {
    // A second run finds its entry and leaves the file: one form.
    const xml_edit edit = registered(rules, original);
    if (edit.outcome == xml_outcome::added) return {edit.text};
    return {};
}

// The file without our entries, unless its original had such an entry (then it is not ours).
namespace {

// The file `now` less our entries, as `doc` (parsed from it) and `ours` say, each new text
// read back against it like the installer's.
struct taking_out {
    xml_reading reading;
    xml_change change;

    taking_out(const std::string& now, const tinyxml2::XMLDocument& doc, const std::vector<tinyxml2::XMLElement*>& ours)
        : reading(reading_of(now, doc)) {
        change.holds_text = reading.holds_text;
        // By a map: a file of many entries of ours would otherwise be searched once for each.
        std::unordered_map<const tinyxml2::XMLElement*, int> number;
        for (std::size_t i = 0; i < reading.order.size(); ++i) number.emplace(reading.order[i], static_cast<int>(i));
        for (const tinyxml2::XMLElement* element : ours) {
            const auto it = number.find(element);
            change.removed.insert(it == number.end() ? -1 : it->second);
        }
    }
};

}  // namespace

namespace {

// xml_without_ours with `now` parsed into `doc` (`loaded`: with success), and whether its copy
// holds entries of ours. The document goes once the new text is printed: it is not held beside
// the new text's load and read-back.
undo without_ours_in(const xml_rules& rules, const std::string& now, std::unique_ptr<tinyxml2::XMLDocument> doc,
                     bool loaded, bool copy_holds_ours) {
    if (!loaded) return {verdict::failed, {}, std::string("it does not load: ") + shown_text(doc->ErrorStr())};
    tinyxml2::XMLElement* list = rules.list(*doc);
    if (!list || copy_holds_ours) return {};
    std::vector<tinyxml2::XMLElement*> ours;
    for (auto* child = list->FirstChildElement(); child; child = child->NextSiblingElement())
        if (is_named(*child, rules.entry_name)) ours.push_back(child);
    if (ours.empty()) return {};
    xml_change change;
    undo out{verdict::unconfigured, {}, {}};
    {
        const taking_out cut(now, *doc, ours);
        for (auto* child : ours) list->DeleteChild(child);
        print_into(*doc, cut.reading, out.text);
        change = cut.change;
    }
    doc.reset();
    if (loads_again(out.text, out.reason, nullptr) < 0) return {verdict::failed, {}, out.reason};
    if (!(out.reason = meaning_differs(now, out.text, change)).empty()) return {verdict::failed, {}, out.reason};
    return out;
}

}  // namespace

undo xml_without_ours(const xml_rules& rules, const std::string& now, const std::string& copy) {
    if (std::string problem = unwritable_problem(now); !problem.empty()) return {verdict::failed, {}, problem};
    auto doc = std::make_unique<tinyxml2::XMLDocument>();
    const bool loaded = parse_as_read(*doc, now) == tinyxml2::XML_SUCCESS;
    if (loaded && !rules.list(*doc)) return {};
    const bool copy_holds_ours = entries_in(rules, copy) > 0;
    return without_ours_in(rules, now, std::move(doc), loaded, copy_holds_ours);
}

undo xml_take_out(const xml_rules& rules, const std::string& now) {
    if (std::string problem = unwritable_problem(now); !problem.empty()) return {verdict::failed, {}, problem};
    tinyxml2::XMLDocument doc;
    const std::string parsed = parser_text(now);
    if (doc.Parse(parsed.data(), parsed.size()) != tinyxml2::XML_SUCCESS)
        return {verdict::failed, {}, std::string("it does not load: ") + shown_text(doc.ErrorStr())};
    tinyxml2::XMLElement* list = rules.list(doc);
    std::vector<tinyxml2::XMLElement*> ours;
    for (auto* child = list ? list->FirstChildElement() : nullptr; child; child = child->NextSiblingElement())
        if (is_named(*child, rules.entry_name)) ours.push_back(child);
    if (ours.empty()) return {};
    const taking_out cut(now, doc, ours);
    undo out{verdict::taken_out, cut_out(parsed, doc, ours), {}};
    // The cut is of the text as parsed: in ISO-8859-1 again, each character its one byte.
    if (cut.reading.latin1) {
        std::string bytes;
        for (std::size_t i = 0; i < out.text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(out.text[i]);
            if (c >= 0xC0 && i + 1 < out.text.size())
                bytes += static_cast<char>((c & 0x1F) << 6 | (static_cast<unsigned char>(out.text[++i]) & 0x3F));
            else
                bytes += static_cast<char>(c);
        }
        out.text = std::move(bytes);
    }
    // Text the cut cannot place is printed as the installer prints it: the same document.
    if (out.text.empty() && !printed_form(doc, cut.reading, out.text, out.reason)) return {verdict::failed, {}, out.reason};
    if (!(out.reason = meaning_differs(now, out.text, cut.change)).empty()) return {verdict::failed, {}, out.reason};
    return out;
}

against_copy xml_judge_against(const xml_rules& rules, const edited_file& row, const std::string& now,
                               const std::string& copy, bool take_out) {
    // A text the parser reads transcoded, or refuses by its encoding, is parsed otherwise for
    // each question: asked one by one.
    for (const std::string* text : {&now, &copy})
        if (transcoded(*text) || !unwritable_problem(*text).empty()) return judged_by_members(row, now, copy, take_out);
    auto ours_of = [](int entries) { return entries < 0 ? ours::unknown : entries > 0 ? ours::some : ours::none; };
    against_copy out;
    xml_change change;
    bool form = false;  // the copy's installed form prints as `now`
    {
        tinyxml2::XMLDocument doc;
        const bool loaded = doc.Parse(copy.data(), copy.size()) == tinyxml2::XML_SUCCESS;
        tinyxml2::XMLElement* list = loaded ? rules.list(doc) : nullptr;
        const int entries = !loaded ? -1 : list ? count_named(*list, rules.entry_name) : 0;
        out.copy_installed = entries > 0;
        if (now == copy) {
            if (out.copy_installed) out.in_now = ours_of(entries);
            return out;
        }
        // The copy's one form (an install over a copy with our entry, or without the element,
        // leaves the file as it is), printed against `now` rather than into a text of its own.
        if (list && entries == 0) {
            form = prints_as(doc, with_entry(rules, copy, doc, *list, change), now);
        }
    }
    // `now` parsed once: as the form's load again, when it is the form's text, and for what it
    // holds of ours and what is left without them.
    auto doc = std::make_unique<tinyxml2::XMLDocument>();
    bool loaded = doc->Parse(now.data(), now.size()) == tinyxml2::XML_SUCCESS;
    tinyxml2::XMLElement* list = loaded ? rules.list(*doc) : nullptr;
    out.in_now = ours_of(!loaded ? -1 : list ? count_named(*list, rules.entry_name) : 0);
    if (out.copy_installed && out.in_now == ours::some) return out;  // the copy has no form
    if (out.in_now == ours::none) return out;
    if (form && loaded) {
        // The form as the installer gives it: it loads again (it is `now`, which loaded), and it
        // reads back as the copy plus our entry. The read-back holds both texts in its parsers:
        // not beside a document too.
        doc.reset();
        out.is_form = now.size() > file_ops::largest_file || meaning_differs(copy, now, change).empty();
        if (out.is_form) return out;
        doc = std::make_unique<tinyxml2::XMLDocument>();
        loaded = doc->Parse(now.data(), now.size()) == tinyxml2::XML_SUCCESS;
    }
    out.without = without_ours_in(rules, now, std::move(doc), loaded, out.copy_installed);
    return out;
}
