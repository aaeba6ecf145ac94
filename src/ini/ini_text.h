// Inside the INI library: the view type of the model's names and values. ini.h includes it, as
// the model stores its texts by value; programs read those texts as std::string_view or
// std::string and never make one. The library's own tests may use it directly.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>


// A name or value held by the model: a view into a text that a read kept (the model holding the
// view keeps that text alive), or bytes of its own, for texts the program set or added. Reads as
// a std::string_view, converts to std::string and compares with any text. A copy, and any
// assignment, owns its bytes, so a text copied out of a model outlives that model; moving keeps
// a view a view.
class ini_text {
public:
    // An empty text.
    ini_text() noexcept = default;
    // A text owning a copy of `bytes`.
    explicit ini_text(std::string_view bytes) { assign(bytes); }
    explicit ini_text(const char* bytes) : ini_text(std::string_view(bytes)) {}
    explicit ini_text(const std::string& bytes) : ini_text(std::string_view(bytes)) {}
    ini_text(const ini_text& other) { assign(other.view()); }
    ini_text(ini_text&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    ~ini_text() { release(); }

    ini_text& operator=(const ini_text& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    // Takes over owned bytes; a view is copied into bytes of its own, as by any assignment.
    ini_text& operator=(ini_text&& other) {
        if (this == &other) return *this;
        if (!other.owned()) return *this = other.view();
        release();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
        return *this;
    }
    // Sets the text to an owned copy of `bytes`.
    ini_text& operator=(std::string_view bytes) {
        assign(bytes);
        return *this;
    }
    ini_text& operator=(const char* bytes) { return *this = std::string_view(bytes); }
    ini_text& operator=(const std::string& bytes) { return *this = std::string_view(bytes); }

    // A text viewing `bytes`, which must outlive it.
    static ini_text view_of(std::string_view bytes) noexcept {
        ini_text t;
        t.point_at(bytes);
        return t;
    }
    // A copy that views what `other` views (the bytes must outlive it), or owns a copy of what
    // `other` owns: how a model's copy, which keeps the viewed texts alive, copies its texts.
    static ini_text shared_copy(const ini_text& other) {
        return other.owned() ? ini_text(other.view()) : view_of(other.view());
    }
    // Makes a view own a copy of its bytes; an owned text stays as it is.
    void own() {
        if (!owned()) assign(view());
    }
    // Makes this text view `bytes`, which must outlive it; what it owned is freed.
    void point_at(std::string_view bytes) noexcept {
        release();
        data_ = bytes.data();
        size_ = bytes.size();
    }

    // The bytes.
    std::string_view view() const noexcept { return std::string_view(data_, size()); }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(view()); }
    // The bytes as a new std::string.
    std::string str() const { return std::string(view()); }
    // Like std::string_view's.
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_ & ~owned_bit; }
    bool empty() const noexcept { return size() == 0; }
    std::string_view::const_iterator begin() const noexcept { return view().begin(); }
    std::string_view::const_iterator end() const noexcept { return view().end(); }
    char operator[](std::size_t i) const noexcept { return data_[i]; }
    std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const { return view().substr(pos, n); }
    std::size_t find(std::string_view part, std::size_t pos = 0) const noexcept { return view().find(part, pos); }
    std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
    int compare(std::string_view other) const noexcept { return view().compare(other); }
    // Whether the bytes are this text's own rather than a view.
    bool owned() const noexcept { return (size_ & owned_bit) != 0; }

    // Byte-wise comparisons, with another text or any string.
    friend bool operator==(const ini_text& a, const ini_text& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const ini_text& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(std::string_view a, const ini_text& b) noexcept { return a == b.view(); }
    friend bool operator!=(const ini_text& a, const ini_text& b) noexcept { return a.view() != b.view(); }
    friend bool operator!=(const ini_text& a, std::string_view b) noexcept { return a.view() != b; }
    friend bool operator!=(std::string_view a, const ini_text& b) noexcept { return a != b.view(); }
    friend bool operator<(const ini_text& a, const ini_text& b) noexcept { return a.view() < b.view(); }
    friend bool operator<(const ini_text& a, std::string_view b) noexcept { return a.view() < b; }
    friend bool operator<(std::string_view a, const ini_text& b) noexcept { return a < b.view(); }
    // Concatenations with strings, as std::string gives them.
    friend std::string operator+(const std::string& a, const ini_text& b) { return a + b.str(); }
    friend std::string operator+(const ini_text& a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const char* a, const ini_text& b) { return a + b.str(); }
    friend std::string operator+(const ini_text& a, const char* b) { return a.str() + b; }
    // Writes the bytes.
    friend std::ostream& operator<<(std::ostream& out, const ini_text& t) { return out << t.view(); }

private:
    // A std::string holds at most half of size_t's range, and so does any view of one.
    static constexpr std::size_t owned_bit = ~(~std::size_t{0} >> 1);

    const char* data_ = nullptr;
    std::size_t size_ = 0;  // the length; with owned_bit when data_ came from new[]

    void release() noexcept {
        if (owned()) delete[] data_;
        data_ = nullptr;
        size_ = 0;
    }
    // Copies first: `bytes` may be this text's own.
    void assign(std::string_view bytes) {
        if (bytes.size() >= owned_bit) throw std::length_error("ini_text: text too long");
        char* copy = bytes.empty() ? nullptr : new char[bytes.size()];
        if (copy) std::memcpy(copy, bytes.data(), bytes.size());
        release();
        data_ = copy;
        size_ = copy ? bytes.size() | owned_bit : 0;
    }
};
