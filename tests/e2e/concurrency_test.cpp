// Runs at once over one head unit (an autostart that fires twice, a person starting the
// uninstaller while the installer runs): they must end exactly as the same runs one after the
// other, with no platform file or backup copy ever torn, not even for a moment. And the lock's
// bounded wait: a run waits for the other one, and gives up, changing nothing, after a bound.
//
// To add a pair (the installer and the uninstaller, say): describe each run as a program_run
// (its executable on this machine and its arguments) and call check_pairs with a start tree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/run_lock.h"
#include "fs_outcome.h"
#include "tree.h"
#include "platform/layout.h"
#include "sample_unit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One run of a program: its executable on this machine, bound into the sandbox, and its arguments.
struct program_run {
    std::string label;
    fs::path program;
    std::vector<std::string> args;
};

const program_run installer{"installer", DORVALE_INSTALLER, {}};
const program_run uninstaller{"uninstaller", DORVALE_UNINSTALLER, {}};
const program_run dry_run{"uninstaller --dry-run", DORVALE_UNINSTALLER, {"--dry-run"}};

// What a run ended with: its exit status and its log reduced to "LEVEL message".
struct outcome {
    int status = -1;
    lines log;
    bool operator==(const outcome& o) const { return status == o.status && log == o.log; }
};

// The outcome as lines for a failure message.
std::string describe(const outcome& o) {
    std::string out = "exit " + std::to_string(o.status);
    for (const std::string& line : o.log) out += "\n    " + line;
    return out;
}

// Runs `run` on `unit`. With a `marker`, the run first creates /cwd/<marker>, then waits for
// /cwd/.go, so that two runs can be let go at the same instant.
outcome run_program(const head_unit& unit, const program_run& run, const std::string& marker = {}) {
    std::vector<std::string> command = sandbox_args(unit);
    const std::string inside = "/opt/" + run.program.filename().string();
    command.insert(command.end(), {"--ro-bind", run.program.string(), inside, "/bin/sh", "-c",
                                   "[ -z \"$0\" ] || { : > \"/cwd/$0\"; while [ ! -e /cwd/.go ]; do :; done; }; exec \"$@\"",
                                   marker});
    const std::string emulator = DORVALE_INSTALLER_EMULATOR;
    if (!emulator.empty()) command.push_back(emulator);
    command.push_back(inside);
    command.insert(command.end(), run.args.begin(), run.args.end());
    temp_dir scratch;  // each run's own standard output, when two run at once
    run_result result = run_command(command, scratch.path);
    return {result.status, messages(result.out)};
}

// Each run has a sandbox, and so a pid namespace, of its own: the holder cannot be seen.
const std::string waiting_line = "INFO Waiting for a process this run cannot see to finish (up to 30 s)";

// A run that waited for the other says so once: the one line a run done alone does not log (a
// dry run prints it, without the log's time stamp).
outcome without_waiting(outcome o) {
    for (const std::string& line : {waiting_line, "UNPARSED: " + waiting_line})
        o.log.erase(std::remove(o.log.begin(), o.log.end(), line), o.log.end());
    return o;
}

// The regular files of a tree, except temporary names: what a reader may look at any time.
std::vector<std::string> files_of(const std::vector<const tree*>& trees) {
    std::set<std::string> paths;
    for (const tree* t : trees)
        for (auto& [path, e] : *t)
            if (e.kind == 'f' && !is_temp_name(path)) paths.insert(path);
    return {paths.begin(), paths.end()};
}

// Reads `files` of `unit` over and over until stopped; every read must give one of the versions
// in `allowed` (an empty optional: the file absent), never anything torn or foreign.
struct reader {
    const head_unit& unit;
    std::map<std::string, std::vector<std::optional<std::string>>> allowed;
    std::atomic<bool> stop{false};
    size_t reads = 0;
    lines problems;

    void operator()() {
        while (!stop) {
            for (auto& [path, versions] : allowed) {
                const fs::path host = unit.dir.path / path.substr(1);
                std::optional<std::string> now;
                std::error_code ec;
                if (fs::exists(host, ec)) {
                    try {
                        now = read_text(host);
                    } catch (const std::exception&) {
                        continue;  // gone between the test and the open: a rename may do that
                    }
                }
                ++reads;
                if (std::find(versions.begin(), versions.end(), now) == versions.end() && problems.size() < 5)
                    problems.push_back("read " + path + " as neither of its versions (" +
                                       (now ? std::to_string(now->size()) + " bytes" : "absent") + ")");
            }
        }
    }
};

// Starts `pairs` pairs of runs `a` and `b` together on copies of `start`, with a reader on every
// file all the while; each pair must end as a-then-b or as b-then-a would, one after the other.
void check_pairs(const head_unit& start, const program_run& a, const program_run& b, int pairs) {
    // The references: each order, one run after the other.
    struct order {
        outcome first, second;
        tree middle, end;
    };
    auto sequential = [&](const program_run& x, const program_run& y) {
        head_unit unit(false);
        copy_tree(start, unit);
        order o;
        o.first = run_program(unit, x);
        o.middle = snapshot(unit);
        o.second = run_program(unit, y);
        o.end = snapshot(unit);
        return o;
    };
    const order ab = sequential(a, b), ba = sequential(b, a);
    const tree before = snapshot(start);
    std::map<std::string, std::vector<std::optional<std::string>>> allowed;
    for (const std::string& path : files_of({&before, &ab.middle, &ab.end, &ba.middle, &ba.end}))
        for (const tree* t : {&before, &ab.middle, &ab.end, &ba.middle, &ba.end})
            allowed[path].push_back(t->count(path) ? std::optional<std::string>(t->at(path).bytes) : std::nullopt);
    // The record of the copies is rewritten once per row, in the order of its lines: a run in the
    // middle leaves the first lines of the record it ends with.
    std::vector<std::optional<std::string>>& records = allowed["/mnt/data_persist/dev/backup/dorvale-copies"];
    for (const std::optional<std::string>& record : std::vector<std::optional<std::string>>(records))
        for (std::size_t end = record ? record->find('\n') : std::string::npos; end != std::string::npos;
             end = record->find('\n', end + 1))
            records.push_back(record->substr(0, end + 1));

    size_t reads = 0;
    for (int i = 0; i < pairs; ++i) {
        SCOPED_TRACE(a.label + " and " + b.label + ", pair " + std::to_string(i + 1));
        head_unit unit(false);
        copy_tree(start, unit);
        reader watch{unit, allowed, {}, 0, {}};
        std::thread watching(std::ref(watch));
        outcome ra, rb;
        std::thread run_a([&] { ra = without_waiting(run_program(unit, a, ".ready-a")); });
        std::thread run_b([&] { rb = without_waiting(run_program(unit, b, ".ready-b")); });
        while (!fs::exists(unit.cwd() / ".ready-a") || !fs::exists(unit.cwd() / ".ready-b"))
            std::this_thread::sleep_for(1ms);
        write_text(unit.cwd() / ".go", "");
        run_a.join();
        run_b.join();
        watch.stop = true;
        watching.join();
        reads += watch.reads;

        const tree end = snapshot(unit);
        const bool a_first = ra == ab.first && rb == ab.second && differences(ab.end, end).empty();
        const bool b_first = rb == ba.first && ra == ba.second && differences(ba.end, end).empty();
        EXPECT_TRUE(a_first || b_first) << a.label << ": " << describe(ra) << "\n" << b.label << ": " << describe(rb)
                                        << "\nexpected, " << a.label << " first: " << describe(ab.first) << "\nthen "
                                        << describe(ab.second);
        for (const std::string& p : watch.problems) ADD_FAILURE() << p;
    }
    std::cout << a.label << " and " << b.label << ": " << pairs << " pairs started together, " << reads
              << " reads of " << allowed.size() << " files, each whole" << std::endl;
}

// The sample head unit with a browser preference file of some 300,000 lines, so that a run
// takes long enough for the other one to run into it. Under the sanitizers, which make a run
// several times slower, a third of that does: at full size, a slow machine's run could hold the
// head unit longer than the other run waits.
#if defined(__SANITIZE_ADDRESS__)
constexpr int large_lines = 100000;
#else
constexpr int large_lines = 300000;
#endif
void make_large(const head_unit& unit) {
    std::string filler = "\n[Filler]\n";
    for (int i = 0; i < large_lines; ++i) filler += "key" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
    write_text(unit.jci() / "opera/opera_home/opera.ini", sample_opera + filler);
}

// How many pairs: fewer under an emulator, where each run takes ten times as long.
const int pairs_per_case = std::string(DORVALE_INSTALLER_EMULATOR).empty() ? 10 : 3;

fs::path lock_dir(const head_unit& unit) { return unit.mnt() / "data_persist/dev"; }

}  // namespace

TEST(two_runs_at_once, installer_and_installer_on_a_fresh_unit) {
    head_unit unit;
    make_large(unit);
    check_pairs(unit, installer, installer, pairs_per_case);
}

TEST(two_runs_at_once, installer_and_installer_on_a_configured_unit) {
    head_unit unit;
    make_large(unit);
    ASSERT_EQ(run_program(unit, installer).status, 0);
    check_pairs(unit, installer, installer, pairs_per_case);
}

TEST(two_runs_at_once, installer_and_uninstaller_on_a_configured_unit) {
    head_unit unit;
    make_large(unit);
    ASSERT_EQ(run_program(unit, installer).status, 0);
    check_pairs(unit, installer, uninstaller, pairs_per_case);
}

TEST(two_runs_at_once, uninstaller_and_its_dry_run_on_a_configured_unit) {
    head_unit unit;
    make_large(unit);
    ASSERT_EQ(run_program(unit, installer).status, 0);
    check_pairs(unit, uninstaller, dry_run, pairs_per_case);
}

// What the uninstaller says on a fresh head unit.
const lines nothing_to_undo{"INFO /jci/bds/BdsConfiguration.xml not configured", "INFO /jci/sm/sm.conf not configured",
                            "INFO /jci/opera/opera_home/opera.ini not configured"};

// The other run is stood for by this test's own lock, exclusive or shared (a dry run's), held
// for 3 s: after its first second of waiting, a run says so, once.
TEST(run_lock_wait, a_run_waits_for_the_other_to_end_before_it_looks_at_the_tree) {
    struct wait_case {
        bool shared;
        program_run run;
        lines log;  // the whole log, after the lock is let go
    };
    const wait_case cases[] = {
        {false, installer, joined({waiting_line}, fresh_run)},
        {true, installer, joined({waiting_line}, fresh_run)},
        {false, uninstaller, joined({waiting_line}, nothing_to_undo)},
        // A dry run prints its lines without the log's time stamps.
        {false, dry_run, {"UNPARSED: " + waiting_line, "UNPARSED: " + nothing_to_undo[0],
                          "UNPARSED: " + nothing_to_undo[1], "UNPARSED: " + nothing_to_undo[2],
                          "UNPARSED: /jci/opera/opera_dir/userjs/fps.js there: left as it is"}},
    };
    for (const wait_case& row : cases) {
        const bool shared = row.shared;
        SCOPED_TRACE(row.run.label + (shared ? ", shared" : ", exclusive"));
        head_unit unit;
        const tree before = snapshot(unit);
        run_lock held;
        std::string reason;
        ASSERT_TRUE(done(shared ? lock_head_unit_shared(lock_dir(unit), held, 0ms) : lock_head_unit(lock_dir(unit), held, 0ms),
                         reason))
            << reason;
        outcome run;
        std::thread waiting([&] { run = run_program(unit, row.run, ".started"); });
        const auto started = std::chrono::steady_clock::now();
        while (!fs::exists(unit.cwd() / ".started") && std::chrono::steady_clock::now() - started < 20s)
            std::this_thread::sleep_for(1ms);
        write_text(unit.cwd() / ".go", "");
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(differences(before, snapshot(unit)), lines{}) << "nothing changes while the other run holds the lock";
        held.release();
        waiting.join();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.log, row.log);
    }
}

TEST(run_lock_wait, a_run_that_waits_too_long_stops_and_changes_nothing) {
    head_unit unit;
    const tree before = snapshot(unit);
    run_lock held;
    std::string reason;
    ASSERT_TRUE(done(lock_head_unit(lock_dir(unit), held, 0ms), reason)) << reason;
    const auto start = std::chrono::steady_clock::now();
    outcome run = run_program(unit, installer);
    EXPECT_GE(std::chrono::steady_clock::now() - start, run_lock_wait) << "it waited the whole bound";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.log, (lines{waiting_line, "ERROR Stopped: Couldn't lock \"/mnt/data_persist/dev\": a process this "
                                            "run cannot see still held it after 30 s"}));
    EXPECT_EQ(differences(before, snapshot(unit)), lines{});
}
