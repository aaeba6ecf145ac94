// The uninstaller's decisions on file texts: what is ours, what goes back, what stays.
#include "uninstaller/uninstaller.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/opera.h"
#include "platform/xml_file.h"

namespace {

const std::string bds_original =
    "<bdsConfig>\n    <serviceConfiguration>\n        <hfp id=\"1\" name=\"HandsFree\"/>\n"
    "    </serviceConfiguration>\n</bdsConfig>\n";
const std::string sm_original =
    "<?xml version=\"1.0\"?>\n<sm_config>\n    <services>\n        <service name=\"bds\"/>\n    </services>\n"
    "</sm_config>\n";
const std::string prefs_original = "[Install]\r\nv=1\r\n\r\n[User Prefs]\r\nUser JavaScript=0\r\nHome=x\r\n";

// The text the installer's first run leaves over `text`; empty when it leaves the file as it is.
std::string installed(const platform_file* kind, const std::string& text) {
    const std::vector<std::string> forms = kind->installed_forms(text);
    return forms.empty() ? std::string() : forms.front();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

struct undo_case {
    const char* name;
    const platform_file* kind;
    std::string now;
    const std::string* copy;  // null: no copy
    verdict what;
    std::string text;  // the new bytes, where the file gets new ones
    bool take_out = false;
};

}  // namespace

TEST(plan_undo, decides_what_is_ours_from_the_copy) {
    const std::string bds_installed = installed(&bds_file, bds_original);
    const std::string sm_installed = installed(&sm_file, sm_original);
    const std::string prefs_installed = installed(&opera_file, prefs_original);
    const std::string bds_with_ours_before = replaced(bds_original, "    </serviceConfiguration>",
                                                      "        <x name=\"AndroidAuto\"/>\n    </serviceConfiguration>");
    const std::string prefs_without_section = "[Install]\nv=1\n";
    const std::string prefs_all_ones = "[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n";
    const std::string prefs_all_ones_crlf = "[User Prefs]\r\nUser JavaScript=1\r\nAllow File XMLHttpRequest=1\r\n";
    const std::string firmware_sm = "<?xml version='1.0'?>\r\n<sm_config>\r\n\t<services>\r\n\t\t<service name='gps'/>\r\n"
                                    "\t\t<service name='dorvale' path='/old'/>\r\n\t</services> <!-- end -->\r\n</sm_config>\r\n";

    const undo_case cases[] = {
        {"untouched", &bds_file, bds_original, &bds_original, verdict::not_configured, ""},
        {"installed", &bds_file, bds_installed, &bds_original, verdict::restored, bds_original},
        {"installed service table", &sm_file, sm_installed, &sm_original, verdict::restored, sm_original},
        {"installed preferences, CR LF and all", &opera_file, prefs_installed, &prefs_original,
         verdict::restored, prefs_original},
        {"installed twice", &opera_file, opera_set(prefs_installed), &prefs_original, verdict::restored,
         prefs_original},
        {"another service added since", &bds_file,
         replaced(bds_installed, "    </serviceConfiguration>", "        <map id=\"7\" name=\"Map\"/>\n    </serviceConfiguration>"),
         &bds_original, verdict::unconfigured,
         replaced(bds_original, "    </serviceConfiguration>", "        <map id=\"7\" name=\"Map\"/>\n    </serviceConfiguration>")},
        {"rewritten in another layout", &sm_file,
         "<?xml version=\"1.0\"?><sm_config><services><service name=\"bds\"/><service name=\"dorvale\"/>"
         "<service name=\"gps\"/></services></sm_config>",
         &sm_original, verdict::unconfigured,
         "<?xml version=\"1.0\"?>\n<sm_config>\n    <services>\n        <service name=\"bds\"/>\n"
         "        <service name=\"gps\"/>\n    </services>\n</sm_config>\n"},
        // A copy that holds our work too cannot say what of it is ours: the file keeps it.
        {"an entry by our name that predates us stays", &bds_file,
         replaced(bds_with_ours_before, "name=\"HandsFree\"", "name=\"HandsFree2\""), &bds_with_ours_before,
         verdict::kept_with_ours, ""},
        {"the copy holds our work too, and the file is the copy", &sm_file, sm_installed, &sm_installed,
         verdict::kept_with_ours, ""},
        {"the copy holds our work too, and the installer rewrote it", &opera_file, opera_set(prefs_all_ones_crlf),
         &prefs_all_ones_crlf, verdict::restored_with_ours, prefs_all_ones_crlf},
        {"the copy holds our work, the file none of it", &sm_file, sm_original, &sm_installed, verdict::not_configured, ""},
        {"no copy, preferences without their section", &opera_file, prefs_without_section, nullptr,
         verdict::not_configured, ""},
        {"no copy, a service table without its list", &sm_file, "<?xml version=\"1.0\"?>\n<sm_config>\n</sm_config>\n",
         nullptr, verdict::not_configured, ""},
        // Asked to, our work goes from the file as it stands, every other byte kept.
        {"taken out: no copy", &sm_file, sm_installed, nullptr, verdict::taken_out, sm_original, true},
        {"taken out: the copy holds our work too", &sm_file, sm_installed, &sm_installed, verdict::taken_out,
         sm_original, true},
        {"taken out: a firmware's own layout", &sm_file, firmware_sm, nullptr, verdict::taken_out,
         replaced(firmware_sm, "\t\t<service name='dorvale' path='/old'/>\r\n", ""), true},
        {"taken out: on one line with others", &bds_file,
         "<bdsConfig><serviceConfiguration><hfp name='HandsFree'/><x name=\"AndroidAuto\"><y/></x><z/>"
         "</serviceConfiguration></bdsConfig>",
         nullptr, verdict::taken_out, "<bdsConfig><serviceConfiguration><hfp name='HandsFree'/><z/></serviceConfiguration></bdsConfig>",
         true},
        {"taken out: preferences, CR LF kept", &opera_file,
         "[User Prefs]\r\nUser JavaScript=1\r\nHome=x\r\n Allow File XMLHttpRequest = 1\r\n[Z]\r\nUser JavaScript=1\r\n", nullptr,
         verdict::taken_out, "[User Prefs]\r\nHome=x\r\n[Z]\r\nUser JavaScript=1\r\n", true},
        {"taken out: the section's header stays", &opera_file, "[Install]\nv=1\n[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1",
         nullptr, verdict::taken_out, "[Install]\nv=1\n[User Prefs]\n", true},
        {"taken out only where nothing else can: a copy that holds none", &bds_file, bds_installed, &bds_original,
         verdict::restored, bds_original, true},
        {"taken out: nothing of ours", &bds_file, bds_original, nullptr, verdict::not_configured, "", true},
        {"changed, nothing of ours in it", &bds_file, replaced(bds_original, "HandsFree", "Hands"),
         &bds_original, verdict::not_configured, ""},
        {"changed into text that does not load", &bds_file, "<bdsConfig>", &bds_original, verdict::failed, ""},
        {"no copy, our entry there", &sm_file, sm_installed, nullptr, verdict::original_unknown, ""},
        {"no copy, nothing of ours", &bds_file, bds_original, nullptr, verdict::not_configured, ""},
        {"no copy, both preferences 1", &opera_file, prefs_all_ones, nullptr, verdict::original_unknown, ""},
        {"no copy, one preference 0", &opera_file, replaced(prefs_all_ones, "Script=1", "Script=0"), nullptr,
         verdict::not_configured, ""},
        {"another preference changed: ours back to the original's value, or out", &opera_file,
         replaced(prefs_installed, "Home=x", "Home=y"), &prefs_original, verdict::unconfigured,
         "[Install]\nv=1\n\n[User Prefs]\nUser JavaScript=0\nHome=y\n"},
        {"one of ours removed by hand is not added back", &opera_file,
         "[Install]\nv=2\n\n[User Prefs]\nHome=x\nAllow File XMLHttpRequest=1\n", &prefs_original,
         verdict::unconfigured, "[Install]\nv=2\n\n[User Prefs]\nHome=x\n"},
        {"one of ours set back by hand", &opera_file,
         "[Install]\nv=1\n\n[User Prefs]\nUser JavaScript=0\nHome=x\n", &prefs_original, verdict::not_configured, ""},
        // A firmware's own values for our keys, none of them "1", stay: the copy is stale.
        {"a firmware's preferences, nothing of ours in them", &opera_file,
         "[User Prefs]\nHome=z\nUser JavaScript=0\nAllow File XMLHttpRequest=0\n", &prefs_original,
         verdict::not_configured, ""},
        {"ours set by hand to another value, one left at 1", &opera_file,
         "[Install]\nv=1\n\n[User Prefs]\nUser JavaScript=5\nHome=x\nAllow File XMLHttpRequest=1\n", &prefs_original,
         verdict::unconfigured, "[Install]\nv=1\n\n[User Prefs]\nUser JavaScript=0\nHome=x\n"},
        {"a firmware's service table in its own layout, nothing of ours", &sm_file,
         "<sm_config>\n\t<services>\n\t\t<service name='gps'/>\n\t</services>\n</sm_config>\n", &sm_original,
         verdict::not_configured, ""},
        {"the section we brought goes", &opera_file,
         replaced(opera_set(prefs_without_section), "v=1", "v=2"), &prefs_without_section, verdict::unconfigured,
         "[Install]\nv=2\n"},
        {"the section we brought stays with another key in it", &opera_file,
         "[Install]\nv=1\n[User Prefs]\nUser JavaScript=1\nZoom=2\n", &prefs_without_section, verdict::unconfigured,
         "[Install]\nv=1\n[User Prefs]\nZoom=2\n"},
    };
    for (const undo_case& c : cases) {
        const undo u = plan_undo(*c.kind, c.now, c.copy, c.take_out);
        EXPECT_EQ(u.what, c.what) << c.name << ": " << u.reason;
        if (c.what == verdict::restored || c.what == verdict::unconfigured || c.what == verdict::restored_with_ours ||
            c.what == verdict::taken_out) {
            EXPECT_EQ(u.text, c.text) << c.name;
        }
        if (c.what == verdict::failed) {
            EXPECT_NE(u.reason, "") << c.name;
        }
    }
}
