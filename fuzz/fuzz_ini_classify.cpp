// One line of any bytes through the INI line syntax: the kind is stable, names and values come
// back stripped, and a key line that the writer formats from them reads back as the same.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::string key, value, key2, value2;
    const line_kind kind = classify_line(line, key, value);
    FUZZ_CHECK(classify_line(line, key2, value2) == kind && key2 == key && value2 == value);
    if (kind != line_kind::section_header && kind != line_kind::key_value) FUZZ_CHECK(key.empty());
    if (kind != line_kind::key_value) FUZZ_CHECK(value.empty());
    FUZZ_CHECK(stripped(key) == key && stripped(value) == value);
    if (kind != line_kind::key_value || key.empty() || key.find('\n') != std::string::npos ||
        value.find('\n') != std::string::npos)
        return 0;
    for (bool spaced : {false, true}) {
        const std::string written = ini_emitter{"", spaced}.format_key_line(key, value);
        FUZZ_CHECK(classify_line(written, key2, value2) == line_kind::key_value);
        FUZZ_CHECK(key2 == key && value2 == value);
    }
    return 0;
}
