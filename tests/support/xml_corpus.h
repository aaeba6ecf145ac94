// The corpus of other people's XML (tests/corpus/manifest.tsv: each file's package and path),
// and the graft that gives a file the element an XML row registers in.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

struct corpus_file {
    std::string package, path;
};

inline std::vector<corpus_file> manifest() {
    std::vector<corpus_file> out;
    std::ifstream in(DORVALE_CORPUS_MANIFEST);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        out.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return out;
}

// Where the root element's start tag is in `text`, and where it ends: npos when none.
inline std::pair<std::size_t, std::size_t> root_tag(const std::string& text) {
    std::size_t i = 0;
    while ((i = text.find('<', i)) != std::string::npos) {
        if (text.compare(i, 4, "<!--") == 0) {
            i = text.find("-->", i);
            if (i == std::string::npos) break;
            continue;
        }
        if (text.compare(i, 2, "<?") == 0) {
            i = text.find("?>", i);
            if (i == std::string::npos) break;
            continue;
        }
        if (text.compare(i, 2, "<!") == 0) {  // a document type, its internal subset skipped
            int depth = 0;
            char quote = 0;
            std::size_t j = i + 2;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote) quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'') quote = c;
                else if (c == '[') ++depth;
                else if (c == ']') --depth;
                else if (c == '>' && depth == 0) break;
            }
            i = j;
            continue;
        }
        char quote = 0;
        for (std::size_t j = i + 1; j < text.size(); ++j) {
            const char c = text[j];
            if (quote) quote = c == quote ? 0 : quote;
            else if (c == '"' || c == '\'') quote = c;
            else if (c == '>') return {i, j + 1};
        }
        break;
    }
    return {std::string::npos, std::string::npos};
}

// `text` with the element the row registers in as the root's first child, the root placed where
// the row looks for it: first (the Bluetooth list) or after the declaration (the service table).
inline std::string grafted(const std::string& text, bool after_declaration, const std::string& insert) {
    auto [from, to] = root_tag(text);
    if (from == std::string::npos) return {};
    std::string head;
    if (after_declaration) head = text.compare(0, 5, "<?xml") == 0 ? text.substr(0, text.find("?>") + 2) + "\n" : "<?xml version=\"1.0\"?>\n";
    std::string tag = text.substr(from, to - from);
    std::string rest = text.substr(to);
    if (tag.size() >= 2 && tag[tag.size() - 2] == '/') {
        std::string name = tag.substr(1, tag.find_first_of(" \t\r\n/", 1) - 1);
        tag = tag.substr(0, tag.size() - 2) + ">";
        rest = "</" + name + ">" + rest;
    }
    return head + tag + insert + rest;
}


// The bytes of `path`; empty when it cannot be read.
inline std::string corpus_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
