// Any bytes as an INI file, rewritten the way the browser step rewrites its preferences: what
// `save` writes loads back as the model that was saved, and saving that again gives the same
// bytes. Saving into a missing file (fresh output) must load back the same way. The merge over
// the loaded text (its line marks reused) and a merge that classifies every line agree.
#include <algorithm>
#include <map>

#include "fuzz_support.h"

namespace {

// True when a section's header occurs more than once in `text`. Each block of such a section
// receives the keys new to it, so its keys may load back in another order.
bool repeats_a_section(std::string_view bytes) {
    // The lines as the reader sees them: without CR and NUL.
    std::string text;
    for (char c : bytes)
        if (c != '\r' && c != '\0') text += c;
    std::map<std::string, int> headers;
    std::string key, value;
    for (std::size_t begin = 0; begin <= text.size();) {
        std::size_t end = std::min(text.find('\n', begin), text.size());
        if (classify_line(std::string_view(text).substr(begin, end - begin), key, value) == line_kind::section_header &&
            ++headers[key] > 1)
            return true;
        begin = end + 1;
    }
    return false;
}

model in_key_order(model m) {
    for (auto& section : m) std::sort(section.second.begin(), section.second.end());
    return m;
}

void check_round_trip(const std::string& path, const ini_document& saved, bool key_order_kept) {
    std::string reason;
    FUZZ_CHECK(ini_store(path).save(saved, false, &reason));
    const std::string first = read_or_abort(path);
    ini_document loaded;
    FUZZ_CHECK(ini_store(path).load(loaded));
    if (key_order_kept) FUZZ_CHECK(dump(loaded) == dump(saved));
    else FUZZ_CHECK(in_key_order(dump(loaded)) == in_key_order(dump(saved)));
    FUZZ_CHECK(ini_store(path).save(loaded, false, &reason));
    FUZZ_CHECK(read_or_abort(path) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = scratch_file("trip.ini", text);
    ini_document doc;
    FUZZ_CHECK(ini_store(path).load(doc));
    doc.find_or_append("User Prefs").find_or_append("User JavaScript") = "1";
    doc.find_or_append("User Prefs").find_or_append("Allow File XMLHttpRequest") = "1";
    // The merge that reuses the load's line marks gives what a merge reading every line gives.
    const ini_document afresh = build(dump(doc));
    for (bool spaced : {false, true})
        FUZZ_CHECK(merged_over_read_text(doc, spaced) == merged_ini_text(std::string(text), afresh, spaced));
    check_round_trip(path, doc, !repeats_a_section(text));

    const std::string fresh = scratch_dir() + "/fresh.ini";
    ::unlink(fresh.c_str());
    check_round_trip(fresh, doc, true);
    return 0;
}
