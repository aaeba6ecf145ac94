#include "registration/registration.h"

#include <cstring>

#include "ini/ini.h"

namespace fs = std::filesystem;

fs::path backup_copy(const fs::path& backup_root, const std::string& file) {
    return backup_root / fs::path(file).relative_path();
}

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

tinyxml2::XMLElement* bds_service_list(tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLNode* top = doc.FirstChild();
    return top ? top->FirstChildElement("serviceConfiguration") : nullptr;
}

tinyxml2::XMLNode* sm_container(tinyxml2::XMLDocument& doc) {
    // The first top-level node is the XML declaration; the service table is the one after it.
    tinyxml2::XMLNode* first = doc.FirstChild();
    return first ? first->NextSibling() : nullptr;
}

tinyxml2::XMLElement* sm_services(tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLNode* container = sm_container(doc);
    return container ? container->FirstChildElement("services") : nullptr;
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

void append_bds_entry(tinyxml2::XMLElement& service_configuration, std::int64_t id) {
    tinyxml2::XMLElement* entry = service_configuration.InsertNewChildElement("serialPort");
    entry->SetAttribute("id", id);
    entry->SetAttribute("name", bds_entry_name);
    entry->SetAttribute("noOfInstances", 1);
    entry->SetAttribute("critical", false);
    entry->SetAttribute("enabled", true);
    entry->SetAttribute("uuidServer", "4DE17A0052CB11E6BDF40800200C9A66");
    entry->SetAttribute("uuidClient", "4DE17A0052CB11E6BDF40800200C9A66");
    entry->SetAttribute("writeDelay", 3);
}

void append_sm_entry(tinyxml2::XMLElement& services) {
    tinyxml2::XMLElement* entry = services.InsertNewChildElement("service");
    entry->SetAttribute("type", "process");
    entry->SetAttribute("name", sm_entry_name);
    entry->SetAttribute("path", "/mnt/data_persist/dev/bin/dorvale");
    entry->SetAttribute("autorun", "yes");
    entry->SetAttribute("reset_board", "no");
    entry->SetAttribute("retry_count", 6);
    entry->SetAttribute("args", "");
    for (const char* dependency : {"bds", "audio_manager"}) {
        tinyxml2::XMLElement* child = entry->InsertNewChildElement("dependency");
        child->SetAttribute("type", "service");
        child->SetAttribute("value", dependency);
    }
}

namespace {

// Parses `text`, finds the element to register in, and appends our entry unless it is there.
template <typename Find, typename Append>
xml_edit registered(const std::string& text, const char* name, Find find, Append append) {
    xml_edit edit;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
        edit.problem = doc.ErrorStr();
        return edit;
    }
    tinyxml2::XMLElement* list = find(doc, edit);
    if (!list) {
        edit.outcome = xml_outcome::no_container;
        return edit;
    }
    edit.entries = count_named(*list, name);
    if (edit.entries > 0) {
        edit.outcome = xml_outcome::already_there;
        return edit;
    }
    append(*list);
    edit.outcome = printed_form(doc, edit.text, edit.problem) ? xml_outcome::added : xml_outcome::unsaveable;
    return edit;
}

}  // namespace

xml_edit bds_registered(const std::string& text) {
    return registered(
        text, bds_entry_name, [](tinyxml2::XMLDocument& doc, xml_edit&) { return bds_service_list(doc); },
        [](tinyxml2::XMLElement& list) { append_bds_entry(list, std::int64_t{last_readable_id(list)} + 1); });
}

xml_edit sm_registered(const std::string& text) {
    return registered(
        text, sm_entry_name,
        [](tinyxml2::XMLDocument& doc, xml_edit& edit) {
            if (tinyxml2::XMLNode* container = sm_container(doc)) edit.container_line = container->GetLineNum();
            return sm_services(doc);
        },
        append_sm_entry);
}

namespace {

// The preference file `text` as a model, with both preferences set.
ini_document prefs_model(std::string text) {
    ini_document prefs;
    read_ini_text(std::move(text), prefs);
    // One value at a time: adding the second key may move the first one's storage.
    for (const char* key : prefs_keys) prefs.find_or_append(prefs_section).find_or_append(key) = "1";
    return prefs;
}

}  // namespace

// Both merge over the text just read: its line marks are reused, nothing is read again.
std::string prefs_set(std::string text) { return merged_over_read_text(prefs_model(std::move(text))); }

bool save_prefs_set(const std::string& path, std::string text, std::string& reason) {
    return save_over_read_text(path, prefs_model(std::move(text)), reason);
}
