// dorvale uninstaller: puts the head unit back as the installer found it. Each platform file
// that is exactly what the installer made of its backup copy gets the copy's bytes back; one
// that changed since keeps every change but ours; then the backup tree is cleared.
// Run as root: dorvale-uninstaller [--dry-run]. Exit status:
//   0  every file ended uninstalled (a WARNING included), or there was nothing to undo;
//   1  a file could not be put back (an ERROR line names each; its copy stays), or a
//      file-system failure stopped the run (one "Stopped: ..." line);
//   2  a bad argument (usage on standard error; nothing touched, no log written).
#include <easylogging++.h>
#include <tinyxml2.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/arguments.h"
#include "common/file_ops.h"
#include "common/log_file.h"
#include "common/preview.h"
#include "common/run_lock.h"
#include "ini/ini.h"
#include "registration/registration.h"
#include "uninstaller/uninstaller.h"

INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;

#ifndef DORVALE_NO_ENTRY
namespace {

// A file-system failure that ends the run ("Stopped: ...").
struct stop_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void stop(const std::string& what, int err) { throw stop_error(what + ": " + std::strerror(err)); }

// Where each platform file stands, and what the run does with it.
struct file_step {
    const char* file = nullptr;
    platform_file kind = platform_file::bds;
    fs::path copy;
    bool has_copy = false;
    std::string now;  // the file's bytes as found
    undo plan;
};

message outcome_of(const file_step& step) {
    const std::string file = step.file;
    switch (step.plan.what) {
        case verdict::not_configured: return {el::Level::Info, file + " not configured"};
        case verdict::restored: return {el::Level::Info, file + " restored"};
        case verdict::unconfigured: return {el::Level::Info, file + " unconfigured"};
        case verdict::original_unknown:
            return {el::Level::Warning, file + " holds dorvale's settings, but its original is unknown (no copy in the "
                                               "backup tree): left as it is"};
        case verdict::failed: break;
    }
    return {el::Level::Error, "Couldn't restore " + file + ": " + step.plan.reason};
}

void log(const message& m) {
    switch (m.level) {
        case el::Level::Error: LOG(ERROR) << m.text; break;
        case el::Level::Warning: LOG(WARNING) << m.text; break;
        default: LOG(INFO) << m.text; break;
    }
}

// The kind of entry at `path`, not following a final link; 0 when there is none.
mode_t entry_type(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return st.st_mode & S_IFMT;
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    stop("cannot query " + path, errno);
}

// Reads a platform file and its copy and decides. A copy's name is never followed: only a
// regular file there is the original.
file_step examine(const char* file, platform_file kind, const fs::path& backup_root) {
    file_step step;
    step.file = file;
    step.kind = kind;
    step.copy = backup_copy(backup_root, file);
    std::string copy, reason;
    const mode_t copy_type = entry_type(step.copy);
    step.has_copy = copy_type != 0;
    if (copy_type != 0 && copy_type != S_IFREG) {
        step.plan = {verdict::failed, {}, "the copy's name " + step.copy.string() + " is taken by something else"};
        return step;
    }
    if (step.has_copy && !file_ops::read_file(step.copy, copy, reason)) {
        step.plan = {verdict::failed, {}, reason};
        return step;
    }
    if (!file_ops::read_file(file, step.now, reason)) {
        // No file and no copy: nothing of ours anywhere. With a copy, the original waits.
        if (!step.has_copy && entry_type(file) == 0) step.plan = {verdict::not_configured, {}, {}};
        else step.plan = {verdict::failed, {}, reason};
        return step;
    }
    step.plan = plan_undo(kind, step.now, step.has_copy ? &copy : nullptr);
    return step;
}

bool changes(const file_step& step) {
    return step.plan.what == verdict::restored || step.plan.what == verdict::unconfigured;
}

// Whether the copy goes once the file is put back.
bool copy_done(const file_step& step) {
    return step.has_copy && step.plan.what != verdict::failed && step.plan.what != verdict::original_unknown;
}

// The directories the installer makes for its copies, deepest first, the backup root last.
std::vector<std::string> backup_dirs(const fs::path& backup_root) {
    std::vector<std::string> out;
    const fs::path top = backup_root.has_filename() ? backup_root : backup_root.parent_path();
    for (const char* file : {bds_file, sm_file, opera_file, user_script})
        for (fs::path dir = backup_copy(backup_root, file).parent_path(); dir != top.parent_path(); dir = dir.parent_path())
            if (std::find(out.begin(), out.end(), dir.string()) == out.end()) out.push_back(dir);
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    return out;
}

// Which of those directories hold nothing once the paths in `removed` are gone. Anything else
// in them (a file not ours, a directory we did not make) keeps them. A backup root that is a
// link (to another medium, say) stays, and so does the directory it leads to.
std::vector<std::string> dirs_left_empty(const fs::path& backup_root, std::set<std::string> removed) {
    std::vector<std::string> out;
    for (const std::string& dir : backup_dirs(backup_root)) {
        const mode_t type = entry_type(dir);
        if (type != S_IFDIR) continue;
        DIR* d = ::opendir(dir.c_str());
        if (!d) stop("cannot open directory " + dir, errno);
        bool empty = true;
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && !removed.count(dir + "/" + name)) empty = false;
        }
        const int err = errno;
        ::closedir(d);
        if (err != 0) stop("cannot read directory " + dir, err);
        if (!empty) continue;
        out.push_back(dir);
        removed.insert(dir);
    }
    return out;
}

// A removal, made to last (the entry, then its directory's sync); a failure stops the run.
void remove_durably(const std::string& path, bool directory) {
    std::string reason;
    if (!(directory ? file_ops::remove_directory(path, reason) : file_ops::remove_file(path, reason)))
        throw stop_error("Couldn't remove " + path + ": " + reason);
}

// The user script's copy, and whether the script is missing from the platform. A script that
// is the copy byte for byte is back already (an interrupted run put it there).
enum class script_state { no_copy, missing, already_back, there_again, unreadable };

struct script_step {
    script_state state = script_state::no_copy;
    std::string copy;   // the copy's path
    std::string bytes;  // the copy's bytes, once read
    std::string reason; // why it cannot be used, when unreadable
};

script_step examine_script(const fs::path& backup_root) {
    script_step step;
    step.copy = backup_copy(backup_root, user_script);
    const mode_t copy_type = entry_type(step.copy);
    if (copy_type == 0) return step;
    step.state = script_state::unreadable;
    if (copy_type != S_IFREG) {
        step.reason = "the copy's name " + step.copy + " is taken by something else";
        return step;
    }
    if (!file_ops::read_file(step.copy, step.bytes, step.reason)) return step;
    const mode_t type = entry_type(user_script);
    std::string script;
    if (type == 0) step.state = script_state::missing;
    else if (type != S_IFREG) step.state = script_state::there_again;
    else if (!file_ops::read_file(user_script, script, step.reason)) step.state = script_state::unreadable;
    else step.state = script == step.bytes ? script_state::already_back : script_state::there_again;
    return step;
}

const message script_back{el::Level::Info, std::string(user_script) + " restored"};

// A script that is there again is newer than our copy: it stays, and so does the copy.
const message script_kept{el::Level::Info, std::string(user_script) + " is there again: its copy stays in the backup tree"};

message script_failed(const std::string& reason) {
    return {el::Level::Error, "Couldn't restore " + std::string(user_script) + ": " + reason};
}

// Changes nothing: says what a real run would log, the changes as diffs, and what it removes.
int dry_run(const std::vector<file_step>& steps, const script_step& script, const fs::path& backup_root) {
    std::set<std::string> removed;
    std::vector<planned_write> writes;
    int status = 0;
    for (const file_step& step : steps) {
        print(outcome_of(step));
        if (changes(step)) {
            std::cout << unified_diff(step.file, step.now, step.plan.text);
            writes.push_back({file_ops::parent_of(file_ops::final_target(step.file)), step.plan.text.size()});
        }
        if (step.plan.what == verdict::failed) status = 1;
        if (copy_done(step)) removed.insert(step.copy);
    }
    switch (script.state) {
        case script_state::missing:
            print(script_back);
            std::cout << unified_diff(user_script, "", script.bytes, true);
            writes.push_back({file_ops::parent_of(user_script), script.bytes.size()});
            removed.insert(script.copy);
            break;
        case script_state::already_back:
            print(script_back);
            removed.insert(script.copy);
            break;
        case script_state::there_again: print(script_kept); break;
        case script_state::unreadable:
            print(script_failed(script.reason));
            status = 1;
            break;
        case script_state::no_copy: break;
    }
    for (const std::string& path : removed) {
        std::cout << "would remove " << path << "\n";
        writes.push_back({file_ops::parent_of(path), 0});
    }
    for (const std::string& dir : dirs_left_empty(backup_root, removed)) {
        std::cout << "would remove directory " << dir << "\n";
        writes.push_back({file_ops::parent_of(dir), 0});
    }
    for (const message& m : foreseen_failures(writes)) {
        print(m);
        status = 1;
    }
    return status;
}

int uninstall(std::vector<file_step>& steps, const script_step& script, const fs::path& backup_root) {
    int status = 0;
    std::vector<std::string> done;
    for (file_step& step : steps) {
        std::string reason;
        // The copy goes only once the file's new state is on the medium, even where this run did
        // not write it: an interrupted earlier run may have left it in the page cache alone.
        if (changes(step) ? !file_ops::replace_file(step.file, step.plan.text, reason)
                          : copy_done(step) && !file_ops::make_target_lasting(step.file, reason))
            step.plan = {verdict::failed, {}, reason};
        log(outcome_of(step));
        if (step.plan.what == verdict::failed) status = 1;
        if (copy_done(step)) done.push_back(step.copy);
    }
    std::string reason;
    switch (script.state) {
        case script_state::missing:
            try {
                // False: a script appeared meanwhile; it is newer than the copy, which stays.
                if (file_ops::copy_file(script.copy, user_script, file_ops::copy_option::skip_existing)) {
                    log(script_back);
                    done.push_back(script.copy);
                } else {
                    log(script_kept);
                }
            } catch (const file_ops::copy_error& e) {
                log(script_failed(e.what()));
                status = 1;
            }
            break;
        case script_state::already_back:
            if (file_ops::make_target_lasting(user_script, reason)) {
                log(script_back);
                done.push_back(script.copy);
            } else {
                log(script_failed(reason));
                status = 1;
            }
            break;
        case script_state::there_again: log(script_kept); break;
        case script_state::unreadable:
            log(script_failed(script.reason));
            status = 1;
            break;
        case script_state::no_copy: break;
    }
    for (const std::string& copy : done) remove_durably(copy, false);
    for (const std::string& dir : dirs_left_empty(backup_root, {})) remove_durably(dir, true);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Puts the head unit's platform files back as they were before dorvale-installer ran, and "
                 "clears the backup tree.",
                 "dorvale-uninstaller"};
    bool dry = false;
    app.add_flag("--dry-run", dry, "change nothing: print what a real run would log, the changes as diffs, and what it "
                                   "would remove");
    app.set_version_flag("--version", std::string("dorvale-uninstaller ") + DORVALE_VERSION);
    if (const auto status = parse_arguments(app, argc, argv)) return *status;
    if (!dry) open_log();
    try {
        // The tree is looked at only once no other run changes it. Where the lock's directory
        // is missing there is no backup tree either, and so nothing the run would write.
        run_lock lock;
        std::string reason;
        int error = 0;
        const message waiting{el::Level::Info, waiting_note(run_lock_wait)};
        auto say_waiting = [&] { dry ? print(waiting) : log(waiting); };
        if (!(dry ? lock_head_unit_shared : lock_head_unit)(run_lock_dir, lock, run_lock_wait, reason, &error,
                                                            say_waiting) &&
            error != ENOENT && error != ENOTDIR)
            throw stop_error("Couldn't lock \"" + std::string(run_lock_dir) + "\": " + reason);
        const fs::path backup_root = fs::absolute(backup_root_path);
        std::vector<file_step> steps;
        for (auto [file, kind] : {std::pair{bds_file, platform_file::bds}, std::pair{sm_file, platform_file::sm},
                                  std::pair{opera_file, platform_file::prefs}})
            steps.push_back(examine(file, kind, backup_root));
        // The script comes back only where it is missing: one that is there again is newer.
        const script_step script = examine_script(backup_root);
        return dry ? dry_run(steps, script, backup_root) : uninstall(steps, script, backup_root);
    } catch (const std::exception& e) {
        if (dry) std::cout << "ERROR Stopped: " << e.what() << "\n";
        else LOG(ERROR) << "Stopped: " << e.what();
    }
    return 1;
}
#endif

namespace {

// Every text the installer leaves when it finds `original` there, once or run again and again.
std::vector<std::string> installed_forms(platform_file kind, const std::string& original) {
    if (kind == platform_file::prefs) {
        std::vector<std::string> forms{prefs_set(original)};
        for (int run = 0; run < 3 && prefs_set(forms.back()) != forms.back(); ++run)
            forms.push_back(prefs_set(forms.back()));
        return forms;
    }
    const xml_edit edit = kind == platform_file::bds ? bds_registered(original) : sm_registered(original);
    if (edit.outcome == xml_outcome::added) return {edit.text};
    return {};
}

tinyxml2::XMLElement* entry_list(platform_file kind, tinyxml2::XMLDocument& doc) {
    return kind == platform_file::bds ? bds_service_list(doc) : sm_services(doc);
}

const char* entry_name(platform_file kind) { return kind == platform_file::bds ? bds_entry_name : sm_entry_name; }

// How many entries by our name the XML text holds where the installer puts them; -1 when it
// does not parse.
int entries_in(platform_file kind, const std::string& text) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return -1;
    tinyxml2::XMLElement* list = entry_list(kind, doc);
    return list ? count_named(*list, entry_name(kind)) : 0;
}

// The XML file without our entries, unless its original had such an entry (then it is not ours).
undo xml_without_ours(platform_file kind, const std::string& now, const std::string& copy) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(now.data(), now.size()) != tinyxml2::XML_SUCCESS)
        return {verdict::failed, {}, std::string("it does not load: ") + doc.ErrorStr()};
    tinyxml2::XMLElement* list = entry_list(kind, doc);
    if (!list || entries_in(kind, copy) > 0) return {};
    std::vector<tinyxml2::XMLElement*> ours;
    for (auto* child = list->FirstChildElement(); child; child = child->NextSiblingElement())
        if (is_named(*child, entry_name(kind))) ours.push_back(child);
    if (ours.empty()) return {};
    for (auto* child : ours) list->DeleteChild(child);
    undo out{verdict::unconfigured, {}, {}};
    if (!printed_form(doc, out.text, out.reason)) return {verdict::failed, {}, out.reason};
    return out;
}

bool is_ours(std::string_view key) {
    return std::find(std::begin(prefs_keys), std::end(prefs_keys), key) != std::end(prefs_keys);
}

// The preference file with our two keys given back their original values, or taken out where
// the original had none; the section goes too when we brought it and nothing else is in it.
undo prefs_without_ours(const std::string& now, const std::string& copy) {
    ini_document current, original;
    read_ini_text(now, current);
    read_ini_text(copy, original);
    const ini_section* prefs = current.value_of(prefs_section);
    const ini_section* was = original.value_of(prefs_section);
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
        const bool in_prefs = section.key == prefs_section;
        if (in_prefs && drop_section) continue;
        ini_section& out = wanted.find_or_append(section.key);
        for (const auto& entry : section.value) {
            if (!in_prefs || !is_ours(entry.key)) out.find_or_append(entry.key) = entry.value;
            else if (const auto* old = was ? was->value_of(entry.key) : nullptr) out.find_or_append(entry.key) = *old;
        }
    }
    return {verdict::unconfigured, merged_ini_text(now, wanted), {}};
}

}  // namespace

undo plan_undo(platform_file kind, const std::string& now, const std::string* copy) {
    if (!copy) {
        // Nothing proves what is ours: say so when it looks like our work, and leave it.
        bool looks_installed = false;
        if (kind == platform_file::prefs) {
            ini_document doc;
            read_ini_text(now, doc);
            const ini_section* prefs = doc.value_of(prefs_section);
            looks_installed = prefs != nullptr;
            for (const char* key : prefs_keys) {
                const auto* value = prefs ? prefs->value_of(key) : nullptr;
                looks_installed = looks_installed && value && *value == "1";
            }
        } else {
            looks_installed = entries_in(kind, now) > 0;
        }
        return {looks_installed ? verdict::original_unknown : verdict::not_configured, {}, {}};
    }
    if (now == *copy) return {};
    for (const std::string& form : installed_forms(kind, *copy))
        if (now == form) return {verdict::restored, *copy, {}};
    undo out = kind == platform_file::prefs ? prefs_without_ours(now, *copy) : xml_without_ours(kind, now, *copy);
    if (out.what == verdict::unconfigured && out.text == now) return {};
    return out;
}
