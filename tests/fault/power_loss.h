// The power-loss check: what a power cut at any moment of a run may leave on the medium, under
// the strict persistence model that POSIX promises (in the manner of ALICE, OSDI 2014), and
// whether every such state keeps the platform files and their backups whole.
//
// A kill keeps the kernel's page cache, a power loss does not; so one run is traced (strace -f
// -y -xx inside the sandbox, with every written byte) and replayed into a model of inodes and
// directory entries in which each change is pending until made durable:
//   - a file's bytes, mode and size last only after an fsync or fdatasync of that file;
//   - a directory entry's change (create, mkdir, rename, unlink, rmdir, link, symlink) lasts only
//     after an fsync of that directory; sync and syncfs make everything last;
//   - any pending change may also last early, in any combination.
// A crash point is the moment after each call that changes the model. Its states are: what is
// durable, plus each combination of the pending changes, applied in the order they were made:
// all combinations when there are at most 10 pending, otherwise none, all, each one alone, all
// but each one, and 200 combinations drawn with a fixed seed.
//
// Checked in every state: each path is as before the run or as after it (a platform file old or
// new, never torn), or one of the versions a run lists for it, or a temporary name of the
// programs' (anything there, or nothing), or one the run judges apart (the record of the
// copies: whatever its run's `agrees` says of each state); a guarded file that has changed has
// its copy beside it. At each call that replaces or removes a guarded file: what must outlast
// it (a backup copy, with every directory entry on its path, and whatever the run's `lasts_too`
// names: the record's line for that copy) is durable already. At the run's end: all of its work
// lasts (the run exits 0, so it has reported all of it done), and no temporary file of the
// programs' is left, not even one an earlier, interrupted run left. And the replay itself must
// end with the very tree the real run left, or the model is wrong.
//
// The model, and the replay of a trace into it, are power_loss_model.h.
//
// To add a run (an uninstaller's, say): fill a power_loss_run with the program, its arguments,
// a start tree, the guards ("before <file> changes, <copy> lasts as <entry>") and any versions
// beyond "as before or as after", and pass it to check_power_loss; see power_loss_test.cpp.
#pragma once

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "power_loss_model.h"
#include "trace.h"
#include "tree.h"

namespace power_loss {

// ---- The check ------------------------------------------------------------------------------

// Before `changed` is replaced or removed, `kept` lasts as `as` (its bytes, its entry and the
// entry of every directory on its path).
struct lasts_before {
    std::string changed, kept;
    tree_entry as;
};

// A run cut short before the checked one: `program` killed (SIGKILL, which keeps the page cache
// and syncs nothing) at the entry of its `when`th call `call`, as strace counts them. The checked
// run starts from the tree it left, and its changes that no sync of its own made last are still
// pending: they last, or not, with the checked run's syncs, in any combination before them.
struct killed_run {
    std::filesystem::path program;
    std::string call;
    int when = 0;
    size_t calls_done = 0;  // how many calls of its trace it must have made when killed
};

// One run to check, and what must hold of it.
struct power_loss_run {
    std::string name;
    std::filesystem::path program;  // the executable on this machine, run inside the sandbox
    std::vector<std::string> args;
    const head_unit* start = nullptr;
    std::optional<killed_run> killed_before;  // an earlier run on `start`, cut short
    std::vector<lasts_before> guards;
    // Versions a path may have besides "as before the run" and "as after it" (nullopt: absent).
    std::map<std::string, std::vector<std::optional<tree_entry>>> versions;
    // Paths whose every version `agrees` judges instead (a file rewritten once per row, say).
    std::set<std::string> judged_apart;
    // What else must hold in every state, given the tree before the run: its problems.
    std::function<std::vector<std::string>(const tree& before, const tree& now)> agrees;
    // Temporary names in the start tree that are not the programs' own: they stay. Any other
    // left when the run ends is a problem.
    std::set<std::string> not_its_own;
    // What else must last before a guard's file changes, judged on the durable tree then: a
    // problem, or none.
    std::function<std::optional<std::string>(const lasts_before& guard, const tree& durable)> lasts_too;
};

// What a check found, and how much it looked at.
struct tally {
    size_t crash_points = 0, states = 0, failed_states = 0;
    size_t guarded_changes = 0;  // calls that replaced or removed a guarded file
    size_t broken_guards = 0;    // of those, the ones made before the copy lasted
    size_t lost_at_end = 0;      // paths whose final version does not last when the run ends
    size_t most_pending = 0;     // the most changes pending at one crash point
    std::vector<std::string> problems;  // the first few, each with its crash point
};

// What is wrong with one state, given the trees before and after the run.
inline std::vector<std::string> check_state(const power_loss_run& run, const tree& before, const tree& after,
                                            const tree& now) {
    std::vector<std::string> problems;
    std::set<std::string> paths;
    for (const tree* t : {&before, &after, &now})
        for (auto& [path, e] : *t) paths.insert(path);
    for (auto& [path, v] : run.versions) paths.insert(path);
    for (const std::string& path : paths) {
        if (run.judged_apart.count(path)) continue;
        auto in = [&](const tree& t) { return t.count(path) ? std::optional<tree_entry>(t.at(path)) : std::nullopt; };
        const std::optional<tree_entry> state = in(now);
        if (in(before) == state || in(after) == state) continue;
        auto listed = run.versions.find(path);
        if (listed != run.versions.end() &&
            std::find(listed->second.begin(), listed->second.end(), state) != listed->second.end())
            continue;
        // A run's own temporary file, new or where it removed one an earlier run left.
        if (is_temp_name(path) && !run.not_its_own.count(path)) continue;
        problems.push_back((state ? "neither old nor new: " : "lost: ") + path);
    }
    // A guarded file changed in this state: what must outlast its change is there too.
    for (const lasts_before& g : run.guards) {
        auto was = before.find(g.changed), is = now.find(g.changed), kept = now.find(g.kept);
        const bool changed = (was == before.end()) != (is == now.end()) ||
                             (was != before.end() && is != now.end() && was->second != is->second);
        if (changed && (kept == now.end() || kept->second != g.as))
            problems.push_back(g.changed + " changed, and " + g.kept + " is not there as it must be");
    }
    if (run.agrees)
        for (const std::string& problem : run.agrees(before, now)) problems.push_back(problem);
    return problems;
}

// The combinations of `count` pending changes a crash point is checked with.
inline std::vector<std::vector<bool>> combinations(size_t count, unsigned seed) {
    std::vector<std::vector<bool>> out;
    if (count <= 10) {
        for (size_t bits = 0; bits < (size_t{1} << count); ++bits) {
            std::vector<bool> pick(count);
            for (size_t j = 0; j < count; ++j) pick[j] = (bits >> j) & 1;
            out.push_back(pick);
        }
        return out;
    }
    out.push_back(std::vector<bool>(count, false));
    out.push_back(std::vector<bool>(count, true));
    for (size_t j = 0; j < count; ++j) {
        std::vector<bool> one(count, false), all_but(count, true);
        one[j] = true;
        all_but[j] = false;
        out.push_back(one);
        out.push_back(all_but);
    }
    std::mt19937 random(seed);
    for (int k = 0; k < 200; ++k) {
        std::vector<bool> pick(count);
        for (size_t j = 0; j < count; ++j) pick[j] = random() & 1;
        out.push_back(pick);
    }
    return out;
}

// Checks a replayed trace: every state at every crash point, the guards, the end. `after` is
// the tree the real run left.
inline tally check_replay(const power_loss_run& run, const tree& before, const tree& after,
                          const std::vector<call>& calls, unsigned umask) {
    tally t;
    auto note = [&](const std::string& text) {
        if (t.problems.size() < 8) t.problems.push_back(text);
    };
    // The guards: when call i - 1 changed a guarded file (its entry differs from the one seen
    // before that call), the durable state before that call must already hold its copy.
    auto durable_before = [](const replay& r, size_t call_index) {
        std::vector<bool> kept(r.changes.size());
        for (size_t j = 0; j < r.changes.size(); ++j) kept[j] = r.changes[j].durable_from < call_index;
        return kept;
    };
    std::vector<std::optional<std::pair<int, tree_entry>>> seen;
    auto before_each = [&](size_t i, const medium& now, const replay& r) {
        for (size_t g = 0; g < run.guards.size(); ++g) {
            auto entry = entry_at(now, run.guards[g].changed);
            if (i > 0 && entry != seen[g]) {
                ++t.guarded_changes;
                const tree durable = tree_of(state_of(r, durable_before(r, i - 1)));
                auto kept = durable.find(run.guards[g].kept);
                if (kept == durable.end() || kept->second != run.guards[g].as) {
                    ++t.broken_guards;
                    note("at " + calls[i - 1].line + ":\n    " + run.guards[g].changed + " changed while " +
                         run.guards[g].kept + " does not last yet");
                } else if (const std::optional<std::string> missing =
                               run.lasts_too ? run.lasts_too(run.guards[g], durable) : std::nullopt) {
                    ++t.broken_guards;
                    note("at " + calls[i - 1].line + ":\n    " + run.guards[g].changed + " changed while " + *missing);
                }
            }
            if (i == 0) seen.push_back(entry);
            else seen[g] = entry;
        }
    };
    replay r = replay_trace(before, calls, umask, before_each);

    const std::vector<std::string> mismatch = differences(after, tree_of(r.now));
    for (const std::string& d : mismatch) note("the replay does not end as the run did: " + d);
    if (!mismatch.empty()) return t;
    // Mid-run a temporary file may be there in any state; once the run has ended, none is, not
    // even one an earlier, interrupted run left.
    for (const auto& [path, e] : after)
        if (is_temp_name(path) && !run.not_its_own.count(path)) note("the run left a temporary file: " + path);

    // Every crash point (and the start): the durable changes, plus combinations of the pending.
    std::vector<size_t> points = {static_cast<size_t>(-1)};
    points.insert(points.end(), r.crash_points.begin(), r.crash_points.end());
    for (size_t p = 0; p < points.size(); ++p) {
        const size_t at = points[p];
        const size_t upto = at == static_cast<size_t>(-1) ? 0 : at + 1;
        std::vector<size_t> pending;
        std::vector<bool> base(r.changes.size(), false);
        for (size_t j = 0; j < r.changes.size(); ++j) {
            if (r.changes[j].call_index >= upto) continue;
            if (r.changes[j].durable_from < upto) base[j] = true;
            else pending.push_back(j);
        }
        ++t.crash_points;
        t.most_pending = std::max(t.most_pending, pending.size());
        for (const std::vector<bool>& pick : combinations(pending.size(), static_cast<unsigned>(p))) {
            std::vector<bool> kept = base;
            for (size_t k = 0; k < pending.size(); ++k) kept[pending[k]] = pick[k];
            ++t.states;
            const std::vector<std::string> problems = check_state(run, before, after, tree_of(state_of(r, kept)));
            if (problems.empty()) continue;
            ++t.failed_states;
            std::string text = "power loss after " + (at == static_cast<size_t>(-1) ? std::string("nothing") : calls[at].line);
            for (size_t k = 0; k < pending.size(); ++k)
                text += std::string("\n    ") + (pick[k] ? "kept:    " : "dropped: ") + r.changes[pending[k]].what;
            for (const std::string& problem : problems) text += "\n  " + problem;
            note(text);
        }
    }
    // The end: with nothing more synced, all the run's work lasts.
    const tree durable = tree_of(state_of(r, durable_before(r, calls.size())));
    for (const std::string& d : differences(after, durable)) {
        ++t.lost_at_end;
        note("when the run has ended, its work does not last: " + d);
    }
    return t;
}

// The run's umask, which the sandbox passes on: the mode of what it creates depends on it.
inline unsigned current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// Runs `program` with `args` on `unit` under strace (the replay's calls, every byte written),
// `extra` strace arguments before it, and returns its calls; `status` gets its exit status.
inline std::vector<call> traced_run(const head_unit& unit, const std::filesystem::path& program,
                                    const std::vector<std::string>& args, const std::vector<std::string>& extra,
                                    int& status, std::string& output) {
    temp_dir trace;
    ::chmod(trace.path.c_str(), 0777);
    std::vector<std::string> command = sandbox_args(unit);
    const std::string inside = "/opt/" + program.filename().string();
    command.insert(command.end(), {"--ro-bind", program.string(), inside, "--bind", trace.path.string(), "/trace",
                                   "/usr/bin/strace", "-f", "-qq", "-y", "-xx", "-s", "16777216", "-E",
                                   "ASAN_OPTIONS=detect_leaks=0", "-o", "/trace/calls", "-e",
                                   std::string("trace=") + trace::traced});
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(inside);
    command.insert(command.end(), args.begin(), args.end());
    run_result result = run_command(command, unit.dir.path);
    status = result.status;
    output = result.out + result.err;
    return parse(read_text(trace.path / "calls"));
}

// Whether call `c` changes a directory entry of the head unit (the changes that only a
// directory's sync makes last): a rename, removal, link or new directory, or a file it creates.
inline bool changes_an_entry(const call& c) {
    static const std::regex entry_call("rename|renameat|renameat2|unlink|unlinkat|mkdir|mkdirat|rmdir|link|linkat|"
                                       "symlink|symlinkat");
    if (c.result < 0) return false;
    if (std::regex_match(c.name, entry_call)) return true;
    const size_t flags = c.name == "openat" ? 2 : 1;
    const bool creates = c.name == "creat" || ((c.name == "open" || c.name == "openat") && c.args.size() > flags &&
                                               c.args[flags].text.find("O_CREAT") != std::string::npos);
    const std::string path = c.result_path.value_or("");
    return creates && (path.rfind("/jci/", 0) == 0 || path.rfind("/mnt/", 0) == 0);
}

// Where to kill `program` on `start` so that a directory entry it changed is still unsynced: at
// the call right after each call that changes one (a temporary file just created among them),
// with how many calls it has made by then.
inline std::vector<killed_run> kills_after_entry_changes(const head_unit& start, const std::filesystem::path& program) {
    head_unit unit(false);
    copy_tree(start, unit);
    int status = 0;
    std::string output;
    const std::vector<call> calls = traced_run(unit, program, {}, {}, status, output);
    if (status != 0) throw std::runtime_error("the run to be cut short failed: " + output);
    std::map<std::string, int> counts;
    std::vector<int> index(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) index[i] = ++counts[calls[i].name];
    std::vector<killed_run> out;
    for (size_t i = 0; i + 1 < calls.size(); ++i)
        if (changes_an_entry(calls[i])) out.push_back({program, calls[i + 1].name, index[i + 1], i + 1});
    return out;
}

// Traces `run` once on a copy of its start tree (after its killed earlier run, when it has one)
// and checks every state a power loss may leave.
inline tally check_power_loss(const power_loss_run& run) {
    head_unit unit(false);
    copy_tree(*run.start, unit);
    const tree before = snapshot(unit);
    std::vector<call> calls;
    int status = 0;
    std::string output;
    if (const std::optional<killed_run>& k = run.killed_before) {
        calls = traced_run(unit, k->program, {}, {"-e", "inject=" + k->call + ":signal=KILL:when=" + std::to_string(k->when)},
                           status, output);
        if (status != 128 + SIGKILL) throw std::runtime_error(run.name + ": the earlier run was not killed: " + output);
        // The call it was killed at is traced with no result ("= ?"): it was not made.
        if (calls.size() != k->calls_done + 1 || calls.back().name != k->call || calls.back().result != -1)
            throw std::runtime_error(run.name + ": the earlier run was not killed at its " + std::to_string(k->when) + "th " +
                                     k->call + " after " + std::to_string(k->calls_done) + " calls: it made " +
                                     std::to_string(calls.size()) + ", the last " + (calls.empty() ? "" : calls.back().line));
        calls.pop_back();
        // Its descriptors are not the checked run's, whatever their numbers.
        for (call& c : calls) c.pid = -1 - c.pid;
    }
    std::vector<call> checked = traced_run(unit, run.program, run.args, {}, status, output);
    if (status != 0) throw std::runtime_error(run.name + ": the traced run failed: " + output);
    calls.insert(calls.end(), checked.begin(), checked.end());
    return check_replay(run, before, snapshot(unit), calls, current_umask());
}

}  // namespace power_loss
