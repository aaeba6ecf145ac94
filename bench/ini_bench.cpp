// The INI library beside SimpleIni (layout-keeping load and save) and inih (parse only), on
// generated files of 10k, 100k and 1M lines. Google Benchmark times each case; then every case
// runs again in fresh child processes, which give the summary's time and peak memory (ru_maxrss
// of the child), and the ratios to the peers.
#include <SimpleIni.h>
#include <benchmark/benchmark.h>
#include <ini.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ini/ini.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::size_t> line_counts = {10000, 100000, 1000000};
const char* const changed_section = "Section 000007";
const char* const changed_key = "setting_0010";

// A preference-like file of about 24 bytes a line: sections of 40 keys with comments and blank
// lines between them.
void generate(const fs::path& file, std::size_t lines) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::size_t written = 0, section = 0;
    char buffer[64];
    while (written < lines) {
        std::snprintf(buffer, sizeof buffer, "[Section %06zu]\n", section++);
        out << buffer;
        ++written;
        for (int k = 0; k < 40 && written < lines; ++k, ++written) {
            if (k == 20) std::snprintf(buffer, sizeof buffer, "; group %zu\n", written);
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
    return (dir / (c.name + "-" + std::to_string(lines) + ".ini")).string();
}

struct figures {
    double seconds;
    long peak_kb;
};

// The peak resident memory of this process so far, in KB.
long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Runs contender `which` once on `path` in a new process (this program, exec'ed afresh, so no
// memory of the benchmarks above counts); its wall time and peak resident memory.
figures in_child(std::size_t which, const std::string& path) {
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) throw std::runtime_error("pipe failed");
    const std::string index = std::to_string(which);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(pipe_fd[1], 1);
        ::close(pipe_fd[0]);
        ::close(pipe_fd[1]);
        ::execl("/proc/self/exe", "ini_bench", "--child", index.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fd[1]);
    std::string reply;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fd[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    figures f{-1, -1};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(reply.c_str(), "%lf %ld", &f.seconds, &f.peak_kb) != 2)
        throw std::runtime_error("child failed for " + path);
    return f;
}

// The child side of in_child: one run, then "seconds peak_kb" on standard output.
int child_main(std::size_t which, const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    if (which < contenders.size()) contenders[which].run(path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.9f %ld\n", seconds, peak_rss_kb());
    return 0;
}

// Best of three fresh runs: the least disturbed time, the smallest peak.
figures measure(std::size_t which, const std::string& path) {
    figures best{1e30, 1L << 40};
    for (int i = 0; i < 3; ++i) {
        const figures f = in_child(which, path);
        best.seconds = std::min(best.seconds, f.seconds);
        best.peak_kb = std::min(best.peak_kb, f.peak_kb);
    }
    return best;
}

void summary(const fs::path& dir) {
    std::map<std::pair<std::string, std::string>, std::map<std::size_t, figures>> got;
    const figures baseline = in_child(contenders.size(), "");
    std::printf("\nFresh-process figures (best of 3; peak RSS includes a baseline of %ld KB):\n", baseline.peak_kb);
    std::printf("%-10s %-10s %9s %10s %10s\n", "library", "operation", "lines", "ms", "peak MB");
    for (std::size_t which = 0; which < contenders.size(); ++which)
        for (std::size_t lines : line_counts) {
            const contender& c = contenders[which];
            const figures f = measure(which, file_for(dir, c, lines));
            got[{c.name, c.operation}][lines] = f;
            std::printf("%-10s %-10s %9zu %10.1f %10.1f\n", c.name.c_str(), c.operation.c_str(), lines, f.seconds * 1e3,
                        f.peak_kb / 1024.0);
        }

    auto at = [&](const char* name, const char* op, std::size_t lines) { return got[{name, op}][lines]; };
    std::printf("\nRatios (targets in brackets):\n");
    for (std::size_t lines : line_counts) {
        const double save_ratio = at("dorvale", "load+save", lines).seconds / at("SimpleIni", "load+save", lines).seconds;
        const double load_ratio = at("dorvale", "load", lines).seconds / at("inih", "load", lines).seconds;
        const double load_si = at("dorvale", "load", lines).seconds / at("SimpleIni", "load", lines).seconds;
        const double mem_load = double(at("dorvale", "load", lines).peak_kb) / at("SimpleIni", "load", lines).peak_kb;
        const double mem_save = double(at("dorvale", "load+save", lines).peak_kb) / at("SimpleIni", "load+save", lines).peak_kb;
        std::printf("%8zu lines: load+save / SimpleIni %.2f [<= 0.5]  load / inih %.2f [<= 2]  load / SimpleIni %.2f"
                    "  peak / SimpleIni: load %.2f, load+save %.2f [<= 1]\n",
                    lines, save_ratio, load_ratio, load_si, mem_load, mem_save);
    }
    std::printf("Growth 100k -> 1M lines (time ratio, target <= 11):\n");
    for (const auto& c : contenders)
        std::printf("  %-10s %-10s %.2f\n", c.name.c_str(), c.operation.c_str(),
                    at(c.name.c_str(), c.operation.c_str(), 1000000).seconds /
                        at(c.name.c_str(), c.operation.c_str(), 100000).seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") try {
            return child_main(std::stoul(argv[2]), argv[3]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ini_bench child: %s\n", e.what());
            return 1;
        }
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
        summary(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ini_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
