// The XML platform files through the real programs: a save that would change what a file means
// is refused by the run and foreseen by its dry run; the dry runs' diffs apply where they say
// over large rewrites; and a sample of the corpus of other people's XML goes through install,
// install again, uninstall, and a lost tree taken out with --force-unconfigure.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "patch_check.h"
#include "platform/platform_file.h"
#include "sample_unit.h"
#include "sandbox.h"
#include "xml_corpus.h"

namespace fs = std::filesystem;

namespace {

// The diff of `path` in a dry run's output.
std::string diff_of(const std::string& out, const std::string& path) {
    const std::size_t at = out.find("--- " + path + "\n");
    if (at == std::string::npos) return {};
    std::istringstream in(out.substr(at));
    std::string diff;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || std::string(" +-@\\").find(line[0]) == std::string::npos) break;
        diff += line + "\n";
    }
    return diff;
}

// Whether the run logged a line that begins with `start` (its level and message).
bool said(const run_result& run, const std::string& start) {
    for (const std::string& line : messages(run.out))
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

}  // namespace

TEST(xml_dry_runs, diffs_apply_where_they_say) {
    for (const char* indent : {"\t", "  "}) {
        SCOPED_TRACE(std::string("indent '") + indent + "'");
        head_unit unit;
        const fs::path sm = unit.jci() / "sm/sm.conf";
        const std::string before = generated_table(indent, 4, 1500);
        write_text(sm, before);
        const run_result dry = run_installer(unit, {}, {"--dry-run"});
        ASSERT_EQ(dry.status, 0) << dry.out;
        ASSERT_EQ(run_installer(unit).status, 0);
        const std::string installed = read_text(sm);
        EXPECT_EQ(patch_misses(before, diff_of(dry.out, "/jci/sm/sm.conf"), installed), "");

        // Changed since (re-indented by hand): the uninstaller takes our entry out of it as it is.
        std::string changed;
        for (std::istringstream in(installed); !in.eof();) {
            std::string line;
            if (!std::getline(in, line)) break;
            std::size_t lead = line.find_first_not_of(' ');
            changed += std::string(lead == std::string::npos ? 0 : lead / 4, '\t') +
                       line.substr(lead == std::string::npos ? line.size() : lead) + "\n";
        }
        write_text(sm, changed);
        const run_result undry = run_uninstaller(unit, {}, {"--dry-run"});
        ASSERT_EQ(undry.status, 0) << undry.out;
        ASSERT_EQ(run_uninstaller(unit).status, 0);
        const std::string diff = diff_of(undry.out, "/jci/sm/sm.conf");
        ASSERT_NE(diff, "") << undry.out;
        EXPECT_EQ(patch_misses(changed, diff, read_text(sm)), "");
    }
}

TEST(xml_saves, one_that_would_change_the_meaning_is_refused_and_foreseen) {
    const std::string file = "<?xml version=\"1.0\"?>\n<sm_config>\n<services>\n<s>\n  <![CDATA[x]]>\n</s>\n"
                             "</services>\n</sm_config>\n";
    const std::string error = "ERROR Couldn't save /jci/sm/sm.conf: the saved text would read \"<![CDATA[x]]>\" where the "
                              "file has \"\\n  <![CDATA[x]]>\\n\" (line 4)";
    head_unit unit;
    write_text(unit.jci() / "sm/sm.conf", file);
    const run_result dry = run_installer(unit, {}, {"--dry-run"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_NE(dry.out.find(error + "\n"), std::string::npos) << dry.out;
    EXPECT_EQ(diff_of(dry.out, "/jci/sm/sm.conf"), "");
    const run_result run = run_installer(unit);
    EXPECT_EQ(messages(run.out), joined(joined(fresh_bds, {"INFO " + sm_backup_dir + " Created", "DEBUG 2", error}),
                                        fresh_opera));
    EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), file);
}

// Every 20th file of the corpus, grafted as the service table.
TEST(xml_corpus_sample, goes_through_both_programs) {
    const std::vector<corpus_file> files = manifest();
    ASSERT_FALSE(files.empty());
    const bool whole = std::getenv("DORVALE_XML_CORPUS_WHOLE") != nullptr;
    int tried = 0;
    for (std::size_t i = 0; i < files.size(); i += whole ? 1 : 20) {
        const std::string original = corpus_bytes(files[i].path);
        const std::string text = grafted(original, true, "<services><service name=\"x\"/></services>");
        if (text.empty()) continue;
        SCOPED_TRACE(files[i].path);
        ++tried;
        head_unit unit;
        const fs::path sm = unit.jci() / "sm/sm.conf";
        write_text(sm, text);
        const install_edit edit = sm_file.install(text);
        const run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0) << run.out;
        if (edit.outcome != edit_outcome::changed) {
            // Refused: said, and the file as it was.
            EXPECT_TRUE(said(run, "ERROR Couldn't ")) << run.out;
            EXPECT_EQ(read_text(sm), text);
            continue;
        }
        EXPECT_EQ(read_text(sm), edit.text);
        const run_result again = run_installer(unit);
        EXPECT_TRUE(said(again, "INFO /jci/sm/sm.conf already configured")) << again.out;
        EXPECT_EQ(read_text(sm), edit.text);
        ASSERT_EQ(run_uninstaller(unit).status, 0);
        EXPECT_EQ(read_text(sm), text);
        // Installed again, the backup tree lost, taken out as asked.
        ASSERT_EQ(run_installer(unit).status, 0);
        fs::remove_all(unit.backup());
        const run_result taken = run_uninstaller(unit, {}, {"--force-unconfigure"});
        EXPECT_EQ(taken.status, 0) << taken.out;
        const undo out = sm_file.take_out(edit.text);
        EXPECT_EQ(read_text(sm), out.what == verdict::taken_out ? out.text : edit.text);
    }
    EXPECT_GT(tried, 0);
}
