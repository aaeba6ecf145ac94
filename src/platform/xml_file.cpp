#include "platform/xml_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fs/file_ops.h"

bool printed_form(const tinyxml2::XMLDocument& doc, std::string& text, std::string& reason) {
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    text.assign(printer.CStr(), printer.CStrSize() - 1);
    // The parser accepts some documents (text after the root element) whose printed form it
    // then rejects: saved, such a file could no longer be loaded by anyone.
    tinyxml2::XMLDocument check;
    if (check.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS) return true;
    reason = std::string("the new text would not load: ") + shown_text(check.ErrorStr());
    return false;
}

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
    int depth = 0;
    for (std::size_t i = at; (i = text.find('<', i)) != none;) {
        std::size_t end;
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
std::pair<std::size_t, std::size_t> element_span(const std::string& text, const tinyxml2::XMLElement& element) {
    std::size_t line = 0;
    for (int n = 1; n < element.GetLineNum(); ++n)
        if ((line = text.find('\n', line)) == none) return {none, none};
        else ++line;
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
    bool found = true;
    for (tinyxml2::XMLElement* element : elements) {
        auto [from, to] = element_span(text, *element);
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

xml_edit registered(const xml_rules& rules, const std::string& text) {
    xml_edit edit;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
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
    rules.append(*list);
    edit.outcome = printed_form(doc, edit.text, edit.problem) ? xml_outcome::added : xml_outcome::unsaveable;
    return edit;
}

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
undo xml_without_ours(const xml_rules& rules, const std::string& now, const std::string& copy) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(now.data(), now.size()) != tinyxml2::XML_SUCCESS)
        return {verdict::failed, {}, std::string("it does not load: ") + shown_text(doc.ErrorStr())};
    tinyxml2::XMLElement* list = rules.list(doc);
    if (!list || entries_in(rules, copy) > 0) return {};
    std::vector<tinyxml2::XMLElement*> ours;
    for (auto* child = list->FirstChildElement(); child; child = child->NextSiblingElement())
        if (is_named(*child, rules.entry_name)) ours.push_back(child);
    if (ours.empty()) return {};
    for (auto* child : ours) list->DeleteChild(child);
    undo out{verdict::unconfigured, {}, {}};
    if (!printed_form(doc, out.text, out.reason)) return {verdict::failed, {}, out.reason};
    return out;
}

undo xml_take_out(const xml_rules& rules, const std::string& now) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(now.data(), now.size()) != tinyxml2::XML_SUCCESS)
        return {verdict::failed, {}, std::string("it does not load: ") + shown_text(doc.ErrorStr())};
    tinyxml2::XMLElement* list = rules.list(doc);
    std::vector<tinyxml2::XMLElement*> ours;
    for (auto* child = list ? list->FirstChildElement() : nullptr; child; child = child->NextSiblingElement())
        if (is_named(*child, rules.entry_name)) ours.push_back(child);
    if (ours.empty()) return {};
    undo out{verdict::taken_out, cut_out(now, doc, ours), {}};
    // Text the cut cannot place is printed as the installer prints it: the same document.
    if (out.text.empty() && !printed_form(doc, out.text, out.reason)) return {verdict::failed, {}, out.reason};
    return out;
}
