// The platform files' rules: the XML entries as the installer writes them, and what the
// installer's dry run says of the browser's preferences.
#include "platform/xml_file.h"

#include <gtest/gtest.h>

#include "ini/ini.h"
#include "platform/opera.h"

#include <random>
#include <string>
#include <vector>

namespace {

// The element returned belongs to doc, so doc must outlive it and must not be parsed again while
// it is in use. The text needs a root element, as the result is dereferenced.
tinyxml2::XMLElement& parse(tinyxml2::XMLDocument& doc, const char* xml) {
    EXPECT_EQ(doc.Parse(xml), tinyxml2::XML_SUCCESS) << xml;
    return *doc.FirstChildElement();
}

// The printer owns the buffer behind CStr, so the text is copied into the returned string before
// the printer goes.
std::string printed(const tinyxml2::XMLDocument& doc) {
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

}  // namespace

// Position decides and not size: ids 5 then 2 give 2. An id that is absent, empty or a word is
// passed over, so 7 followed by 'seven' and '' still gives 7, and a parent without children gives
// 0.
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

// Case and blanks count, so 'androidauto' and 'AndroidAuto ' do not match. Only direct children
// are looked at: the name on b inside a gives 0.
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
    // One above 2147483647, the largest id the last_readable_id cases read, so an id counted on
    // from there must not pass through a 32-bit int, where it would come out negative.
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

// The preferences as the browser reads them: "already 1" only where both read as "1" in
// [User Prefs], and then a word more wherever a run would still change a byte.
TEST(opera_dry_run_line, names_the_preferences_not_at_1_and_says_a_change_of_any_other_byte) {
    // The rows fix how strictly a preference is read. A value counts only in [User Prefs], under
    // the key's exact case, and as the whole rest of the line without its outer blanks: "1 ; on"
    // is not 1, while " 1 " is. A key that is absent is treated like one with another value.
    struct row {
        const char* text;
        std::string line;
    };
    const std::string path = "/jci/opera/opera_home/opera.ini", both = "User JavaScript and Allow File XMLHttpRequest";
    const row rows[] = {
        {"[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n", path + ": " + both + " already 1"},
        {"[User Prefs]\nUser JavaScript=0\nAllow File XMLHttpRequest=0\n", "would set " + both + " to 1 in " + path},
        {"", "would set " + both + " to 1 in " + path},
        {"[User Prefs]\nUser JavaScript=1\n",
         "would set Allow File XMLHttpRequest to 1 in " + path + " (User JavaScript already 1)"},
        {"[User Prefs]\nUser JavaScript=yes\nAllow File XMLHttpRequest=1\n",
         "would set User JavaScript to 1 in " + path + " (Allow File XMLHttpRequest already 1)"},
        {"[Other]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n", "would set " + both + " to 1 in " + path},
        {"[User Prefs]\nuser javascript=1\nAllow File XMLHttpRequest=1\n",
         "would set User JavaScript to 1 in " + path + " (Allow File XMLHttpRequest already 1)"},
        // The last of two lines for one key is the one read; a run sets the other too.
        {"[User Prefs]\nUser JavaScript=0\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n",
         path + ": " + both + " already 1; other bytes would change"},
        {"[User Prefs]\r\nUser JavaScript=1\r\nAllow File XMLHttpRequest=1\r\n",
         path + ": " + both + " already 1; other bytes would change"},
        {"[User Prefs]\nUser JavaScript = 1 ; on\nAllow File XMLHttpRequest=1\n",
         "would set User JavaScript to 1 in " + path + " (Allow File XMLHttpRequest already 1)"},
        // Blanks around a value are not read, and its line stays as it is.
        {"[User Prefs]\nUser JavaScript = 1 \nAllow File XMLHttpRequest=1\n", path + ": " + both + " already 1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // The line needs both texts: the one before tells which preferences already read as 1, and
        // the one after tells whether a run would change bytes all the same. With User
        // JavaScript=0 followed by User JavaScript=1 the value read is 1, yet the first line would
        // be rewritten, hence "other bytes would change". The CRLF row gets the same ending.
        const std::string after = opera_file.installed_text(r.text, {});
        EXPECT_EQ(opera_file.dry_run_line(r.text, after), r.line) << after;
    }
}

// The uninstaller's view of the preferences, made with fewer reads of a large file, says what
// a model of every text says: the forms the installer leaves are each run's output until one
// changes nothing (at most four), and "looks installed" is both of ours at "1" in [User Prefs].
// Texts from pieces that repeat keys and sections, escape, carry CR and NUL, and cut values.
TEST(opera_file, forms_and_looks_installed_are_what_models_of_the_text_say) {
    const std::vector<std::string> pieces = {
        "[User Prefs]", "[ User Prefs ] ; c", "[Other]", "[User Prefs", "User JavaScript=1", "User JavaScript = 0",
        "Allow File XMLHttpRequest=1", "Allow File XMLHttpRequest= 5 ", "k=v", "k = w", "k", "[k=a;b", "[k = c",
        "a\\=b=1", "a\\=b = 2", "", "\r", "junk", "User JavaScript=1\r", std::string("k=1\0x", 5), "k=1\r0", "; c",
        "User JavaScript"};
    std::mt19937 random(23);
    for (int round = 0; round < 1500; ++round) {
        std::string text;
        const int lines = static_cast<int>(random() % 10);
        for (int i = 0; i < lines; ++i) text += pieces[random() % pieces.size()] + (random() % 5 ? "\n" : "");
        std::vector<std::string> want{opera_set(text)};
        for (int run = 0; run < 3 && opera_set(want.back()) != want.back(); ++run) want.push_back(opera_set(want.back()));
        ASSERT_EQ(opera_file.installed_forms(text), want) << text;

        ini_document doc;
        read_ini_text(text, doc);
        const ini_section* prefs = doc.value_of(opera_section);
        bool both = prefs != nullptr;
        for (const char* key : opera_keys) both = both && prefs->value_of(key) && *prefs->value_of(key) == "1";
        ASSERT_EQ(opera_file.looks_installed(text), both) << text;
    }
}
