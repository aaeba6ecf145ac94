#include "platform/xml_meaning.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <memory>

namespace {

// One thing a reader reports, with where it is in its text.
struct xml_event {
    enum kind_t { start, end, chars, comment, instruction, declaration, doctype, end_of_document } kind = chars;
    std::string name;                 // element, target, document type
    std::vector<std::string> attributes;  // name, value, name, value...: values normalised
    std::string text;                 // character data (CDATA and references marked), comment, data
    bool blank = false;               // character data of white space alone, without CDATA
    long line = 0;
    std::size_t from = 0, to = 0;     // its bytes in the text
};

// Every byte past ASCII of an encoding expat does not know is read as a character of its own,
// one in the range that names allow: the same bytes read the same on both sides, and a character
// the edit's parser turned into UTF-8 reads differently from the reference it was.
int opaque_encoding(void* opaque, const XML_Char*, XML_Encoding* info) {
    *static_cast<bool*>(opaque) = true;
    for (int b = 0; b < 256; ++b) info->map[b] = b < 0x80 ? b : 0x4E00 + b;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

// A text read as a stream: events come as its pieces are fed to the parser.
class reader {
public:
    explicit reader(const std::string& text) : text_(text), parser_(XML_ParserCreate(nullptr), XML_ParserFree) {
        XML_Parser p = parser_.get();
        XML_SetUserData(p, this);
        XML_SetUnknownEncodingHandler(p, opaque_encoding, &opaque_);
        XML_SetElementHandler(p, on_start, on_end);
        XML_SetCharacterDataHandler(p, on_chars);
        XML_SetCdataSectionHandler(p, on_cdata_start, on_cdata_end);
        XML_SetCommentHandler(p, on_comment);
        XML_SetProcessingInstructionHandler(p, on_instruction);
        XML_SetXmlDeclHandler(p, on_declaration);
        XML_SetStartDoctypeDeclHandler(p, on_doctype);
        XML_SetSkippedEntityHandler(p, on_skipped);
    }

    // The next event; false with error() set when the text does not read.
    bool next(xml_event& event) {
        while (events_.empty()) {
            if (done_) return false;
            const std::size_t piece = std::min<std::size_t>(64 * 1024, text_.size() - fed_);
            const bool last = fed_ + piece == text_.size();
            if (XML_Parse(parser_.get(), text_.data() + fed_, static_cast<int>(piece), last) != XML_STATUS_OK) {
                error_ = std::string(XML_ErrorString(XML_GetErrorCode(parser_.get()))) + " (line " +
                         std::to_string(XML_GetCurrentLineNumber(parser_.get()));
                done_ = true;
                return false;
            }
            fed_ += piece;
            if (last) {
                done_ = true;
                xml_event e;
                e.kind = xml_event::end_of_document;
                e.from = e.to = text_.size();
                events_.push_back(e);
            }
        }
        event = std::move(events_.front());
        events_.pop_front();
        return true;
    }

    const std::string& error() const { return error_; }
    const std::string& text() const { return text_; }
    bool opaque() const { return opaque_; }

private:
    static reader& of(void* data) { return *static_cast<reader*>(data); }

    xml_event at(xml_event::kind_t kind) {
        flush();
        xml_event e;
        e.kind = kind;
        e.line = static_cast<long>(XML_GetCurrentLineNumber(parser_.get()));
        const XML_Index index = XML_GetCurrentByteIndex(parser_.get());
        e.from = index < 0 ? text_.size() : static_cast<std::size_t>(index);
        e.to = std::min(text_.size(), e.from + static_cast<std::size_t>(std::max(0, XML_GetCurrentByteCount(parser_.get()))));
        return e;
    }

    // The character data since the last markup becomes one event, ending where the markup begins.
    void flush() {
        if (!in_run_) return;
        in_run_ = false;
        const XML_Index index = XML_GetCurrentByteIndex(parser_.get());
        run_.to = index < 0 ? run_.from : static_cast<std::size_t>(index);
        events_.push_back(std::move(run_));
        run_ = xml_event{};
    }

    void run_text(const char* s, std::size_t n, bool marks_meaning) {
        if (!in_run_) {
            in_run_ = true;
            run_.kind = xml_event::chars;
            run_.blank = true;
            run_.line = static_cast<long>(XML_GetCurrentLineNumber(parser_.get()));
            const XML_Index index = XML_GetCurrentByteIndex(parser_.get());
            run_.from = index < 0 ? 0 : static_cast<std::size_t>(index);
        }
        run_.text.append(s, n);
        if (marks_meaning) run_.blank = false;
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        reader& r = of(data);
        xml_event e = r.at(xml_event::start);
        e.name = name;
        for (const XML_Char** a = attributes; *a; ++a) e.attributes.emplace_back(*a);
        r.events_.push_back(std::move(e));
    }
    static void on_end(void* data, const XML_Char* name) {
        reader& r = of(data);
        xml_event e = r.at(xml_event::end);
        e.name = name;
        r.events_.push_back(std::move(e));
    }
    static void on_chars(void* data, const XML_Char* s, int len) {
        reader& r = of(data);
        std::string piece;
        bool blank = true;
        for (int i = 0; i < len; ++i) {
            const char c = s[i];
            if (!std::strchr(" \t\n\r", c)) blank = false;
            if (r.in_cdata_) piece += c;
            else if (c == '&') piece += "&amp;";
            else if (c == '<') piece += "&lt;";
            else if (c == '>') piece += "&gt;";
            else piece += c;
        }
        r.run_text(piece.data(), piece.size(), !blank);
    }
    static void on_cdata_start(void* data) {
        reader& r = of(data);
        r.in_cdata_ = true;
        r.run_text("<![CDATA[", 9, true);
    }
    static void on_cdata_end(void* data) {
        reader& r = of(data);
        r.in_cdata_ = false;
        r.run_text("]]>", 3, true);
    }
    static void on_skipped(void* data, const XML_Char* name, int parameter) {
        if (parameter) return;
        const std::string reference = std::string("&") + name + ";";
        of(data).run_text(reference.data(), reference.size(), true);
    }
    static void on_comment(void* data, const XML_Char* text) {
        reader& r = of(data);
        xml_event e = r.at(xml_event::comment);
        e.text = text;
        r.events_.push_back(std::move(e));
    }
    static void on_instruction(void* data, const XML_Char* target, const XML_Char* text) {
        reader& r = of(data);
        xml_event e = r.at(xml_event::instruction);
        e.name = target;
        e.text = text;
        r.events_.push_back(std::move(e));
    }
    static void on_declaration(void* data, const XML_Char* version, const XML_Char* encoding, int standalone) {
        reader& r = of(data);
        xml_event e = r.at(xml_event::declaration);
        e.text = std::string("version ") + (version ? version : "-") + ", encoding " + (encoding ? encoding : "-") +
                 ", standalone " + std::to_string(standalone);
        r.events_.push_back(std::move(e));
    }
    static void on_doctype(void* data, const XML_Char* name, const XML_Char* system, const XML_Char* public_id,
                           int internal) {
        reader& r = of(data);
        xml_event e = r.at(xml_event::doctype);
        e.name = name;
        e.text = std::string(system ? system : "-") + " " + (public_id ? public_id : "-") + " " + std::to_string(internal);
        r.events_.push_back(std::move(e));
    }

    const std::string& text_;
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser_;
    std::size_t fed_ = 0;
    bool done_ = false;
    std::string error_;
    std::deque<xml_event> events_;
    xml_event run_;
    bool in_run_ = false;
    bool in_cdata_ = false;
    bool opaque_ = false;  // read in the encoding of opaque bytes
};

// `text` for a log line: control characters as C escapes, at most 80 bytes; of a text read in
// the encoding of opaque bytes, each such byte as it was.
std::string shown(const std::string& text, bool opaque) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (out.size() >= 80) return out + "...";
        if (opaque && c == '\xE4' && i + 2 < text.size() && (text[i + 1] == '\xBA' || text[i + 1] == '\xBB')) {
            const unsigned code = 0x4000 | (static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6 |
                                  (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            if (code >= 0x4E80 && code <= 0x4EFF) {
                out += static_cast<char>(code - 0x4E00);
                i += 2;
                continue;
            }
        }
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// An event as a reader gives it, in markup.
std::string rendered(const xml_event& e) {
    switch (e.kind) {
        case xml_event::start: {
            std::string out = "<" + e.name;
            for (std::size_t i = 0; i + 1 < e.attributes.size(); i += 2) out += " " + e.attributes[i] + "=\"" + e.attributes[i + 1] + "\"";
            return out + ">";
        }
        case xml_event::end: return "</" + e.name + ">";
        case xml_event::chars: return e.text;
        case xml_event::comment: return "<!--" + e.text + "-->";
        case xml_event::instruction: return "<?" + e.name + " " + e.text + "?>";
        case xml_event::declaration: return "a declaration of " + e.text;
        case xml_event::doctype: return "the document type " + e.name + " " + e.text;
        case xml_event::end_of_document: return "the end of the document";
    }
    return {};
}

// The bytes the event was read from.
std::string source(const reader& r, const xml_event& e) {
    if (e.kind == xml_event::end_of_document) return "the end of the document";
    if (e.to <= e.from) return rendered(e);
    return r.text().substr(e.from, e.to - e.from);
}

// The value of attribute `name` as written in the start tag `tag`.
std::string written_value(const std::string& tag, const std::string& name) {
    std::size_t i = tag.find_first_of(" \t\r\n");
    while (i != std::string::npos && i < tag.size()) {
        i = tag.find_first_not_of(" \t\r\n", i);
        if (i == std::string::npos) break;
        const std::size_t eq = tag.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = tag.substr(i, eq - i);
        key.erase(key.find_last_not_of(" \t\r\n") + 1);
        const std::size_t open = tag.find_first_of("\"'", eq);
        if (open == std::string::npos) break;
        const std::size_t close = tag.find(tag[open], open + 1);
        if (close == std::string::npos) break;
        if (key == name) return tag.substr(open + 1, close - open - 1);
        i = close + 1;
    }
    return {};
}

std::string difference(const std::string& would, const std::string& has, long line, bool opaque) {
    return "the saved text would read \"" + shown(would, opaque) + "\" where the file has \"" + shown(has, false) +
           "\" (line " + std::to_string(line) + ")";
}

// An attribute's value in markup, as a reader gave it.
std::string in_markup(const std::string& value) {
    std::string out;
    for (const char c : value) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
    return out;
}

// Why `n` (of the new text) is not `o` (of the file read by `r`); empty when it is.
std::string differs(const xml_event& o, const xml_event& n, const reader& r) {
    const bool opaque = r.opaque();
    if (o.kind != n.kind || o.name != n.name) return difference(rendered(n), source(r, o), o.line, opaque);
    if (o.kind == xml_event::start) {
        if (o.attributes.size() != n.attributes.size()) return difference(rendered(n), source(r, o), o.line, opaque);
        for (std::size_t i = 0; i + 1 < o.attributes.size(); i += 2) {
            if (o.attributes[i] != n.attributes[i]) return difference(rendered(n), source(r, o), o.line, opaque);
            if (o.attributes[i + 1] != n.attributes[i + 1])
                return difference(in_markup(n.attributes[i + 1]), written_value(source(r, o), o.attributes[i]), o.line,
                                  opaque);
        }
        return {};
    }
    if (o.text != n.text) return difference(rendered(n), source(r, o), o.line, opaque);
    return {};
}

// The next event of `r` that counts: white space counts only where `text_counts`.
bool next_counted(reader& r, bool text_counts, xml_event& e) {
    while (r.next(e))
        if (!(e.kind == xml_event::chars && e.blank && !text_counts)) return true;
    return false;
}

}  // namespace

std::string meaning_differs(const std::string& before, const std::string& after, const xml_change& change) {
    reader file(before), saved(after);
    auto holds = [&](int element) {
        return element >= 0 && static_cast<std::size_t>(element) < change.holds_text.size() && change.holds_text[element];
    };
    std::vector<xml_event> entry;
    if (change.insert_into >= 0) {
        reader own(change.entry);
        for (xml_event e; next_counted(own, false, e);)
            if (e.kind != xml_event::end_of_document) entry.push_back(std::move(e));
        if (!own.error().empty()) return "our entry would not read as XML: " + own.error() + ")";
    }
    auto unreadable = [&](reader& r) {
        return &r == &file ? "the file does not read as XML: " + r.error() + ")"
                         : "the saved text would not read as XML: " + r.error() + " of the saved text)";
    };
    std::vector<int> open;  // the file's elements around the next event
    int count = 0;          // the file's elements so far
    bool entry_met = false;
    for (;;) {
        const bool text_counts = !open.empty() && holds(open.back());
        xml_event o, n;
        if (!next_counted(file, text_counts, o)) return unreadable(file);
        if (o.kind == xml_event::start && change.removed.count(count)) {
            ++count;
            for (int depth = 1; depth > 0;) {
                if (!file.next(o)) return unreadable(file);
                if (o.kind == xml_event::start) ++depth, ++count;
                if (o.kind == xml_event::end) --depth;
            }
            continue;
        }
        if (o.kind == xml_event::end && !entry_met && !open.empty() && open.back() == change.insert_into) {
            entry_met = true;
            int depth = 0;
            for (const xml_event& e : entry) {
                if (!next_counted(saved, depth == 0 && text_counts, n)) return unreadable(saved);
                if (e.kind != n.kind || e.name != n.name || e.attributes != n.attributes || e.text != n.text)
                    return "the saved text would read \"" + shown(rendered(n), false) + "\" where our entry has \"" +
                           shown(rendered(e), false) + "\" (line " + std::to_string(o.line) + ")";
                depth += e.kind == xml_event::start ? 1 : e.kind == xml_event::end ? -1 : 0;
            }
        }
        if (!next_counted(saved, text_counts, n)) return unreadable(saved);
        if (std::string why = differs(o, n, file); !why.empty()) return why;
        if (o.kind == xml_event::start) open.push_back(count++);
        else if (o.kind == xml_event::end) open.pop_back();
        else if (o.kind == xml_event::end_of_document) return {};
    }
}

std::map<int, std::vector<std::string>> normalised_attributes(const std::string& text, const std::set<int>& elements) {
    std::map<int, std::vector<std::string>> out;
    if (elements.empty()) return out;
    reader r(text);
    int count = 0;
    for (xml_event e; r.next(e);) {
        if (e.kind != xml_event::start) continue;
        if (elements.count(count)) out[count] = std::move(e.attributes);
        if (++count > *elements.rbegin()) break;
    }
    if (!r.error().empty()) out.clear();
    return out;
}

std::string declared_encoding(const std::string& text) {
    std::size_t at = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
    if (text.compare(at, 5, "<?xml") != 0) return {};
    const std::size_t end = text.find("?>", at);
    const std::size_t key = text.find("encoding", at);
    if (end == std::string::npos || key == std::string::npos || key > end) return {};
    const std::size_t open = text.find_first_of("\"'", key);
    if (open == std::string::npos || open > end) return {};
    const std::size_t close = text.find(text[open], open + 1);
    if (close == std::string::npos || close > end) return {};
    return text.substr(open + 1, close - open - 1);
}

std::string unwritable_encoding(const std::string& text) {
    auto starts = [&](const char* bytes, std::size_t n) { return text.size() >= n && std::memcmp(text.data(), bytes, n) == 0; };
    // Four bytes first: UTF-32's marks begin as UTF-16's do.
    if (starts("\x00\x00\xFE\xFF", 4) || starts("\xFF\xFE\x00\x00", 4) || starts("\x00\x00\x00<", 4) ||
        starts("<\x00\x00\x00", 4))
        return "UTF-32";
    if (starts("\xFE\xFF", 2) || starts("\xFF\xFE", 2) || starts("\x00<\x00?", 4) || starts("<\x00?\x00", 4))
        return "UTF-16";
    std::string name = declared_encoding(text), upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const char* wide : {"UTF-16", "UTF-32", "UCS-2", "UCS-4", "UTF16", "UTF32", "ISO-10646-UCS", "UTF-7"})
        if (upper.rfind(wide, 0) == 0) return name;
    return {};
}
