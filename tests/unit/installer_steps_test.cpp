#include "installer/installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fs/file_ops.h"
#include "platform/xml_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs `body` and returns what it logged, each line reduced to what follows "[default] ".
template <typename F>
std::string logged(F body) {
    testing::internal::CaptureStdout();
    body();
    std::string out = testing::internal::GetCapturedStdout(), messages;
    for (size_t at = out.find("[default] "); at != std::string::npos; at = out.find("[default] ", at)) {
        at += 10;
        size_t end = out.find('\n', at);
        messages += out.substr(at, end - at) + "\n";
    }
    return messages;
}

tinyxml2::XMLElement& parse(tinyxml2::XMLDocument& doc, const char* xml) {
    EXPECT_EQ(doc.Parse(xml), tinyxml2::XML_SUCCESS) << xml;
    return *doc.FirstChildElement();
}

std::string printed(const tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

}  // namespace

TEST(quoted_path, escapes_only_double_quotes_and_backslashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"/mnt/data_persist/dev/backup/jci/bds", R"("/mnt/data_persist/dev/backup/jci/bds")"},
        {"/mnt/data_persist/dev/backup/", R"("/mnt/data_persist/dev/backup/")"},
        {R"(/tmp/a"b)", R"("/tmp/a\"b")"},
        {R"(/tmp/a\b)", R"("/tmp/a\\b")"},
        {R"(/x/"\"/ y)", R"("/x/\"\\\"/ y")"},
        {"", R"("")"},
    };
    for (auto& [path, expected] : cases) EXPECT_EQ(quoted_path(path), expected) << path;
}

TEST(mkdir, creates_missing_levels_and_logs_one_line) {
    temp_dir dir;
    const fs::path target = dir.path / "backup" / "jci" / "bds";
    int result = 1;
    EXPECT_EQ(logged([&] { result = mkdir(target); }), quoted_path(target) + " Created\n");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fs::is_directory(target));
}

TEST(mkdir, anything_present_counts_as_created) {
    temp_dir dir;
    fs::create_directory(dir.path / "dir");
    write_text(dir.path / "file", "x");
    fs::create_directory_symlink("dir", dir.path / "link-to-dir");
    for (const char* name : {"dir", "file", "link-to-dir"}) {
        const fs::path target = dir.path / name;
        int result = 1;
        EXPECT_EQ(logged([&] { result = mkdir(target); }), quoted_path(target) + " Created\n") << name;
        EXPECT_EQ(result, 0) << name;
    }
    EXPECT_EQ(read_text(dir.path / "file"), "x");
}

TEST(mkdir, a_failed_creation_is_logged_and_returns_minus_one) {
    temp_dir dir;
    write_text(dir.path / "file", "x");
    fs::create_symlink("nowhere", dir.path / "dangling");
    const std::pair<fs::path, std::string> cases[] = {
        {dir.path / "file" / "jci" / "bds", "Not a directory"},
        {dir.path / "dangling", "File exists"},
    };
    for (auto& [target, reason] : cases) {
        int result = 0;
        EXPECT_EQ(logged([&] { result = mkdir(target); }),
                  "Couldn't create " + quoted_path(target) + ": " + reason + "\n");
        EXPECT_EQ(result, -1);
    }
}

TEST(present, follows_links_and_knows_absence) {
    temp_dir dir;
    fs::create_symlink("nowhere", dir.path / "dangling");
    fs::create_directory_symlink(dir.path, dir.path / "loop-free");
    EXPECT_FALSE(present(dir.path / "missing"));
    EXPECT_FALSE(present(dir.path / "dangling"));
    EXPECT_TRUE(present(dir.path / "loop-free"));
    EXPECT_TRUE(present(dir.path));
    write_text(dir.path / "file", "x");
    EXPECT_TRUE(present(dir.path.string() + "/file/")) << "a final separator does not hide a file";
    EXPECT_FALSE(present(dir.path.string() + "/missing/"));
}

TEST(last_readable_id, is_the_last_child_whose_id_reads_as_an_integer) {
    const std::pair<const char*, int> cases[] = {
        {"<c/>", 0},
        {"<c><a id='1'/><b id='2'/><a id='3'/></c>", 3},
        {"<c><a id='5'/><a id='2'/></c>", 2},
        {"<c><a id='7'/><a/></c>", 7},
        {"<c><a id='7'/><a id='seven'/><a id=''/></c>", 7},
        {"<c><a id='-4'/></c>", -4},
        {"<c><a id='2147483647'/></c>", 2147483647},
        {"<c><a id='9'/>text<!-- x --><a name='n'/></c>", 9},
    };
    for (auto& [xml, expected] : cases) {
        tinyxml2::XMLDocument doc;
        EXPECT_EQ(last_readable_id(parse(doc, xml)), expected) << xml;
    }
}

TEST(count_named, matches_the_whole_name_exactly_whatever_the_tag) {
    const std::pair<const char*, int> cases[] = {
        {"<c/>", 0},
        {"<c><serialPort name='AndroidAuto'/></c>", 1},
        {"<c><other name='AndroidAuto'/><x name='AndroidAuto'/></c>", 2},
        {"<c><a name='androidauto'/><a name='AndroidAuto '/><a name=' AndroidAuto'/></c>", 0},
        {"<c><a/><a id='1'/><a name='AndroidAuto'/></c>", 1},
        {"<c><a><b name='AndroidAuto'/></a></c>", 0},
    };
    for (auto& [xml, expected] : cases) {
        tinyxml2::XMLDocument doc;
        EXPECT_EQ(count_named(parse(doc, xml), "AndroidAuto"), expected) << xml;
    }
}

TEST(append_bds_entry, writes_the_eight_attributes_in_order) {
    tinyxml2::XMLDocument doc;
    append_bds_entry(parse(doc, "<serviceConfiguration/>"), 2147483648);
    EXPECT_EQ(printed(doc),
              "<serviceConfiguration>\n"
              "    <serialPort id=\"2147483648\" name=\"AndroidAuto\" noOfInstances=\"1\" critical=\"false\" "
              "enabled=\"true\" uuidServer=\"4DE17A0052CB11E6BDF40800200C9A66\" "
              "uuidClient=\"4DE17A0052CB11E6BDF40800200C9A66\" writeDelay=\"3\"/>\n"
              "</serviceConfiguration>\n");
}

TEST(append_sm_entry, writes_the_service_with_its_two_dependencies_last) {
    tinyxml2::XMLDocument doc;
    append_sm_entry(parse(doc, "<services><service name='bds'/></services>"));
    EXPECT_EQ(printed(doc),
              "<services>\n"
              "    <service name=\"bds\"/>\n"
              "    <service type=\"process\" name=\"dorvale\" path=\"/mnt/data_persist/dev/bin/dorvale\" "
              "autorun=\"yes\" reset_board=\"no\" retry_count=\"6\" args=\"\">\n"
              "        <dependency type=\"service\" value=\"bds\"/>\n"
              "        <dependency type=\"service\" value=\"audio_manager\"/>\n"
              "    </service>\n"
              "</services>\n");
}
