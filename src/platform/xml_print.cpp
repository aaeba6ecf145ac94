// The printer of the XML platform files: the library's own printing, but for what would change
// a file's meaning (see printed_form in xml_file.h), and what it needs of a file as read.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "fs/file_ops.h"
#include "platform/xml_file.h"
#include "platform/xml_meaning.h"

namespace {

bool holds_text(const tinyxml2::XMLElement& element) {
    for (const tinyxml2::XMLNode* child = element.FirstChild(); child; child = child->NextSibling())
        if (child->ToText()) return true;
    return false;
}

bool has_line_or_tab(const tinyxml2::XMLElement& element) {
    for (const tinyxml2::XMLAttribute* a = element.FirstAttribute(); a; a = a->Next())
        if (std::strpbrk(a->Value(), "\n\t")) return true;
    return false;
}

void walk(const tinyxml2::XMLNode& node, xml_reading& out, std::set<int>& spaced) {
    for (const tinyxml2::XMLNode* child = node.FirstChild(); child; child = child->NextSibling()) {
        const tinyxml2::XMLElement* element = child->ToElement();
        if (!element) continue;
        if (has_line_or_tab(*element)) spaced.insert(static_cast<int>(out.order.size()));
        out.order.push_back(element);
        out.holds_text.push_back(holds_text(*element));
        walk(*element, out, spaced);
    }
}

// The stock printer, but for what it would change the meaning of: a line feed or tab that was
// a character reference in an attribute (written raw, a reader takes it for a space), a carriage
// return (raw, a reader takes it for a line feed), a character the declared encoding cannot
// hold, and white space put into an element that holds text of its own. Every other byte is the
// stock printer's.
// It prints into `out`, or, without one, only counts the bytes it would print: a text of tens of
// megabytes is printed once to know its size and once into a string of that size, rather than
// into a buffer that doubles as it grows and then copied out (three times the text at the peak).
class saving_printer : public tinyxml2::XMLPrinter {
public:
    saving_printer(const xml_reading& reading, std::string* out) : reading_(reading), out_(out) {}
    // Compares what it prints with `against` instead: whether the printed text would be it.
    saving_printer(const xml_reading& reading, const std::string& against)
        : reading_(reading), out_(nullptr), against_(&against) {}

    bool same() const { return against_ && same_ && size_ == against_->size(); }
    using XMLPrinter::Write;

    std::size_t size() const { return size_; }

    bool VisitEnter(const tinyxml2::XMLDocument& doc) override { return XMLPrinter::VisitEnter(doc); }

    bool VisitEnter(const tinyxml2::XMLElement& element, const tinyxml2::XMLAttribute* attribute) override {
        const tinyxml2::XMLElement* parent = element.Parent() ? element.Parent()->ToElement() : nullptr;
        OpenElement(element.Name(), parent && CompactMode(*parent));
        const std::vector<std::string>* normalised = nullptr;
        if (auto it = reading_.normalised.find(&element); it != reading_.normalised.end()) normalised = &it->second;
        for (; attribute; attribute = attribute->Next()) {
            Putc(' ');
            Write(attribute->Name());
            Write("=\"");
            const std::string value = escaped(attribute->Value(), true, read_value(normalised, attribute->Name()));
            Write(value.data(), value.size());
            Putc('"');
        }
        return true;
    }

    // Compared, the print stops at the first difference.
    bool VisitExit(const tinyxml2::XMLElement& element) override {
        return XMLPrinter::VisitExit(element) && (!against_ || same_);
    }

    bool Visit(const tinyxml2::XMLText& text) override {
        if (text.CData()) {
            PushText(text.Value(), true);
        } else {
            PushText("", false);  // the element sealed, as the stock text would
            const std::string value = escaped(text.Value(), false, nullptr);
            Write(value.data(), value.size());
        }
        return true;
    }

    // In an element that holds text, a comment, instruction or unknown markup goes where it was,
    // with no white space of the indented form before it.
    bool Visit(const tinyxml2::XMLComment& comment) override {
        if (!in_text(comment)) return XMLPrinter::Visit(comment);
        SealElementIfJustOpened();
        Write("<!--"), Write(comment.Value()), Write("-->");
        return true;
    }
    bool Visit(const tinyxml2::XMLDeclaration& declaration) override {
        if (!in_text(declaration)) return XMLPrinter::Visit(declaration);
        SealElementIfJustOpened();
        Write("<?"), Write(declaration.Value()), Write("?>");
        return true;
    }
    bool Visit(const tinyxml2::XMLUnknown& unknown) override {
        if (!in_text(unknown)) return XMLPrinter::Visit(unknown);
        SealElementIfJustOpened();
        Write("<!"), Write(unknown.Value()), Write(">");
        return true;
    }

protected:
    void Putc(char c) override { emit(&c, 1); }
    void Print(const char* format, ...) override {
        std::va_list args, again;
        va_start(args, format);
        va_copy(again, args);
        const int size = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        std::vector<char> text(static_cast<std::size_t>(std::max(size, 0)) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        va_end(again);
        Write(text.data(), text.size() - 1);
    }

    // In ISO-8859-1, every character the file can hold as its byte, any other as a reference
    // (only a reference made it: the file's own bytes are all of ISO-8859-1).
    void Write(const char* data, std::size_t size) override {
        if (!reading_.latin1) return emit(data, size);
        std::string out;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (length == 1 || i + length > size) {
                out += static_cast<char>(c);
                continue;
            }
            unsigned code = c & (0x7F >> length);
            for (int k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(data[i + k]) & 0x3F);
            out += code <= 0xFF ? std::string(1, static_cast<char>(code)) : "&#" + std::to_string(code) + ";";
            i += length - 1;
        }
        emit(out.data(), out.size());
    }

    // An element that holds text and elements: no white space goes between them.
    // Asked once for each child, and the answer may look at every child: remembered for an
    // element of many children, whose scan would make a long list quadratic. Not for the others,
    // where a table of every element would weigh more than a large file's document.
    bool CompactMode(const tinyxml2::XMLElement& element) override {
        if (auto it = compact_.find(&element); it != compact_.end()) return it->second;
        bool text = false, elements = false;
        int looked = 0;
        const tinyxml2::XMLNode* child = element.FirstChild();
        for (; child && looked < 32; child = child->NextSibling(), ++looked) {
            if (child->ToText()) text = true;
            else if (child->ToElement()) elements = true;
        }
        if (!child) return text && elements;
        const bool compact = holds_text(element) && element.FirstChildElement() != nullptr;
        compact_.emplace(&element, compact);
        return compact;
    }

private:
    void emit(const char* data, std::size_t size) {
        if (out_) out_->append(data, size);
        if (against_ && same_)
            same_ = size_ + size <= against_->size() && std::memcmp(against_->data() + size_, data, size) == 0;
        size_ += size;
    }

    bool in_text(const tinyxml2::XMLNode& node) {
        const tinyxml2::XMLElement* parent = node.Parent() ? node.Parent()->ToElement() : nullptr;
        return parent && CompactMode(*parent);
    }

    static const std::string* read_value(const std::vector<std::string>* normalised, const char* name) {
        if (!normalised) return nullptr;
        for (std::size_t i = 0; i + 1 < normalised->size(); i += 2)
            if ((*normalised)[i] == name) return &(*normalised)[i + 1];
        return nullptr;
    }

    // `value` as the stock printer escapes it, with the mends above. `read` is the value as a
    // reader of the file gave it: a line feed or tab there is one that a reference wrote.
    std::string escaped(const char* value, bool attribute, const std::string* read) const {
        const std::size_t size = std::strlen(value);
        if (read && read->size() != size) read = nullptr;
        std::string out;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char c = static_cast<unsigned char>(value[i]);
            if (c == '&') out += "&amp;";
            else if (c == '<') out += "&lt;";
            else if (c == '>') out += "&gt;";
            else if (attribute && c == '"') out += "&quot;";
            else if (attribute && c == '\'') out += "&apos;";
            else if (c == '\r') out += "&#13;";
            else if (attribute && (c == '\n' || c == '\t') && read && (*read)[i] == value[i])
                out += c == '\n' ? "&#10;" : "&#9;";
            else if (c >= 0x80 && reading_.ascii_only) {
                // A character of UTF-8 that the edit's parser made of a reference: one again.
                const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
                if (length == 1 || i + length > size) {
                    out += static_cast<char>(c);
                    continue;
                }
                unsigned code = c & (0x7F >> length);
                for (int k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(value[i + k]) & 0x3F);
                out += "&#" + std::to_string(code) + ";";
                i += length - 1;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    }

    std::unordered_map<const tinyxml2::XMLElement*, bool> compact_;
    const xml_reading& reading_;
    std::string* out_;
    const std::string* against_ = nullptr;
    bool same_ = true;
    std::size_t size_ = 0;
};

}  // namespace

xml_reading reading_of(const std::string& text, const tinyxml2::XMLDocument& doc) {
    xml_reading out;
    std::set<int> spaced;
    walk(doc, out, spaced);
    std::string encoding = declared_encoding(text);
    std::transform(encoding.begin(), encoding.end(), encoding.begin(), [](unsigned char c) { return std::toupper(c); });
    out.ascii_only = encoding == "US-ASCII" || encoding == "ASCII";
    out.latin1 = encoding == "ISO-8859-1";
    for (auto& [index, values] : normalised_attributes(text, spaced)) out.normalised[out.order[index]] = std::move(values);
    return out;
}

std::string parser_text(const std::string& text) {
    std::string encoding = declared_encoding(text);
    std::transform(encoding.begin(), encoding.end(), encoding.begin(), [](unsigned char c) { return std::toupper(c); });
    if (encoding != "ISO-8859-1") return text;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            out += byte;
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

int number_of(const xml_reading& reading, const tinyxml2::XMLElement* element) {
    auto it = std::find(reading.order.begin(), reading.order.end(), element);
    return it == reading.order.end() ? -1 : static_cast<int>(it - reading.order.begin());
}

// Counted first, then printed into a string of that size.
void print_into(const tinyxml2::XMLDocument& doc, const xml_reading& reading, std::string& text) {
    std::size_t size = 0;
    {
        saving_printer counter(reading, nullptr);
        doc.Print(&counter);
        size = counter.size();
    }
    std::string().swap(text);
    text.reserve(size);
    saving_printer printer(reading, &text);
    doc.Print(&printer);
}

bool prints_as(const tinyxml2::XMLDocument& doc, const xml_reading& reading, const std::string& text) {
    saving_printer printer(reading, text);
    doc.Print(&printer);
    return printer.same();
}
