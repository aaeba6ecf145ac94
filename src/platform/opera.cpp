#include "platform/opera.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "ini/ini.h"

namespace {

// Both preferences set to "1" in `prefs`.
void set_ours(ini_document& prefs) {
    // One value at a time: adding the second key may move the first one's storage.
    for (const char* key : opera_keys) prefs.find_or_append(opera_section).find_or_append(key) = "1";
}

// The preference file `text` as a model, with both preferences set.
ini_document opera_model(std::string text) {
    ini_document prefs;
    read_ini_text(std::move(text), prefs);
    set_ours(prefs);
    return prefs;
}

bool is_ours(std::string_view key) {
    return std::find(std::begin(opera_keys), std::end(opera_keys), key) != std::end(opera_keys);
}

// The preference file with both preferences set, and whether a further run would leave that
// as it is (see merged_over_read_text), which then need not be made to be known. The model
// views `text`, which outlives it: a large copy is not held twice.
std::string set_and_settled(const std::string& text, bool& settled) {
    ini_document prefs;
    read_ini_view(text, prefs);
    set_ours(prefs);
    return merged_over_read_text(std::move(prefs), false, &settled);
}

// Every text the installer leaves over `original`: the first run's, and each further run's
// while it still changes the file (a run drops carriage returns, and so on). Each form is
// made once; a large file's second run is made only when the first one's merge cannot say.
std::vector<std::string> installed_forms(const std::string& original) {
    bool settled = false;
    std::vector<std::string> forms{set_and_settled(original, settled)};
    for (int run = 0; run < 3 && !settled; ++run) {
        std::string next = set_and_settled(forms.back(), settled);
        if (next == forms.back()) break;
        forms.push_back(std::move(next));
    }
    return forms;
}

// Whether `key` of [User Prefs] is "1" as the browser reads `text`. A large file is not read
// into a second model for it: the installer holds its bytes already.
bool at_one(const std::string& text, const char* key) {
    return ini_value_in(text, opera_section, key) == std::optional<std::string>("1");
}

// Either preference at "1" in [User Prefs]: the installer's work, or a part of it left.
ours ours_in(const std::string& text) {
    for (const char* key : opera_keys)
        if (at_one(text, key)) return ours::some;
    return ours::none;
}

// Both preferences at "1" in [User Prefs], as a read would give them, without a model.
bool looks_installed(const std::string& text) {
    for (const char* key : opera_keys)
        if (!at_one(text, key)) return false;
    return true;
}

// The preference file with our two keys given back their original values, or taken out where
// the original had none; the section goes too when we brought it and nothing else is in it.
undo without_ours(const std::string& now, const std::string& copy) {
    ini_document current, original;
    read_ini_text(now, current);
    read_ini_text(copy, original);
    const ini_section* prefs = current.value_of(opera_section);
    const ini_section* was = original.value_of(opera_section);
    if (!prefs) return {};
    bool changed = false, others = false;
    for (const auto& entry : *prefs) {
        if (!is_ours(entry.key)) {
            others = true;
            continue;
        }
        const auto* old = was ? was->value_of(entry.key) : nullptr;
        changed = changed || !old || *old != entry.value;
    }
    if (!changed) return {};
    const bool drop_section = !was && !others;
    ini_document wanted;
    for (const auto& section : current) {
        const bool in_prefs = section.key == opera_section;
        if (in_prefs && drop_section) continue;
        ini_section& out = wanted.find_or_append(section.key);
        for (const auto& entry : section.value) {
            if (!in_prefs || !is_ours(entry.key)) out.find_or_append(entry.key) = entry.value;
            else if (const auto* old = was ? was->value_of(entry.key) : nullptr) out.find_or_append(entry.key) = *old;
        }
    }
    return {verdict::unconfigured, merged_ini_text(now, wanted), {}};
}

// The preference file as it stands less our two lines in [User Prefs], by the library's own
// line syntax: every other byte stays, the section's header too (nothing says whether it was
// there before us).
undo take_out(const std::string& now) {
    std::string out, key, value;
    bool in_prefs = false, cut = false;
    for (std::size_t at = 0; at < now.size();) {
        const std::size_t end = std::min(now.find('\n', at), now.size() - 1) + 1;
        const std::string_view line(now.data() + at, end - at);
        // As the reader sees the line: CR and NUL dropped, no line break.
        std::string seen;
        for (char c : line)
            if (c != '\r' && c != '\0' && c != '\n') seen += c;
        const line_kind kind = classify_line(seen, key, value);
        if (kind == line_kind::section_header) in_prefs = key == opera_section;
        const bool ours = in_prefs && kind == line_kind::key_value && is_ours(key);
        if (!ours) out.append(line);
        cut = cut || ours;
        at = end;
    }
    if (!cut) return {};
    for (const char* k : opera_keys)
        if (ini_value_in(out, opera_section, k))
            return {verdict::failed, {}, std::string("its line for ") + k + " cannot be told apart"};
    return {verdict::taken_out, std::move(out), {}};
}

// Every run rewrites the file, with the same text once both are set. The new bytes are made as
// they are written, from the pieces of the merge: a large file is not held twice.
install_edit install(const std::string& text) {
    install_edit edit;
    edit.outcome = edit_outcome::changed;
    edit.held = ours_in(text);
    return edit;
}

std::string installed_text(std::string text, const install_edit&) { return opera_set(std::move(text)); }

bool save(const std::string& path, std::string text, const install_edit&, std::string& reason,
          file_ops::expected_target* expected) {
    return save_over_read_text(path, opera_model(std::move(text)), reason, false, expected);
}

// "A" or "A and B": the preferences named in a dry-run line.
std::string named(const std::vector<const char*>& keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i)
        out += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + std::string(keys[i]);
    return out;
}

const char* const prefs_path = "/jci/opera/opera_home/opera.ini";

// Which preferences are at "1" as the browser reads them, and what a run would change: one
// that is not gets set; with both there, any byte a run still changes (carriage returns, say)
// is said too, the diff showing which.
std::string dry_run_line(const std::string& text, const std::string& after) {
    std::vector<const char*> set, unset;
    for (const char* key : opera_keys) (at_one(text, key) ? set : unset).push_back(key);
    if (unset.empty())
        return prefs_path + (": " + named(set)) + " already 1" + (after == text ? "" : "; other bytes would change");
    return "would set " + named(unset) + " to 1 in " + prefs_path + (set.empty() ? "" : " (" + named(set) + " already 1)");
}

against_copy judge_against(const std::string& now, const std::string& copy, bool take_out);

}  // namespace

const edited_file opera_file{
    .path = prefs_path,
    .step = "configure_opera",
    .ours_in = ours_in,
    .install = install,
    .installed_text = installed_text,
    .save = save,
    .installed_forms = installed_forms,
    .looks_installed = looks_installed,
    .without_ours = without_ours,
    .judge_against = judge_against,
    .take_out = take_out,
    .dry_run_line = dry_run_line,
};

// Both merge over the text just read: its line marks are reused, nothing is read again.
std::string opera_set(std::string text) { return merged_over_read_text(opera_model(std::move(text))); }

namespace {

against_copy judge_against(const std::string& now, const std::string& copy, bool take_out) {
    return judged_by_members(opera_file, now, copy, take_out);
}

}  // namespace
