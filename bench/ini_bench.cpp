// The INI library beside SimpleIni (layout-keeping load and save) and inih (parse only), on
// generated files of 10k, 100k and 1M lines, and the installer's whole run beside a SimpleIni
// program doing the same edit (simpleini_edit.cpp), both in the tests' bubblewrap sandbox.
// Google Benchmark times the library cases in this process; then every case runs again in
// fresh processes, median of 5, which give the summary's time and peak memory (ru_maxrss of the
// child) and the ratios against the targets.
//
// Then both programs on head units where one file is large: their peak memory per byte of it.
//
// Then every figure as a ratio in one run: the installer beside cp and the peers (peers_summary).
//
// Usage: ini_bench [--installer=PATH] [--uninstaller=PATH] [--ratios-only] [Google Benchmark
// flags]. PATH is the program to run (default: the one built beside this program); scripts/bench
// passes the default build's. --ratios-only runs the last part alone.
#include <SimpleIni.h>
#include <benchmark/benchmark.h>
#include <ini.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ini/ini.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::size_t> line_counts = {10000, 100000, 1000000};
const int repetitions = 5;
const char* const changed_section = "Section 000007";
const char* const changed_key = "setting_0010";
const char* const unit_opera = "opera/opera_home/opera.ini";  // under the head unit's jci/

// A preference-like file of about 24 bytes a line: sections of 40 keys with comments and blank
// lines between them. One section in the middle is the browser's "User Prefs", whose first two
// keys are the installer's, both "0", so that its run changes two lines.
void generate(const fs::path& file, std::size_t lines) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::size_t prefs_at = lines / 84;
    std::size_t written = 0, section = 0;
    char buffer[64];
    while (written < lines) {
        const bool prefs = section == prefs_at;
        if (prefs) std::snprintf(buffer, sizeof buffer, "[User Prefs]\n");
        else std::snprintf(buffer, sizeof buffer, "[Section %06zu]\n", section);
        ++section;
        out << buffer;
        ++written;
        for (int k = 0; k < 40 && written < lines; ++k, ++written) {
            if (prefs && k == 0) std::snprintf(buffer, sizeof buffer, "User JavaScript = 0\n");
            else if (prefs && k == 1) std::snprintf(buffer, sizeof buffer, "Allow File XMLHttpRequest = 0\n");
            else if (k == 20) std::snprintf(buffer, sizeof buffer, "; group %zu\n", written);
            else std::snprintf(buffer, sizeof buffer, "setting_%04d = v%08zu\n", k, written * 7919 % 100000000);
            out << buffer;
        }
        if (written < lines) {
            out << "\n";
            ++written;
        }
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// ---------------------------------------------------------------------------------------------
// The library cases, run in this process by Google Benchmark and in fresh children.

void dorvale_load(const std::string& path) {
    ini_document doc;
    if (!ini_store(path).load(doc)) throw std::runtime_error("load failed");
    benchmark::DoNotOptimize(doc.item_count());
}

void dorvale_update(const std::string& path) {
    ini_document doc;
    const ini_store store(path);
    if (!store.load(doc)) throw std::runtime_error("load failed");
    doc.find_or_append(changed_section).find_or_append(changed_key) = "changed";
    std::string reason;
    if (!store.save(doc, false, &reason)) throw std::runtime_error("save failed: " + reason);
}

void simpleini_load(const std::string& path) {
    CSimpleIniA ini;
    if (ini.LoadFile(path.c_str()) < 0) throw std::runtime_error("SimpleIni load failed");
    benchmark::DoNotOptimize(ini.GetValue(changed_section, changed_key));
}

void simpleini_update(const std::string& path) {
    CSimpleIniA ini;
    if (ini.LoadFile(path.c_str()) < 0) throw std::runtime_error("SimpleIni load failed");
    ini.SetValue(changed_section, changed_key, "changed");
    if (ini.SaveFile(path.c_str()) < 0) throw std::runtime_error("SimpleIni save failed");
}

int count_entry(void* user, const char*, const char*, const char*) {
    ++*static_cast<std::size_t*>(user);
    return 1;
}

void inih_parse(const std::string& path) {
    std::size_t entries = 0;
    if (ini_parse(path.c_str(), count_entry, &entries) < 0) throw std::runtime_error("inih parse failed");
    benchmark::DoNotOptimize(entries);
}

struct contender {
    std::string name;
    std::string operation;  // "load" or "load+save"
    std::function<void(const std::string&)> run;
};

const std::vector<contender> contenders = {
    {"dorvale", "load", dorvale_load},
    {"SimpleIni", "load", simpleini_load},
    {"inih", "load", inih_parse},
    {"dorvale", "load+save", dorvale_update},
    {"SimpleIni", "load+save", simpleini_update},
};

// Each contender works on its own copy, so saves do not change what the others read.
std::string file_for(const fs::path& dir, const contender& c, std::size_t lines) {
    return (dir / (c.name + "-" + c.operation + "-" + std::to_string(lines) + ".ini")).string();
}

// ---------------------------------------------------------------------------------------------
// Fresh processes

struct figures {
    double seconds;
    long peak_kb;
};

// How much a process peaked at is only known to a process that did not share its memory first:
// one started by posix_spawn (or fork) from this large process counts this one's peak as its
// own. So every measured program is started by a small, freshly exec'ed measurer (this program
// with --measure), whose own child's ru_maxrss is clean.
const char* const measured_tag = "measured ";

// Runs `command` with standard input from /dev/null, standard error to /dev/null, and returns
// its exit status (128 + signal when killed) and its standard output.
std::pair<int, std::string> run_process(const std::vector<std::string>& command) {
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fd[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fd[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fd[1]);
    if (spawned != 0) {
        ::close(pipe_fd[0]);
        throw std::runtime_error("cannot start " + command[0]);
    }
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

// The measurer's side: runs argv[0] with argv's arguments, with this standard output, then
// appends "measured <seconds> <peak KB>" to it: wall time from fork to exit and ru_maxrss.
// Exits with the program's status.
int measure_main(char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return 125;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    std::printf("%s%.9f %ld\n", measured_tag, seconds, usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The figures that a measurer appended to `out`.
figures measured_in(const std::string& out, const std::string& who) {
    const std::size_t at = out.rfind(measured_tag);
    figures f{-1, -1};
    if (at == std::string::npos || std::sscanf(out.c_str() + at + std::strlen(measured_tag), "%lf %ld", &f.seconds, &f.peak_kb) != 2)
        throw std::runtime_error(who + ": no figures");
    return f;
}

std::string this_program() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs contender `which` once on `path` in a new process (this program, exec'ed afresh, so no
// memory of the benchmarks above counts): the time of the operation itself, as the child
// measured it, and the child's peak resident memory.
figures in_child(std::size_t which, const std::string& path) {
    const std::string self = this_program();
    const auto [status, out] = run_process({self, "--measure", self, "--child", std::to_string(which), path});
    figures got = measured_in(out, "child for " + path);
    if (status != 0 || std::sscanf(out.c_str(), "%lf", &got.seconds) != 1) throw std::runtime_error("child failed for " + path);
    return got;
}

// The child side of in_child: one run, then its seconds on standard output.
int child_main(std::size_t which, const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    if (which < contenders.size()) contenders[which].run(path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.9f\n", seconds);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The installer's whole run: a head unit whose opera.ini is the generated file, already
// configured once (backups made, XML files registered), so that each measured run finds its
// backups and rewrites only the browser's preferences, which are put back before every run.

struct unit_fixture {
    head_unit unit;
    fs::path original;  // the generated opera.ini

    fs::path opera() const { return unit.jci() / unit_opera; }
    void restore() const { fs::copy_file(original, opera(), fs::copy_options::overwrite_existing); }
};

// Both preferences read "1" after a run, or the run did not do the edit.
void check_edited(const unit_fixture& u, const std::string& who) {
    ini_document doc;
    if (!ini_store(u.opera().string()).load(doc)) throw std::runtime_error(who + ": cannot read opera.ini");
    const ini_section* prefs = doc.value_of("User Prefs");
    for (const char* key : {"User JavaScript", "Allow File XMLHttpRequest"}) {
        const auto* v = prefs ? prefs->value_of(key) : nullptr;
        if (!v || std::string(*v) != "1") throw std::runtime_error(who + " did not set " + key);
    }
}

// The sandbox on `unit` with the extra bwrap arguments `binds`, running `program` under the
// measurer.
std::vector<std::string> measured_command(const head_unit& unit, const std::string& installer,
                                          const std::vector<std::string>& binds, const std::vector<std::string>& program) {
    std::vector<std::string> command = sandbox_args(unit, installer);
    command.insert(command.end(), binds.begin(), binds.end());
    command.insert(command.end(), {"--ro-bind", this_program(), "/opt/ini-bench", "/opt/ini-bench", "--measure"});
    command.insert(command.end(), program.begin(), program.end());
    return command;
}

// Puts the generated file back, then runs `program` under the measurer in the sandbox, with
// the extra bwrap arguments `binds`; checks that it did the edit.
figures run_in_sandbox(const unit_fixture& u, const std::string& installer, const std::vector<std::string>& binds,
                       const std::vector<std::string>& program, const std::string& who) {
    u.restore();
    const auto [status, out] = run_process(measured_command(u.unit, installer, binds, program));
    if (status != 0) throw std::runtime_error(who + " exited with " + std::to_string(status));
    check_edited(u, who);
    return measured_in(out, who);
}

figures installer_run(const unit_fixture& u, const std::string& installer) {
    return run_in_sandbox(u, installer, {}, {"/opt/dorvale-installer"}, "the installer");
}

figures simpleini_edit_run(const unit_fixture& u, const std::string& installer) {
    return run_in_sandbox(u, installer, {"--ro-bind", SIMPLEINI_EDIT, "/opt/simpleini-edit"},
                          {"/opt/simpleini-edit", std::string("/jci/") + unit_opera}, "the SimpleIni edit");
}

// ---------------------------------------------------------------------------------------------
// Summary

struct row {
    std::string operation, library;
    std::function<figures(std::size_t lines)> once;
};

figures median(std::vector<figures> runs) {
    std::vector<double> times;
    std::vector<long> peaks;
    for (const figures& f : runs) {
        times.push_back(f.seconds);
        peaks.push_back(f.peak_kb);
    }
    std::sort(times.begin(), times.end());
    std::sort(peaks.begin(), peaks.end());
    return {times[times.size() / 2], peaks[peaks.size() / 2]};
}

void summary(const fs::path& dir, const std::string& installer) {
    std::map<std::size_t, std::unique_ptr<unit_fixture>> units;
    for (std::size_t lines : line_counts) {
        auto u = std::make_unique<unit_fixture>();
        u->original = dir / ("source-" + std::to_string(lines) + ".ini");
        installer_run(*u, installer);  // the first run: backups and the XML entries
        units[lines] = std::move(u);
    }
    std::vector<row> rows = {
        {"installer run", "dorvale", [&](std::size_t n) { return installer_run(*units[n], installer); }},
        {"installer run", "SimpleIni", [&](std::size_t n) { return simpleini_edit_run(*units[n], installer); }},
    };
    for (std::size_t which = 0; which < contenders.size(); ++which)
        rows.push_back({contenders[which].operation, contenders[which].name,
                        [&dir, which](std::size_t n) { return in_child(which, file_for(dir, contenders[which], n)); }});

    // Repetitions outermost: every case sees the machine in the same states.
    std::map<std::pair<std::string, std::string>, std::map<std::size_t, std::vector<figures>>> runs;
    for (int r = 0; r < repetitions; ++r)
        for (const row& x : rows)
            for (std::size_t lines : line_counts) runs[{x.operation, x.library}][lines].push_back(x.once(lines));
    auto at = [&](const std::string& op, const std::string& lib, std::size_t lines) { return median(runs[{op, lib}][lines]); };

    const figures baseline = in_child(contenders.size(), "");
    std::printf("\nFresh processes, median of %d. Peak: ru_maxrss, a baseline of %.1f MB included. The installer's run\n"
                "and its SimpleIni peer are whole processes in the sandbox, timed from start to exit; load and\n"
                "load+save time the operation inside the process.\n",
                repetitions, baseline.peak_kb / 1024.0);
    std::printf("%-14s %-10s %9s %10s %10s\n", "operation", "library", "lines", "ms", "peak MB");
    for (const row& x : rows)
        for (std::size_t lines : line_counts) {
            const figures f = at(x.operation, x.library, lines);
            std::printf("%-14s %-10s %9zu %10.1f %10.1f\n", x.operation.c_str(), x.library.c_str(), lines, f.seconds * 1e3,
                        f.peak_kb / 1024.0);
        }

    struct ratio {
        const char* label;
        std::string op, lib, peer;
        bool memory;
        double target;  // at 1M lines; 0: none
    };
    const std::vector<ratio> ratios = {
        {"installer run, time / SimpleIni", "installer run", "dorvale", "SimpleIni", false, 0.25},
        {"installer run, peak / SimpleIni", "installer run", "dorvale", "SimpleIni", true, 1.0},
        {"load, time / inih", "load", "dorvale", "inih", false, 1.2},
        {"load, time / SimpleIni", "load", "dorvale", "SimpleIni", false, 0},
        {"load, peak / SimpleIni", "load", "dorvale", "SimpleIni", true, 0},
        {"load+save, time / SimpleIni", "load+save", "dorvale", "SimpleIni", false, 0},
        {"load+save, peak / SimpleIni", "load+save", "dorvale", "SimpleIni", true, 0},
    };
    auto value = [](const figures& f, bool memory) { return memory ? double(f.peak_kb) : f.seconds; };
    std::printf("\nRatios at 10k / 100k / 1M lines [target at 1M]:\n");
    for (const ratio& q : ratios) {
        std::printf("  %-33s", q.label);
        double last = 0;
        for (std::size_t lines : line_counts) {
            last = value(at(q.op, q.lib, lines), q.memory) / value(at(q.op, q.peer, lines), q.memory);
            std::printf(" %6.2f", last);
        }
        if (q.target > 0) std::printf("  [<= %.2f] %s", q.target, last <= q.target ? "met" : "MISSED");
        std::printf("\n");
    }
    std::printf("\nGrowth 100k -> 1M lines, time and peak [target <= 11 for dorvale]:\n");
    for (const row& x : rows) {
        const figures small = at(x.operation, x.library, 100000), large = at(x.operation, x.library, 1000000);
        const double t = large.seconds / small.seconds, m = double(large.peak_kb) / small.peak_kb;
        std::printf("  %-14s %-10s %6.2f %6.2f", x.operation.c_str(), x.library.c_str(), t, m);
        if (x.library == "dorvale") std::printf("  %s", t <= 11 && m <= 11 ? "met" : "MISSED");
        std::printf("\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Peak memory per byte of input: both programs on the sample head unit with one file made
// large by repeating entries of its own kind, each peak above that program's peak on the
// sample head unit itself, divided by the large file's size.

struct programs {
    std::string installer, uninstaller;
};

const std::vector<std::size_t> large_sizes = {std::size_t{1} << 20, std::size_t{4} << 20, std::size_t{16} << 20};
const int memory_repetitions = 3;

// The sample's text with entry(0), entry(1), ... inserted before `before` (appended when it is
// empty) until it holds at least `size` bytes.
std::string grown(const std::string& sample, const std::string& before, std::size_t size,
                  const std::function<std::string(std::size_t)>& entry) {
    const std::size_t at = before.empty() ? sample.size() : sample.find(before);
    if (at == std::string::npos) throw std::runtime_error("the sample has no \"" + before + "\"");
    std::string middle;
    for (std::size_t i = 0; sample.size() + middle.size() < size; ++i) middle += entry(i);
    return sample.substr(0, at) + middle + sample.substr(at);
}

std::string sample_text(const std::string& file) { return read_text(fs::path(DORVALE_SAMPLES) / "jci" / file); }

std::string large_bds(std::size_t size) {
    return grown(sample_text("bds/BdsConfiguration.xml"), "    </serviceConfiguration>", size, [](std::size_t i) {
        const std::string id = std::to_string(i + 6);
        return "        <serialPort id=\"" + id + "\" name=\"Port" + id +
               "\" noOfInstances=\"1\" critical=\"false\" enabled=\"false\" uuidServer=\"0000110100001000800000805F9B34FB\""
               " uuidClient=\"0000110100001000800000805F9B34FB\" writeDelay=\"0\"/>\n";
    });
}

std::string large_sm(std::size_t size) {
    return grown(sample_text("sm/sm.conf"), "    </services>", size, [](std::size_t i) {
        const std::string name = "service_" + std::to_string(i);
        return "        <service type=\"process\" name=\"" + name + "\" path=\"/jci/" + name +
               "/run\" autorun=\"yes\" reset_board=\"no\" retry_count=\"3\" args=\"\">\n"
               "            <dependency type=\"service\" value=\"audio_manager\"/>\n"
               "        </service>\n";
    });
}

// Sections of 40 keys after the sample's own.
std::string large_opera(std::size_t size) {
    return grown(sample_text(unit_opera), "", size, [](std::size_t i) {
        if (i % 41 == 0) return "\n[Section " + std::to_string(i / 41) + "]\n";
        return "Setting " + std::to_string(i % 41) + "=" + std::to_string(i * 7919 % 100000000) + "\n";
    });
}

struct large_kind {
    const char* name;
    const char* file;  // under the head unit's jci/
    std::string (*text)(std::size_t size);
    // Only the copy is large: the file was installed large, then became the sample's again (as
    // after a firmware update), so the file holds nothing of ours and its copy is stale.
    bool copy_only;
};

const std::vector<large_kind> large_kinds = {
    {"BdsConfiguration.xml", "bds/BdsConfiguration.xml", large_bds, false},
    {"sm.conf", "sm/sm.conf", large_sm, false},
    {"opera.ini", unit_opera, large_opera, false},
    {"copy of opera.ini", unit_opera, large_opera, true},
};

const char* const installer_in_sandbox = "/opt/dorvale-installer";
const char* const uninstaller_in_sandbox = "/opt/dorvale-uninstaller";

// One run of `program` on `unit` under the measurer; it must end with status 0.
figures measured_run(const head_unit& unit, const programs& p, const char* program, const std::string& who) {
    const auto [status, out] =
        run_process(measured_command(unit, p.installer, {"--ro-bind", p.uninstaller, uninstaller_in_sandbox}, {program}));
    if (status != 0) throw std::runtime_error(who + " exited with " + std::to_string(status));
    return measured_in(out, who);
}

// The installer's and the uninstaller's figures on a head unit where `kind` is `text`; the
// uninstaller runs after an install.
std::pair<figures, figures> on_large(const large_kind& kind, const std::string& text, const programs& p) {
    const std::string who = std::string(" on a large ") + kind.name;
    if (!kind.copy_only) {
        head_unit unit;
        write_text(unit.jci() / kind.file, text);
        const figures installer = measured_run(unit, p, installer_in_sandbox, "the installer" + who);
        const figures uninstaller = measured_run(unit, p, uninstaller_in_sandbox, "the uninstaller" + who);
        if (read_text(unit.jci() / kind.file) != text) throw std::runtime_error("the uninstaller" + who + " did not put it back");
        return {installer, uninstaller};
    }
    // The installer replaces the stale copy, so each program gets a head unit of its own.
    head_unit for_installer, for_uninstaller;
    for (head_unit* unit : {&for_installer, &for_uninstaller}) {
        write_text(unit->jci() / kind.file, text);
        measured_run(*unit, p, installer_in_sandbox, "the first installer" + who);
        write_text(unit->jci() / kind.file, sample_text(kind.file));
    }
    return {measured_run(for_installer, p, installer_in_sandbox, "the installer" + who),
            measured_run(for_uninstaller, p, uninstaller_in_sandbox, "the uninstaller" + who)};
}

void memory_summary(const programs& p) {
    // Baselines: the installer on the sample head unit, the uninstaller after it.
    std::vector<figures> installer_base, uninstaller_base;
    // [kind][size]: the installer's and the uninstaller's runs.
    std::map<std::size_t, std::map<std::size_t, std::pair<std::vector<figures>, std::vector<figures>>>> runs;
    std::map<std::size_t, std::map<std::size_t, std::size_t>> bytes;
    std::map<std::size_t, std::map<std::size_t, std::string>> texts;
    for (std::size_t k = 0; k < large_kinds.size(); ++k)
        for (std::size_t size : large_sizes) {
            texts[k][size] = large_kinds[k].text(size);
            bytes[k][size] = texts[k][size].size();
        }
    for (int r = 0; r < memory_repetitions; ++r) {
        head_unit sample;
        installer_base.push_back(measured_run(sample, p, installer_in_sandbox, "the installer on the sample"));
        uninstaller_base.push_back(measured_run(sample, p, uninstaller_in_sandbox, "the uninstaller on the sample"));
        for (std::size_t k = 0; k < large_kinds.size(); ++k)
            for (std::size_t size : large_sizes) {
                const auto [installer, uninstaller] = on_large(large_kinds[k], texts[k][size], p);
                runs[k][size].first.push_back(installer);
                runs[k][size].second.push_back(uninstaller);
            }
    }
    const figures base_i = median(installer_base), base_u = median(uninstaller_base);
    double slowest = 0;
    for (auto& [k, by_size] : runs)
        for (auto& [size, both] : by_size)
            for (const auto* list : {&both.first, &both.second})
                for (const figures& f : *list) slowest = std::max(slowest, f.seconds);

    std::printf("\nPeak bytes per input byte: each program on the sample head unit with one file made large by\n"
                "repeating its own entries, its peak (ru_maxrss, median of %d) above its peak on the sample itself\n"
                "(installer %.1f MB, uninstaller %.1f MB), divided by the large file's size. The uninstaller runs\n"
                "after an install, so it reads the large file and its copy, as large. \"copy of opera.ini\": only\n"
                "the copy is large; the file is the sample's again, as after a firmware update (below zero: under\n"
                "the baseline, the copy not read whole). Slowest run %.2f s.\n",
                memory_repetitions, base_i.peak_kb / 1024.0, base_u.peak_kb / 1024.0, slowest);
    std::printf("%-21s %-26s %s\n", "", "installer", "uninstaller");
    std::printf("%-21s", "large file");
    for (int program = 0; program < 2; ++program)
        for (std::size_t size : large_sizes) std::printf(" %4zu MiB", size >> 20);
    std::printf("\n");
    for (std::size_t k = 0; k < large_kinds.size(); ++k) {
        std::printf("%-21s", large_kinds[k].name);
        for (int program = 0; program < 2; ++program)
            for (std::size_t size : large_sizes) {
                const auto& both = runs[k][size];
                const figures f = median(program == 0 ? both.first : both.second);
                const figures& base = program == 0 ? base_i : base_u;
                std::printf(" %8.2f", double(f.peak_kb - base.peak_kb) * 1024.0 / double(bytes[k][size]));
            }
        std::printf("\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Every figure as a ratio, in one run: the installer's first install on a 1M-line opera.ini
// beside cp of the file (the floor: one read, one write), the uninstaller beside the installer
// on that head unit, and the peers a shell installer would use on the same file, where they
// are installed (crudini --set twice, python's configparser, the SimpleIni edit), inih's parse
// beside the library's load, and xmlstarlet's edit beside the installer on a large
// BdsConfiguration.xml. Runs alternate, so that each sees the machine in the same states.

const int peer_repetitions = 3;
const std::size_t peer_lines = 1000000;
const std::size_t peer_xml_size = std::size_t{16} << 20;

// The full path of `program` in PATH, or empty when it is not installed.
std::string installed(const std::string& program) {
    const auto [status, out] = run_process({"sh", "-c", "command -v \"$0\"", program});
    if (status != 0 || out.empty() || out[0] != '/') return {};
    return out.substr(0, out.find('\n'));
}

// `command` (its first word a full path) under the measurer, outside the sandbox; it must end
// with status 0.
figures measured_outside(const std::vector<std::string>& command, const std::string& who) {
    std::vector<std::string> full = {this_program(), "--measure"};
    full.insert(full.end(), command.begin(), command.end());
    const auto [status, out] = run_process(full);
    if (status != 0) throw std::runtime_error(who + " exited with " + std::to_string(status));
    return measured_in(out, who);
}

// The file system that holds `dir`, by the name df gives it.
std::string file_system_of(const fs::path& dir) {
    const auto [status, out] = run_process({"stat", "-f", "-c", "%T", dir.string()});
    return status == 0 && !out.empty() ? out.substr(0, out.find('\n')) : "unknown";
}

struct peer {
    std::string label;  // what the installer's figure is divided by
    std::function<figures(const fs::path& file)> run;  // on a fresh copy of the 1M-line file
};

void peers_summary(const fs::path& dir, const programs& p) {
    const fs::path source = dir / ("source-" + std::to_string(peer_lines) + ".ini");
    const std::string text = read_text(source);
    const std::string cp = installed("cp"), crudini = installed("crudini"), python = installed("python3"),
                      xmlstarlet = installed("xmlstarlet");
    std::vector<peer> peers;
    if (!crudini.empty())
        peers.push_back({"crudini --set, twice", [&](const fs::path& file) {
                             return measured_outside(
                                 {"/bin/sh", "-c",
                                  "\"$0\" --set \"$1\" 'User Prefs' 'User JavaScript' 1 && "
                                  "\"$0\" --set \"$1\" 'User Prefs' 'Allow File XMLHttpRequest' 1",
                                  crudini, file.string()},
                                 "crudini");
                         }});
    if (!python.empty())
        peers.push_back({"python's configparser", [&](const fs::path& file) {
                             return measured_outside(
                                 {python, "-c",
                                  "import configparser, sys\n"
                                  "c = configparser.RawConfigParser(strict=False, interpolation=None)\n"
                                  "c.optionxform = str\n"
                                  "c.read(sys.argv[1])\n"
                                  "for k in ('User JavaScript', 'Allow File XMLHttpRequest'): c['User Prefs'][k] = '1'\n"
                                  "with open(sys.argv[1], 'w') as f: c.write(f)\n",
                                  file.string()},
                                 "configparser");
                         }});
    peers.push_back({"the SimpleIni edit", [&](const fs::path& file) {
                         return measured_outside({SIMPLEINI_EDIT, file.string()}, "the SimpleIni edit");
                     }});

    std::vector<figures> floor, install, uninstall, load, inih, xml_install, xml_peer;
    std::vector<std::vector<figures>> by_peer(peers.size());
    const std::string large_xml = large_bds(peer_xml_size);
    for (int r = 0; r < peer_repetitions; ++r) {
        const fs::path copy = dir / "peer-copy.ini";
        if (!cp.empty()) {
            fs::remove(copy);
            floor.push_back(measured_outside({cp, source.string(), copy.string()}, "cp"));
        }
        {
            head_unit unit;
            write_text(unit.jci() / unit_opera, text);
            install.push_back(measured_run(unit, p, installer_in_sandbox, "the installer on a 1M-line opera.ini"));
            uninstall.push_back(measured_run(unit, p, uninstaller_in_sandbox, "the uninstaller on a 1M-line opera.ini"));
            if (read_text(unit.jci() / unit_opera) != text) throw std::runtime_error("the uninstaller did not put opera.ini back");
        }
        for (std::size_t i = 0; i < peers.size(); ++i) {
            fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
            by_peer[i].push_back(peers[i].run(copy));
        }
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        load.push_back(in_child(0, copy.string()));
        inih.push_back(in_child(2, copy.string()));
        {
            head_unit unit;
            write_text(unit.jci() / "bds/BdsConfiguration.xml", large_xml);
            xml_install.push_back(measured_run(unit, p, installer_in_sandbox, "the installer on a large BdsConfiguration.xml"));
            if (!xmlstarlet.empty()) {
                const fs::path xml = dir / "peer.xml", edited = dir / "peer-edited.xml";
                write_text(xml, large_xml);
                xml_peer.push_back(measured_outside(
                    {"/bin/sh", "-c",
                     "\"$0\" ed -s /bdsConfig/serviceConfiguration -t elem -n serialPort "
                     "-i '/bdsConfig/serviceConfiguration/serialPort[last()]' -t attr -n name -v AndroidAuto \"$1\" > \"$2\"",
                     xmlstarlet, xml.string(), edited.string()},
                    "xmlstarlet"));
            }
        }
    }

    std::printf("\nEvery figure as a ratio, one run, median of %d, on %s (%s). The installer's first install\n"
                "and the uninstaller after it run on a head unit whose opera.ini is the generated %zu-line\n"
                "file (%.1f MB); cp copies that file; each peer sets both preferences in a copy of it.\n",
                peer_repetitions, dir.c_str(), file_system_of(dir).c_str(), peer_lines, double(text.size()) / 1e6);
    std::printf("  %-52s %10s %10s %8s\n", "figure", "ours", "theirs", "ratio");
    auto line = [](const std::string& label, double ours, double theirs, const char* unit, double target) {
        const double ratio = ours / theirs;
        std::printf("  %-52s %8.1f%-2s %8.1f%-2s %8.3f", label.c_str(), ours, unit, theirs, unit, ratio);
        if (target > 0) std::printf("  [<= %.1f] %s", target, ratio <= target ? "met" : "MISSED");
        std::printf("\n");
    };
    const figures i = median(install), u = median(uninstall);
    if (!floor.empty()) line("first install / cp of opera.ini", i.seconds * 1e3, median(floor).seconds * 1e3, "ms", 6.0);
    line("uninstall / first install, time", u.seconds * 1e3, i.seconds * 1e3, "ms", 1.2);
    line("uninstall / first install, peak", u.peak_kb / 1024.0, i.peak_kb / 1024.0, "MB", 1.2);
    for (std::size_t k = 0; k < peers.size(); ++k)
        line("first install / " + peers[k].label, i.seconds * 1e3, median(by_peer[k]).seconds * 1e3, "ms", 0);
    line("load / inih's parse", median(load).seconds * 1e3, median(inih).seconds * 1e3, "ms", 0);
    if (!xml_peer.empty())
        line("first install, 16 MiB BdsConfiguration.xml / xmlstarlet ed", median(xml_install).seconds * 1e3,
             median(xml_peer).seconds * 1e3, "ms", 0);
    for (const char* missing : {"cp", "crudini", "python3", "xmlstarlet"})
        if (installed(missing).empty()) std::printf("  (%s is not installed: its line is left out)\n", missing);
    if (!crudini.empty()) {
        head_unit sample;
        const fs::path file = dir / "sample-opera.ini";
        fs::copy_file(sample.jci() / unit_opera, file, fs::copy_options::overwrite_existing);
        const auto [status, out] = run_process({crudini, "--set", file.string(), "User Prefs", "User JavaScript", "1"});
        std::printf("  crudini --set on the sample's own opera.ini: exit %d%s\n", status,
                    status == 0 ? "" : " (it refuses the file's indented key)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--measure") return measure_main(argv + 2);
    if (argc == 4 && std::string(argv[1]) == "--child") try {
            return child_main(std::stoul(argv[2]), argv[3]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ini_bench child: %s\n", e.what());
            return 1;
        }
    std::string installer = DORVALE_INSTALLER, uninstaller = DORVALE_UNINSTALLER;
    bool ratios_only = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--installer=", 0) == 0) installer = fs::absolute(arg.substr(12)).string();
        else if (arg.rfind("--uninstaller=", 0) == 0) uninstaller = fs::absolute(arg.substr(14)).string();
        else if (arg == "--ratios-only") ratios_only = true;
        else argv[kept++] = argv[i];
    }
    argc = kept;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dorvale-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    int status = 0;
    try {
        for (std::size_t lines : line_counts) {
            const fs::path source = dir / ("source-" + std::to_string(lines) + ".ini");
            generate(source, lines);
            for (const auto& c : contenders) fs::copy_file(source, file_for(dir, c, lines), fs::copy_options::overwrite_existing);
            std::printf("%zu lines: %.1f MB\n", lines, fs::file_size(source) / 1e6);
        }
        std::printf("installer: %s\nuninstaller: %s\n", installer.c_str(), uninstaller.c_str());
        for (const auto& c : contenders)
            for (std::size_t lines : line_counts) {
                const std::string path = file_for(dir, c, lines);
                auto run = c.run;
                benchmark::RegisterBenchmark((c.name + "/" + c.operation + "/" + std::to_string(lines)).c_str(),
                                             [run, path](benchmark::State& state) {
                                                 for (auto _ : state) run(path);
                                             })
                    ->Unit(benchmark::kMillisecond);
            }
        if (!ratios_only) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            summary(dir, installer);
            memory_summary({installer, uninstaller});
        }
        peers_summary(dir, {installer, uninstaller});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ini_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
