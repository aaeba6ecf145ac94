// /jci/bds/BdsConfiguration.xml: the Bluetooth service daemon's list of services. Ours is an
// "AndroidAuto" serialPort, appended with the id after the list's last readable one.
#include "platform/xml_file.h"

namespace {

// The first "serviceConfiguration" child element of the document's first top-level node.
tinyxml2::XMLElement* service_list(tinyxml2::XMLDocument& doc) {
    // An empty document gives null. The first node counts even when it is a declaration or a
    // comment, which has no child elements, so the list is then not found.
    tinyxml2::XMLNode* top = doc.FirstChild();
    return top ? top->FirstChildElement("serviceConfiguration") : nullptr;
}

// Widened before the 1 is added: a last id of 2147483647 gives 2147483648 instead of overflowing
// an int.
void append(tinyxml2::XMLElement& list) { append_bds_entry(list, std::int64_t{last_readable_id(list)} + 1); }

std::vector<std::string> installed_forms(const std::string& original) { return xml_installed_forms(bds_rules, original); }
ours ours_in(const std::string& text) { return xml_ours_in(bds_rules, text); }
install_edit install(const std::string& text) { return xml_install(bds_rules, text); }
bool looks_installed(const std::string& text) { return entries_in(bds_rules, text) > 0; }
undo without_ours(const std::string& now, const std::string& copy) { return xml_without_ours(bds_rules, now, copy); }
undo take_out(const std::string& now) { return xml_take_out(bds_rules, now); }
against_copy judge_against(const std::string& now, const std::string& copy, bool take_out);

}  // namespace

const xml_rules bds_rules{"AndroidAuto", "serviceConfiguration", service_list, append, nullptr};

const edited_file bds_file{
    .path = "/jci/bds/BdsConfiguration.xml",
    .step = "install_bds",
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

void append_bds_entry(tinyxml2::XMLElement& service_configuration, std::int64_t id) {
    // Goes in as the list's last child; attributes keep the order of the calls below.
    tinyxml2::XMLElement* entry = service_configuration.InsertNewChildElement("serialPort");
    entry->SetAttribute("id", id);
    entry->SetAttribute("name", bds_rules.entry_name);
    entry->SetAttribute("noOfInstances", 1);
    // tinyxml2 writes a bool as the word "false" or "true", not as a digit.
    entry->SetAttribute("critical", false);
    entry->SetAttribute("enabled", true);
    entry->SetAttribute("uuidServer", "4DE17A0052CB11E6BDF40800200C9A66");
    entry->SetAttribute("uuidClient", "4DE17A0052CB11E6BDF40800200C9A66");
    entry->SetAttribute("writeDelay", 3);
}

namespace {

against_copy judge_against(const std::string& now, const std::string& copy, bool take_out) {
    return xml_judge_against(bds_rules, bds_file, now, copy, take_out);
}

}  // namespace
