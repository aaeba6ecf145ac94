#include "platform/xml_file.h"

#include <cstring>

#include "fs/file_ops.h"

bool printed_form(const tinyxml2::XMLDocument& doc, std::string& text, std::string& reason) {
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    text.assign(printer.CStr(), printer.CStrSize() - 1);
    // The parser accepts some documents (text after the root element) whose printed form it
    // then rejects: saved, such a file could no longer be loaded by anyone.
    tinyxml2::XMLDocument check;
    if (check.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS) return true;
    reason = std::string("the new text would not load: ") + check.ErrorStr();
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
        edit.problem = doc.ErrorStr();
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
        return {verdict::failed, {}, std::string("it does not load: ") + doc.ErrorStr()};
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
