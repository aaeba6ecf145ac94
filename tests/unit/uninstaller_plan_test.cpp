// The uninstaller's decisions on file texts: what is ours, what goes back, what stays.
#include "uninstaller/uninstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/layout.h"
#include "platform/opera.h"
#include "platform/xml_file.h"
#include "temp_dir.h"

using namespace uninstaller;

namespace {

const std::string bds_original =
    "<bdsConfig>\n    <serviceConfiguration>\n        <hfp id=\"1\" name=\"HandsFree\"/>\n"
    "    </serviceConfiguration>\n</bdsConfig>\n";
const std::string sm_original =
    "<?xml version=\"1.0\"?>\n<sm_config>\n    <services>\n        <service name=\"bds\"/>\n    </services>\n"
    "</sm_config>\n";
// One of our two keys is present with 0 and the other absent, so undoing has to cover both ways
// back: User JavaScript to its old value, Allow File XMLHttpRequest out altogether. The CR LF line
// ends let the rows tell a restored copy, which has them, from an edited text, which comes out
// with LF.
const std::string prefs_original = "[Install]\r\nv=1\r\n\r\n[User Prefs]\r\nUser JavaScript=0\r\nHome=x\r\n";

// The text the installer's first run leaves over `text`; empty when it leaves the file as it is.
std::string installed(const edited_file* kind, const std::string& text) {
    const std::vector<std::string> forms = kind->installed_forms(text);
    return forms.empty() ? std::string() : forms.front();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced. If from is missing, the check fails and the replace
    // at npos then throws std::out_of_range, so no row runs on a text that was not changed.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

struct undo_case {
    const char* name;
    const edited_file* kind;
    std::string now;
    const std::string* copy;  // null: no copy
    verdict what;
    std::string text;  // the new bytes, where the file gets new ones
    bool take_out = false;
};

}  // namespace

// The copy settles whose work is whose. A file that equals what the installer makes of its copy
// goes back to the copy's bytes; one changed since loses only our part. Our work without a copy is
// original_unknown, and our work that the copy holds too is left in place. In these last two cases
// take_out removes ours from the present text instead.
TEST(plan_undo, decides_what_is_ours_from_the_copy) {
    const std::string bds_installed = installed(&bds_file, bds_original);
    const std::string sm_installed = installed(&sm_file, sm_original);
    const std::string prefs_installed = installed(&opera_file, prefs_original);
    // A copy that already has an entry by our name. In its row the file differs from it only by
    // HandsFree2, and the entry stays, since nothing shows who put it there.
    const std::string bds_with_ours_before = replaced(bds_original, "    </serviceConfiguration>",
                                                      "        <x name=\"AndroidAuto\"/>\n    </serviceConfiguration>");
    // No [User Prefs] here, so the installer brings the section itself. Undoing takes the header
    // out again with our keys, but Zoom=2 added under it keeps the header in place.
    const std::string prefs_without_section = "[Install]\nv=1\n";
    // Without a copy, preferences count as ours only when both keys are 1: this text gives
    // original_unknown, and the same one with User JavaScript=0 gives not_configured.
    const std::string prefs_all_ones = "[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n";
    // Serves as a copy that holds our work. The installer's rewrite of it goes back to these exact
    // bytes under restored_with_ours, CR LF included.
    const std::string prefs_all_ones_crlf = "[User Prefs]\r\nUser JavaScript=1\r\nAllow File XMLHttpRequest=1\r\n";
    // Tabs, single quotes, CR LF and a comment after the list are all things that writing the
    // document anew could disturb. Taking the entry out removes exactly its line, indentation and
    // line end included.
    const std::string firmware_sm = "<?xml version='1.0'?>\r\n<sm_config>\r\n\t<services>\r\n\t\t<service name='gps'/>\r\n"
                                    "\t\t<service name='dorvale' path='/old'/>\r\n\t</services> <!-- end -->\r\n</sm_config>\r\n";

    // Our XML entry is found by name, not by layout: a service table rewritten on one line still
    // loses it and keeps gps, and comes out in the original's layout. Preferences go by value:
    // with one of our keys still at 1, the other goes back to the original's 0 even from a 5, yet
    // with neither at 1 the file is not_configured. Taking out touches only keys under [User
    // Prefs], so the same key under [Z] stays.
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
        // These four verdicts come with new bytes for the file. For the others the table leaves
        // text empty and the plan's text is not checked.
        if (c.what == verdict::restored || c.what == verdict::unconfigured || c.what == verdict::restored_with_ours ||
            c.what == verdict::taken_out) {
            EXPECT_EQ(u.text, c.text) << c.name;
        }
        // A failure has to explain itself; the row that gets here is the lone start tag, which
        // does not load as XML.
        if (c.what == verdict::failed) {
            EXPECT_NE(u.reason, "") << c.name;
        }
    }
}

// The user script's state at an uninstall, from its copy, the record and what is at its name.
// A script that is there is the head unit's own, whatever the record says of a file copy; it is
// back already only as the recorded copy, byte for byte or, for a link, by its text. A link copy
// counts only as the record names it; a directory there never.
TEST(examine_script, judges_the_script_by_its_copy_and_the_record) {
    namespace fs = std::filesystem;
    enum class entry { none, v1, v2, link_a, link_b, dangling, directory };
    enum class named { as_found, otherwise, not_at_all, no_record };
    struct script_case {
        const char* name;
        entry copy, script;
        named record;
        script_state state;
        const char* reason;  // the start of a text in it, for unreadable
    };
    const script_case cases[] = {
        {"no copy", entry::none, entry::none, named::no_record, script_state::no_copy, ""},
        {"a file copy, no script", entry::v1, entry::none, named::as_found, script_state::missing, ""},
        {"a file copy, no script, no record", entry::v1, entry::none, named::no_record, script_state::missing, ""},
        {"a file copy unlike its line, no script", entry::v1, entry::none, named::otherwise, script_state::unreadable,
         "differs from its line in the record"},
        {"a file copy not named, no script", entry::v1, entry::none, named::not_at_all, script_state::unreadable,
         "is not in the record"},
        {"the copy's bytes there", entry::v1, entry::v1, named::as_found, script_state::already_back, ""},
        {"other bytes there", entry::v1, entry::v2, named::as_found, script_state::there_again, ""},
        {"the copy's bytes there, the copy unlike its line", entry::v1, entry::v1, named::otherwise,
         script_state::there_again, ""},
        {"a script there, the copy not named", entry::v1, entry::v2, named::not_at_all, script_state::there_again, ""},
        {"a script there, no record", entry::v1, entry::v1, named::no_record, script_state::already_back, ""},
        {"a dangling link there", entry::v1, entry::dangling, named::as_found, script_state::there_again, ""},
        {"a link copy, no script", entry::link_a, entry::none, named::as_found, script_state::missing, ""},
        {"a link copy, the same link there", entry::link_a, entry::link_a, named::as_found, script_state::already_back, ""},
        {"a link copy, another link there", entry::link_a, entry::link_b, named::as_found, script_state::there_again, ""},
        {"a link copy, a file there", entry::link_a, entry::v1, named::as_found, script_state::there_again, ""},
        {"a link copy of another text than its line, the same link there", entry::link_a, entry::link_a,
         named::otherwise, script_state::unreadable, "differs from its line in the record"},
        {"a link copy not named, a script there", entry::link_a, entry::v1, named::not_at_all, script_state::unreadable,
         "is not in the record"},
        {"a link copy, no record", entry::link_a, entry::none, named::no_record, script_state::unreadable,
         "is a link, and there is no record"},
        {"a directory at the copy's name, a script there", entry::directory, entry::v1, named::no_record,
         script_state::unreadable, "the copy's name"},
    };
    for (const script_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string path = (dir.path / "unit/fps.js").string();
        const fs::path backup_root = dir.path / "backup";
        const removed_file script{.path = path.c_str(), .step = user_script.step, .not_kept = user_script.not_kept};
        const fs::path copy = backup_copy(backup_root, path);
        auto make = [](entry e, const fs::path& at) {
            fs::create_directories(at.parent_path());
            switch (e) {
                case entry::none: break;
                case entry::v1: write_text(at, "// v1\n"); break;
                case entry::v2: write_text(at, "// v2\n"); break;
                case entry::link_a: fs::create_symlink("../a.js", at); break;
                case entry::link_b: fs::create_symlink("../b.js", at); break;
                case entry::dangling: fs::create_symlink("../nowhere.js", at); break;
                case entry::directory: fs::create_directory(at); break;
            }
        };
        make(c.copy, copy);
        make(c.script, path);
        record_found record;
        record.path = (backup_root / "dorvale-copies").string();
        record.there = c.record != named::no_record;
        struct stat st;
        if (c.record == named::as_found || c.record == named::otherwise) {
            ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
            const std::string bytes = S_ISLNK(st.st_mode) ? fs::read_symlink(copy).string() : read_text(copy);
            record.read.copies.push_back(copy_entry(path, c.record == named::as_found ? bytes : bytes + "x", st));
        }
        const script_step step = examine_script(script, backup_root, record);
        EXPECT_EQ(step.state, c.state) << step.reason;
        EXPECT_EQ(step.link, c.copy == entry::link_a);
        if (c.state == script_state::unreadable) {
            EXPECT_NE(step.reason.find(c.reason), std::string::npos) << step.reason;
        }
        if (c.state == script_state::missing || c.state == script_state::already_back) {
            EXPECT_EQ(step.bytes, c.copy == entry::link_a ? "../a.js" : "// v1\n");
        }
    }
}
