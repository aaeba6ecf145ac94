// Inside the INI library: the bodies of what ini.h declares inline, in that header's order. They
// stay inline, not in reader.cpp or writer.cpp: the text helpers run per byte, and the model's
// lookups run per line of a read, where a call each would cost. ini.h includes this at its end;
// nothing else includes it.
#pragma once

#include <cstring>
#include <functional>
#include <utility>

#include "ini/ini.h"

// ---------------------------------------------------------------------------------------------
// 1. Texts

// A switch, not a search of blank_chars, because this runs per byte.
inline bool is_blank(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case '\f': case '\v': return true;
        default: return false;
    }
}

// Works on the view alone: the result points into the caller's bytes and lives no longer than they
// do. For a text of nothing but blanks the first loop brings `end` down to 0, so the second stops
// at once and the result is empty.
inline std::string_view stripped(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && is_blank(text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------------------------
// 2. The model: position_index

// Eight bytes a step, inline: a read hashes every key of a file, and a library call per key
// (std::hash) cost as much as the rest of the lookup.
inline std::uint32_t position_index::hash_of(std::string_view key) {
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15u;
    std::uint64_t h = key.size() * multiplier;
    const char* p = key.data();
    std::size_t n = key.size();
    auto mix = [&h](std::uint64_t word) {
        h = (h ^ word) * multiplier;
        h ^= h >> 29;
    };
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        mix(word);
    }
    if (n > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        mix(word);
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

inline std::size_t position_index::size() const { return entries; }

// Linear probing from the hash's home slot, wrapping at the end, until the key or an empty slot
// turns up. The loop has no other exit, so the table must keep a free slot; the three-quarters
// limit in add() sees to that.
template <typename KeyAt>
inline std::optional<std::uint32_t> position_index::find(std::string_view key, std::uint32_t h,
                                                         const KeyAt& key_at) const {
    if (slots.empty()) return std::nullopt;
    // Works as a modulo only because the table's size is a power of two: 8, then doublings.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const slot& s = slots[i];
        if (s.position_plus_one == 0) return std::nullopt;
        // Comparing the stored hash first spares most key comparisons. Positions are stored plus
        // one, so that 0 can mean an empty slot.
        if (s.hash == h && key_at(s.position_plus_one - 1) == key) return s.position_plus_one - 1;
    }
}

// Makes room for `n` entries in total, not `n` more, at three quarters full at most: 6 fit in 8
// slots (24 > 24 fails), 7 need 16 (28 > 24).
inline void position_index::reserve(std::size_t n) {
    if (n == 0) return;
    std::size_t size = slots.empty() ? 8 : slots.size();
    while (n * 4 > size * 3) size *= 2;
    if (size != slots.size()) regrow(size);
}

template <typename KeyAt>
inline bool position_index::find_or_place(std::string_view key, std::uint32_t h, std::uint32_t position,
                                          const KeyAt& key_at, std::uint32_t& found) {
    if ((entries + 1) * 4 > slots.size() * 3) {
        if (auto p = find(key, h, key_at)) {
            found = *p;
            return false;
        }
        add(position, h);
        return true;
    }
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        slot& s = slots[i];
        if (s.position_plus_one == 0) {
            s = slot{position + 1, h};
            ++entries;
            return true;
        }
        if (s.hash == h && key_at(s.position_plus_one - 1) == key) {
            found = s.position_plus_one - 1;
            return false;
        }
    }
}

// Does not look for duplicates: the caller must have found the key missing, as position_for does.
inline void position_index::add(std::uint32_t position, std::uint32_t h) {
    if ((entries + 1) * 4 > slots.size() * 3) grow();
    place(slot{position + 1, h});
    ++entries;
}

inline void position_index::place(slot s) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = s.hash & mask;
    while (slots[i].position_plus_one != 0) i = (i + 1) & mask;
    slots[i] = s;
}

inline void position_index::grow() { regrow(slots.empty() ? 8 : slots.size() * 2); }

// Slots depend on the mask, so each entry is placed anew, from its stored hash and without its
// key.
inline void position_index::regrow(std::size_t size) {
    std::vector<slot> old = std::move(slots);
    slots.assign(size, slot{});
    for (const slot& s : old)
        if (s.position_plus_one != 0) place(s);
}

// ---------------------------------------------------------------------------------------------
// 2. The model: keyed_list

template <typename V>
inline keyed_list<V>::keyed_list(const keyed_list& other)
    : index(other.index), origin(other.origin), origin_position(other.origin_position) {
    // The copied index stays right because items keep their order, and so their positions.
    items.reserve(other.items.size());
    for (const item& i : other.items) items.push_back(item{ini_text::shared_copy(i.key), shared_copy(i.value)});
}

template <typename V>
inline keyed_list<V>& keyed_list<V>::operator=(const keyed_list& other) {
    // The copy is complete before anything here is replaced, so a throw while copying leaves this
    // list unchanged.
    if (this != &other) *this = keyed_list(other);
    return *this;
}

// Defined ahead of its callers: its return type is deduced.
template <typename V>
inline auto keyed_list<V>::key_of() const {
    return [this](std::uint32_t p) -> std::string_view { return items[p].key.view(); };
}

template <typename V>
inline V& keyed_list<V>::find_or_append(std::string_view key) {
    // Passes false so that a new key owns its bytes, as the caller's may not last. The reference
    // holds until a later append moves the items.
    return items[position_for(stripped(key), false)].value;
}

template <typename V>
inline bool keyed_list<V>::contains(std::string_view key) const {
    return position_of(stripped(key)).has_value();
}

template <typename V>
inline std::size_t keyed_list<V>::item_count() const { return items.size(); }

template <typename V>
inline std::optional<std::uint32_t> keyed_list<V>::position_of(std::string_view key) const {
    return index.find(key, position_index::hash_of(key), key_of());
}

// Unlike contains, takes the key as it is: one with blanks around it is not found.
template <typename V>
inline const V* keyed_list<V>::value_of(std::string_view key) const {
    auto p = position_of(key);
    return p ? &items[*p].value : nullptr;
}

template <typename V>
inline typename std::vector<typename keyed_list<V>::item>::const_iterator keyed_list<V>::begin() const {
    return items.begin();
}

template <typename V>
inline typename std::vector<typename keyed_list<V>::item>::const_iterator keyed_list<V>::end() const {
    return items.end();
}

template <typename V>
inline std::uint32_t keyed_list<V>::position_for(std::string_view name, bool view) {
    const std::uint32_t h = position_index::hash_of(name);
    // One probe finds the key or the free slot it goes in, unless the slots must grow first.
    const auto p = static_cast<std::uint32_t>(items.size());
    std::uint32_t found = 0;
    if (!index.find_or_place(name, h, p, key_of(), found)) return found;
    items.push_back(item{view ? ini_text::view_of(name) : ini_text(name), V{}});
    return p;
}

// As a non-template, this overload wins for ini_text and keeps views as views; other values go
// through their own copy constructor.
template <typename V>
inline ini_text keyed_list<V>::shared_copy(const ini_text& t) { return ini_text::shared_copy(t); }

template <typename V>
template <typename U>
inline U keyed_list<V>::shared_copy(const U& value) {
    return value;
}

// ---------------------------------------------------------------------------------------------
// 4. The reader and 6. a file by its path

inline ini_scanner::ini_scanner(std::string file) : path(std::move(file)) {}

inline ini_store::ini_store(std::string file) : path(std::move(file)) {}
