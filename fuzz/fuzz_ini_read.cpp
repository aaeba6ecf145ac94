// Any bytes as an INI file: the reader never fails on a readable file, names are unique and
// stripped, and reading the same file into a second model gives the same model.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = scratch_file("read.ini", std::string_view(reinterpret_cast<const char*>(data), size));
    ini_document doc, again;
    FUZZ_CHECK(ini_store(path).load(doc));
    FUZZ_CHECK(ini_store(path).load(again));
    FUZZ_CHECK(dump(doc) == dump(again));
    for (const auto& section : doc) {
        FUZZ_CHECK(stripped(section.key) == section.key);
        FUZZ_CHECK(doc.contains(section.key));
        for (const auto& entry : section.value) {
            FUZZ_CHECK(stripped(entry.key) == entry.key && stripped(entry.value) == entry.value);
            FUZZ_CHECK(section.value.value_of(entry.key) == &entry.value);
        }
    }
    // Reading adds to what a model holds: a second read of the same file changes no value.
    FUZZ_CHECK(ini_store(path).load(again));
    FUZZ_CHECK(dump(doc) == dump(again));
    return 0;
}
