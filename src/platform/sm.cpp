// /jci/sm/sm.conf: the service manager's table. Ours is a "dorvale" process service that
// starts /mnt/data_persist/dev/bin/dorvale after bds and audio_manager.
#include "platform/layout.h"
#include "platform/xml_file.h"

namespace {

// The node that holds the table: the document's second top-level node, of any kind (the first
// is the XML declaration).
tinyxml2::XMLNode* container(tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLNode* first = doc.FirstChild();
    return first ? first->NextSibling() : nullptr;
}

int container_line(tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLNode* node = container(doc);
    return node ? node->GetLineNum() : 0;
}

// The table: the first "services" child element of that node.
tinyxml2::XMLElement* services(tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLNode* node = container(doc);
    return node ? node->FirstChildElement("services") : nullptr;
}

std::vector<std::string> installed_forms(const std::string& original) { return xml_installed_forms(sm_rules, original); }
ours ours_in(const std::string& text) { return xml_ours_in(sm_rules, text); }
install_edit install(const std::string& text) { return xml_install(sm_rules, text); }
bool looks_installed(const std::string& text) { return entries_in(sm_rules, text) > 0; }
undo without_ours(const std::string& now, const std::string& copy) { return xml_without_ours(sm_rules, now, copy); }
undo take_out(const std::string& now) { return xml_take_out(sm_rules, now); }
against_copy judge_against(const std::string& now, const std::string& copy, bool take_out);

}  // namespace

const xml_rules sm_rules{"dorvale", "services", services, append_sm_entry, container_line};

const edited_file sm_file{
    .path = "/jci/sm/sm.conf",
    .step = "setup_sm",
    .ours_in = ours_in,
    .install = install,
    .installed_text = xml_installed_text,
    .save = xml_save,
    .installed_forms = installed_forms,
    .looks_installed = looks_installed,
    .without_ours = without_ours,
    .judge_against = judge_against,
    .take_out = take_out,
};

void append_sm_entry(tinyxml2::XMLElement& table) {
    tinyxml2::XMLElement* entry = table.InsertNewChildElement("service");
    entry->SetAttribute("type", "process");
    entry->SetAttribute("name", sm_rules.entry_name);
    entry->SetAttribute("path", application_path);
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

against_copy judge_against(const std::string& now, const std::string& copy, bool take_out) {
    return xml_judge_against(sm_rules, sm_file, now, copy, take_out);
}

}  // namespace
