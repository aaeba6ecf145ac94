// Any bytes as the Bluetooth list or the service table: finding the service list, scanning it
// and appending the entry never crash, and the text that would be saved parses again and
// holds the entry exactly once where the installer looks for it.
#include <tinyxml2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "registration/registration.h"

namespace {

template <typename Find, typename Append>
void check_step(const char* data, std::size_t size, const char* name, Find find, Append append) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(data, size) != tinyxml2::XML_SUCCESS) return;
    tinyxml2::XMLElement* list = find(doc);
    if (!list) return;
    const int before = count_named(*list, name);
    (void)last_readable_id(*list);
    if (before > 0) return;
    append(*list);
    FUZZ_CHECK(count_named(*list, name) == 1);

    // A document whose printed form would not parse is never saved.
    std::string saved, reason;
    if (!printed_form(doc, saved, reason)) return;
    tinyxml2::XMLDocument again;
    FUZZ_CHECK(again.Parse(saved.data(), saved.size()) == tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement* found = find(again);
    FUZZ_CHECK(found != nullptr);
    FUZZ_CHECK(count_named(*found, name) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    check_step(text, size, "AndroidAuto", bds_service_list, [](tinyxml2::XMLElement& list) {
        append_bds_entry(list, std::int64_t{last_readable_id(list)} + 1);
    });
    check_step(text, size, "dorvale", sm_services, [](tinyxml2::XMLElement& list) { append_sm_entry(list); });
    return 0;
}
