// The INI library beside SimpleIni (layout-keeping load and save) and inih (parse only), on
// generated files of 10k, 100k and 1M lines, and the installer's whole run beside a SimpleIni
// program doing the same edit (simpleini_edit.cpp), both in the tests' bubblewrap sandbox.
// Google Benchmark times the library cases in this process; then every case runs again in
// fresh processes, median of 5, which give the summary's time and peak memory (ru_maxrss of the
// child) and the ratios against the targets.
//
// Usage: ini_bench [--installer=PATH] [Google Benchmark flags]. PATH is the installer to run
// (default: the one built beside this program); scripts/bench passes the default build's.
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

// Puts the generated file back, then runs `program` under the measurer in the sandbox, with
// the extra bwrap arguments `binds`; checks that it did the edit.
figures run_in_sandbox(const unit_fixture& u, const std::string& installer, const std::vector<std::string>& binds,
                       const std::vector<std::string>& program, const std::string& who) {
    u.restore();
    std::vector<std::string> command = sandbox_args(u.unit, installer);
    command.insert(command.end(), binds.begin(), binds.end());
    command.insert(command.end(), {"--ro-bind", this_program(), "/opt/ini-bench", "/opt/ini-bench", "--measure"});
    command.insert(command.end(), program.begin(), program.end());
    const auto [status, out] = run_process(command);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--measure") return measure_main(argv + 2);
    if (argc == 4 && std::string(argv[1]) == "--child") try {
            return child_main(std::stoul(argv[2]), argv[3]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ini_bench child: %s\n", e.what());
            return 1;
        }
    std::string installer = DORVALE_INSTALLER;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--installer=", 0) == 0) installer = fs::absolute(arg.substr(12)).string();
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
        std::printf("installer: %s\n", installer.c_str());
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
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        summary(dir, installer);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ini_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
