// Other people's XML as the two XML platform files: each file of the corpus (the XML that
// Debian packages install, tests/corpus/manifest.tsv), as it is and grafted with the element the
// row registers in, through the rows' install, install again, uninstall and take-out. Every file
// is either configured and means what it meant plus our entry, or refused with a reason, or left
// as it is; never changed in meaning. The meaning is judged by a third reader (libxml2), which
// shares nothing with the two the programs use. Prints the outcomes by kind.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform_file.h"
#include "platform/xml_file.h"
#include "xml_corpus.h"

namespace {

// The meaning of a document as libxml2 reads it: elements, attributes as it normalises them,
// character data (CDATA and references marked) where an element holds some, comments, processing
// instructions and the document type. `container` and `entry`: the last child of each element
// of that name, when it has the "name" `entry`, is left out (our entry).
class judge {
public:
    judge(const std::string& container, const std::string& entry) : container_(container), entry_(entry) {}

    // False when libxml2 cannot read `text`.
    bool meaning(const std::string& text, bool without_entry, std::string& out) {
        std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
            xmlReadMemory(text.data(), static_cast<int>(text.size()), "file.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE),
            xmlFreeDoc);
        if (!doc) return false;
        out.clear();
        skipped_ = 0;
        without_entry_ = without_entry;
        for (xmlNodePtr node = doc->children; node; node = node->next) write(doc.get(), node, false, out);
        return !without_entry || skipped_ == 1;
    }

private:
    static std::string str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

    static bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

    void write(xmlDocPtr doc, xmlNodePtr node, bool holds, std::string& out) {
        switch (node->type) {
            case XML_ELEMENT_NODE: {
                out += "<" + str(node->name);
                for (xmlAttrPtr a = node->properties; a; a = a->next) {
                    xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
                    out += " " + str(a->name) + "=\"" + str(value) + "\"";
                    xmlFree(value);
                }
                out += ">";
                bool text = false;
                xmlNodePtr last = nullptr;
                for (xmlNodePtr c = node->children; c; c = c->next) {
                    if (c->type == XML_ELEMENT_NODE) last = c;
                    if (c->type == XML_CDATA_SECTION_NODE || c->type == XML_ENTITY_REF_NODE ||
                        (c->type == XML_TEXT_NODE && !blank(str(c->content))))
                        text = true;
                }
                if (without_entry_ && last && str(node->name) == container_) {
                    xmlChar* name = xmlGetProp(last, reinterpret_cast<const xmlChar*>("name"));
                    if (str(name) != entry_) last = nullptr;
                    xmlFree(name);
                } else {
                    last = nullptr;
                }
                std::string run;
                auto flush = [&] {
                    if (text || !blank(run)) out += "T{" + run + "}";
                    run.clear();
                };
                for (xmlNodePtr c = node->children; c; c = c->next) {
                    if (c->type == XML_TEXT_NODE) run += str(c->content);
                    else if (c->type == XML_CDATA_SECTION_NODE) run += "<![CDATA[" + str(c->content) + "]]>";
                    else if (c->type == XML_ENTITY_REF_NODE) run += "&" + str(c->name) + ";";
                    else if (c == last) ++skipped_, flush();
                    else flush(), write(doc, c, text, out);
                }
                flush();
                out += "</" + str(node->name) + ">";
                break;
            }
            case XML_COMMENT_NODE: out += "<!--" + str(node->content) + "-->"; break;
            case XML_PI_NODE: out += "<?" + str(node->name) + " " + str(node->content) + "?>"; break;
            case XML_DTD_NODE: {
                auto* dtd = reinterpret_cast<xmlDtdPtr>(node);
                out += "<!DOCTYPE " + str(dtd->name) + " " + str(dtd->ExternalID) + " " + str(dtd->SystemID) + ">";
                break;
            }
            default: (void)holds; break;
        }
    }

    std::string container_, entry_;
    bool without_entry_ = false;
    int skipped_ = 0;
};

std::string kind_of(const std::string& problem) {
    for (const char* known : {"it is in ", "the file does not read as XML", "the saved text would read",
                              "the saved text would not read", "the new text would not load"})
        if (problem.rfind(known, 0) == 0) {
            if (std::strcmp(known, "it is in ") == 0) return "an encoding the programs cannot write";
            return known;
        }
    return "does not load: " + problem.substr(0, problem.find(' '));
}

// Every answer of `judged`, for a comparison that names what differs.
std::string shown(const against_copy& judged) {
    std::string out = std::string("copy installed ") + (judged.copy_installed ? "yes" : "no") + ", ours in now " +
                      std::to_string(static_cast<int>(judged.in_now)) + ", a form " + (judged.is_form ? "yes" : "no");
    if (judged.without)
        out += ", without ours " + std::to_string(static_cast<int>(judged.without->what)) + " [" + judged.without->reason +
               "] " + std::to_string(judged.without->text.size()) + " bytes:\n" + judged.without->text;
    return out;
}

}  // namespace

TEST(xml_corpus, every_file_means_what_it_meant_plus_our_entry_or_is_refused) {
    const std::vector<corpus_file> files = manifest();
    ASSERT_FALSE(files.empty());
    struct row_use {
        const edited_file* file;
        const xml_rules* rules;
        const char* container;
        const char* entry;
        bool after_declaration;
        const char* graft;
    };
    const row_use rows[] = {
        {&bds_file, &bds_rules, "serviceConfiguration", "AndroidAuto", false,
         "<serviceConfiguration><serialPort id=\"1\" name=\"x\"/></serviceConfiguration>"},
        {&sm_file, &sm_rules, "services", "dorvale", true, "<services><service name=\"x\"/></services>"},
    };
    std::map<std::string, int> outcomes;
    std::vector<std::string> missing;
    int runs = 0;
    for (const corpus_file& f : files) {
        std::ifstream in(f.path, std::ios::binary);
        if (!in) {
            missing.push_back(f.package + " " + f.path);
            continue;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string original = bytes.str();
        for (const row_use& row : rows) {
            judge meaning(row.container, row.entry);
            for (const std::string& text : {original, grafted(original, row.after_declaration, row.graft)}) {
                if (text.empty()) continue;
                SCOPED_TRACE(f.path + " as " + row.file->path + (&text == &original ? "" : ", grafted"));
                ++runs;
                const install_edit edit = row.file->install(text);
                // The installer asks what the file holds of ours from the edit's one parse.
                EXPECT_EQ(edit.held, row.file->ours_in(text));
                // The uninstaller's questions from one parse of each text answer as the members
                // asked one by one do: over the file as its own copy, installed, changed since,
                // and the other way round.
                struct pair_case {
                    const char* name;
                    std::string now, copy;
                };
                std::vector<pair_case> pairs{{"its own copy", text, text}};
                if (edit.outcome == edit_outcome::changed)
                    pairs.insert(pairs.end(), {{"installed", edit.text, text},
                                               {"changed since", edit.text + "<!-- since -->\n", text},
                                               {"the copy installed", text, edit.text}});
                // A text the installer refuses to write, there all the same: no form of its copy.
                if (edit.outcome == edit_outcome::unsaveable)
                    if (const xml_edit refused = registered(*row.rules, text); !refused.text.empty())
                        pairs.push_back({"refused, there all the same", refused.text, text});
                for (const pair_case& p : pairs)
                    for (const bool take_out : {false, true})
                        EXPECT_EQ(shown(row.file->judge_against(p.now, p.copy, take_out)),
                                  shown(judged_by_members(*row.file, p.now, p.copy, take_out)))
                            << p.name << ", take_out " << take_out;
                if (edit.outcome == edit_outcome::unloadable || edit.outcome == edit_outcome::unsaveable) {
                    EXPECT_FALSE(edit.problem.empty());
                    ++outcomes["refused: " + kind_of(edit.problem)];
                    continue;
                }
                if (edit.outcome != edit_outcome::changed) {
                    ++outcomes["left as it is (no container, or our entry there)"];
                    continue;
                }
                std::string before, after;
                if (!meaning.meaning(text, false, before)) {
                    ++outcomes["configured, not readable by the judge"];
                    continue;
                }
                ASSERT_TRUE(meaning.meaning(edit.text, true, after)) << "the saved text does not hold our entry once";
                EXPECT_EQ(after, before) << "configured, but changed in meaning";
                // Install again: our entry is found, nothing changes.
                const install_edit again = row.file->install(edit.text);
                EXPECT_EQ(again.outcome, edit_outcome::already_there);
                EXPECT_EQ(again.held, row.file->ours_in(edit.text));
                // Uninstall: the installed text is recognised as the installer's, and its copy goes back.
                EXPECT_EQ(row.file->installed_forms(text), std::vector<std::string>{edit.text});
                EXPECT_TRUE(row.file->looks_installed(edit.text));
                // Changed since, with its copy: our entry taken out, the rest as it stands.
                const undo without = row.file->without_ours(edit.text, text);
                std::string back;
                if (without.what == verdict::unconfigured) {
                    ASSERT_TRUE(meaning.meaning(without.text, false, back));
                    EXPECT_EQ(back, before) << "unconfigured, but changed in meaning";
                } else {
                    EXPECT_EQ(without.what, verdict::failed);
                    EXPECT_FALSE(without.reason.empty());
                }
                // The backup tree lost, --force-unconfigure: our entry taken out.
                const undo taken = row.file->take_out(edit.text);
                if (taken.what == verdict::taken_out) {
                    ASSERT_TRUE(meaning.meaning(taken.text, false, back));
                    EXPECT_EQ(back, before) << "taken out, but changed in meaning";
                    ++outcomes["configured and the same; taken out the same"];
                } else {
                    EXPECT_EQ(taken.what, verdict::failed);
                    EXPECT_FALSE(taken.reason.empty());
                    ++outcomes["configured and the same; taking out refused"];
                }
            }
        }
    }
    EXPECT_EQ(missing, std::vector<std::string>{}) << "scripts/lib/packages.sh's CORPUS_PACKAGES install them";
    std::cout << "corpus: " << files.size() << " files, " << runs << " texts through the two XML rows\n";
    for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << "\t" << outcome << "\n";
}
