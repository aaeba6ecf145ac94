// Any bytes as the Bluetooth list or the service table: the installer's edit of each never
// crashes, and the text it would save parses again and holds the entry exactly once where the
// installer looks for it; the uninstaller then takes it out again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "platform/xml_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const xml_rules* rules : {&bds_rules, &sm_rules}) {
        const xml_edit edit = registered(*rules, text);
        if (edit.outcome == xml_outcome::already_there) FUZZ_CHECK(entries_in(*rules, text) == edit.entries);
        // A document whose printed form would not parse is never saved.
        if (edit.outcome != xml_outcome::added) continue;
        FUZZ_CHECK(entries_in(*rules, text) == 0);
        FUZZ_CHECK(entries_in(*rules, edit.text) == 1);
        const undo taken_out = xml_without_ours(*rules, edit.text, text);
        FUZZ_CHECK(taken_out.what != verdict::not_configured);
        if (taken_out.what == verdict::unconfigured) FUZZ_CHECK(entries_in(*rules, taken_out.text) == 0);
    }
    return 0;
}
