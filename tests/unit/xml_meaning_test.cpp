// An XML save means what the file meant, plus our entry: each loss of the edit's parser either
// mended by the printer or refused with the first difference, and the bytes of every other file
// those of the library's own save.
#include "platform/xml_file.h"
#include "platform/xml_meaning.h"
#include "platform/platform_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string decl = "<?xml version=\"1.0\"?>\n";
const std::string sm_entry =
    "        <service type=\"process\" name=\"dorvale\" path=\"/mnt/data_persist/dev/bin/dorvale\" autorun=\"yes\" "
    "reset_board=\"no\" retry_count=\"6\" args=\"\">\n"
    "            <dependency type=\"service\" value=\"bds\"/>\n"
    "            <dependency type=\"service\" value=\"audio_manager\"/>\n"
    "        </service>\n";

// The saved text of a table whose services are `inner` (as printed), after `head`.
std::string table(const std::string& head, const std::string& inner) {
    return head + "<sm>\n    <services>\n" + inner + sm_entry + "    </services>\n</sm>\n";
}

std::string stock_print(const std::string& text) {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.Parse(text.data(), text.size()), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    return printer.CStr();
}

}  // namespace

struct meaning_row {
    const char* name;
    std::string file;
    xml_outcome outcome;
    std::string expected;  // the saved text, or the reason it is refused
};

TEST(xml_save, means_the_file_plus_our_entry_or_is_refused) {
    const std::string ascii = "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n";
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
    const std::string koi8 = "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>\n";
    const std::string dtd = "<!DOCTYPE sm_config SYSTEM \"sm.dtd\">\n";
    const meaning_row rows[] = {
        // A character outside the declared encoding, resolved by the parser: a reference again.
        {"W1 US-ASCII", ascii + "<sm><services><a label=\"Ger&#228;t &#169;\">&#8364;</a></services></sm>",
         xml_outcome::added, table(ascii, "        <a label=\"Ger&#228;t &#169;\">&#8364;</a>\n")},
        // In ISO-8859-1, a character it holds as its byte, any other as a reference.
        {"W1 ISO-8859-1", latin1 + "<sm><services><a label=\"Ger&#228;t\">&#8364;\xA9</a></services></sm>",
         xml_outcome::added, table(latin1, "        <a label=\"Ger\xE4t\">&#8364;\xA9</a>\n")},
        // In another encoding the parser cannot tell a byte of the file from a character it
        // wrote as UTF-8: refused.
        {"W1 KOI8-R", koi8 + "<sm><services><a label=\"&#169;\"/></services></sm>", xml_outcome::unsaveable,
         "the saved text would read \"\xC2\xA9\" where the file has \"&#169;\" (line 2)"},
        // Raw bytes of a one-byte encoding come back as they were.
        {"raw ISO-8859-1 bytes", latin1 + "<sm><services><a label=\"Ger\xE4t\">\xA9</a></services></sm>",
         xml_outcome::added, table(latin1, "        <a label=\"Ger\xE4t\">\xA9</a>\n")},
        {"raw KOI8-R bytes", koi8 + "<sm><services><\xC1 b=\"\xC2\"/></services></sm>", xml_outcome::added,
         table(koi8, "        <\xC1 b=\"\xC2\"/>\n")},
        // References a reader would otherwise normalise away.
        {"W2 attribute", decl + "<sm><services><service name=\"x\" args=\"-x&#10;-y&#9;z&#13;\"/></services></sm>",
         xml_outcome::added, table(decl, "        <service name=\"x\" args=\"-x&#10;-y&#9;z&#13;\"/>\n")},
        {"W2 text", decl + "<sm><services><t>line&#13;</t></services></sm>", xml_outcome::added,
         table(decl, "        <t>line&#13;</t>\n")},
        // A raw line feed in an attribute reads as a space, in the file and in the save alike.
        {"raw line feed in an attribute", decl + "<sm><services><s a=\"x\ny\" b=\"p&#10;q\nr\"/></services></sm>",
         xml_outcome::added, table(decl, "        <s a=\"x\ny\" b=\"p&#10;q\nr\"/>\n")},
        // White space beside CDATA is dropped by the parser itself: refused.
        {"W3", decl + "<sm><services><s>\n  <![CDATA[x]]>\n</s></services></sm>", xml_outcome::unsaveable,
         "the saved text would read \"<![CDATA[x]]>\" where the file has \"\\n  <![CDATA[x]]>\\n\" (line 2)"},
        // A reference to an entity of a document type the parser does not read.
        {"W4 attribute", dtd + "<sm><services><service name=\"a\" path=\"&bindir;/x\"/></services></sm>",
         xml_outcome::unsaveable, "the saved text would read \"&amp;bindir;/x\" where the file has \"&bindir;/x\" (line 2)"},
        {"W4 text", dtd + "<sm><services><t>&bindir;/x</t></services></sm>", xml_outcome::unsaveable,
         "the saved text would read \"&amp;bindir;/x\" where the file has \"&bindir;/x\" (line 2)"},
        // Mixed content stays as it stood: no indentation between text and elements.
        {"mixed content", decl + "<sm><services><p>text<b>x</b><i/>more<!--c--></p></services></sm>",
         xml_outcome::added, table(decl, "        <p>text<b>x</b><i/>more<!--c--></p>\n")},
        // White space the parser drops from mixed content cannot be kept: refused.
        {"white space between elements in mixed content", decl + "<sm><services><p>a<b/> <i/></p></services></sm>",
         xml_outcome::unsaveable, "the saved text would read \"<i>\" where the file has \" \" (line 2)"},
        // The first thing after a NUL is lost to the parser; a conforming reader refuses the file.
        {"NUL", decl + std::string("<sm><services/></sm>\n\0<x>", 25), xml_outcome::unsaveable,
         "the file does not read as XML: not well-formed (invalid token) (line 3)"},
        // Encodings that are not ASCII's: named.
        {"UTF-16 with a mark", std::string("\xFF\xFE<\0?\0x\0m\0l\0", 12), xml_outcome::unloadable,
         "it is in UTF-16, an encoding the programs cannot write"},
        {"UTF-16 without a mark", std::string("\0<\0?\0x\0m\0l", 10), xml_outcome::unloadable,
         "it is in UTF-16, an encoding the programs cannot write"},
        {"UTF-32 with a mark", std::string("\xFF\xFE\0\0<\0\0\0", 8), xml_outcome::unloadable,
         "it is in UTF-32, an encoding the programs cannot write"},
        {"UTF-16 declared", "<?xml version=\"1.0\" encoding=\"utf-16le\"?><sm><services/></sm>", xml_outcome::unloadable,
         "it is in utf-16le, an encoding the programs cannot write"},
    };
    for (const meaning_row& row : rows) {
        SCOPED_TRACE(row.name);
        const xml_edit edit = registered(sm_rules, row.file);
        EXPECT_EQ(edit.outcome, row.outcome) << edit.problem;
        EXPECT_EQ(row.outcome == xml_outcome::added ? edit.text : edit.problem, row.expected);
    }
}

// The printer is the library's for every file without the cases it mends.
TEST(xml_save, prints_the_library_bytes_where_nothing_needs_mending) {
    const std::string files[] = {
        decl + "<sm>\n<services>\n\t<service name=\"a\" args='x \"y\" &amp; &lt;z&gt;'/>\n</services><!-- c --></sm>",
        "<bds><serviceConfiguration><serialPort id='1' name=\"&apos;q&quot;\">t &amp; &gt;</serialPort>"
        "<e><![CDATA[<raw>&]]></e></serviceConfiguration></bds>",
        decl + "<!DOCTYPE sm [<!ENTITY e \"v\">]>\n<sm><services><a>x</a><b>\n  y\n</b></services></sm>",
        "\xEF\xBB\xBF" + decl + "<sm><services><a x=\"\xC3\xA9\"/></services></sm>",
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        tinyxml2::XMLDocument doc;
        ASSERT_EQ(doc.Parse(file.data(), file.size()), tinyxml2::XML_SUCCESS);
        std::string text, reason;
        ASSERT_TRUE(printed_form(doc, reading_of(file, doc), text, reason)) << reason;
        EXPECT_EQ(text, stock_print(file));
    }
}

TEST(meaning_differs, names_the_first_difference_and_its_line) {
    xml_change none;
    EXPECT_EQ(meaning_differs("<a>\n  <b x='1'/>\n</a>", "<a><b x=\"1\"/></a>\n", none), "");
    EXPECT_EQ(meaning_differs("<a>\n<b x='1'/></a>", "<a><b x=\"2\"/></a>", none),
              "the saved text would read \"2\" where the file has \"1\" (line 2)");
    EXPECT_EQ(meaning_differs("<a>\n<b/><!--c--></a>", "<a><b/></a>", none),
              "the saved text would read \"</a>\" where the file has \"<!--c-->\" (line 2)");
    EXPECT_EQ(meaning_differs("<a/>", "<a>", none),
              "the saved text would not read as XML: no element found (line 1 of the saved text)");
    EXPECT_EQ(meaning_differs("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "<?xml version=\"1.0\"?><a/>", none),
              "the saved text would read \"a declaration of version 1.0, encoding -, standalone -1\" where the file has "
              "\"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\" (line 1)");
    // Our entry where it goes, and nothing else of ours.
    xml_change insert;
    insert.insert_into = 1;
    insert.entry = "<e n=\"1\"/>";
    EXPECT_EQ(meaning_differs("<a><l><x/></l></a>", "<a>\n <l>\n  <x/>\n  <e n=\"1\"/>\n </l>\n</a>", insert), "");
    EXPECT_EQ(meaning_differs("<a><l><x/></l></a>", "<a><l><x/><e n=\"2\"/></l></a>", insert),
              "the saved text would read \"<e n=\"2\">\" where our entry has \"<e n=\"1\">\" (line 1)");
    EXPECT_EQ(meaning_differs("<a><l><x/></l></a>", "<a><l><x/></l></a>", insert),
              "the saved text would read \"</l>\" where our entry has \"<e n=\"1\">\" (line 1)");
    xml_change removed;
    removed.removed = {3};
    EXPECT_EQ(meaning_differs("<a><l><x/><e><f/></e><y/></l></a>", "<a><l><x/><y/></l></a>", removed), "");
    // White space counts in an element that holds text.
    xml_change text;
    text.holds_text = {false, true};
    EXPECT_EQ(meaning_differs("<a><p>t <b/></p></a>", "<a><p>t<b/></p></a>", text),
              "the saved text would read \"t\" where the file has \"t \" (line 1)");
}

// Taken out again, an ISO-8859-1 file keeps its bytes and its references.
TEST(xml_save, an_iso_8859_1_file_is_taken_out_in_its_own_encoding) {
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
    const std::string file = latin1 + "<sm>\n<services>\n<a b=\"\xE9&#8364;\">\xFF</a>\n</services>\n</sm>\n";
    const xml_edit edit = registered(sm_rules, file);
    ASSERT_EQ(edit.outcome, xml_outcome::added) << edit.problem;
    const std::string printed = latin1 + "<sm>\n    <services>\n        <a b=\"\xE9&#8364;\">\xFF</a>\n    </services>\n</sm>\n";
    EXPECT_EQ(edit.text, table(latin1, "        <a b=\"\xE9&#8364;\">\xFF</a>\n"));
    const undo taken = sm_file.take_out(edit.text);
    EXPECT_EQ(taken.what, verdict::taken_out) << taken.reason;
    EXPECT_EQ(taken.text, printed);
    const undo without = sm_file.without_ours(edit.text, file);
    EXPECT_EQ(without.what, verdict::unconfigured) << without.reason;
    EXPECT_EQ(without.text, printed);
}
