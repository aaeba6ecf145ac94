// Replays a dm-log-writes log (the kernel's Documentation/admin-guide/device-mapper/
// log-writes.rst) onto the disk image it started from, and rebuilds every state that a power
// cut could have left: at each flush, FUA write and mark, the disk holds every write before
// the last flush, plus any subset of the writes since (all of them when there are few, else a
// sample with a fixed seed). Each state is handed to a check command.
//   replay LOG START FINAL
//       applies the whole log to START and says whether it gives FINAL byte for byte: a replay
//       that cannot rebuild the end proves nothing about the states before it.
//   replay LOG START --check COMMAND --dir DIR [--jobs N] [--subsets K] [--seed S] [--limit M]
//       runs "COMMAND IMAGE" for each state (an image in DIR), with STATE (a label), LAST_MARK
//       (the last mark before the state, "" for none) and AT_MARK (1 when the state is at a mark,
//       0 otherwise) in its environment; COMMAND prints one line: "ok", or the names of the
//       invariants the state breaks, then optionally "| fsck: <verdict>". Prints the tally.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t log_magic = 0x6a736677736872ULL;
constexpr std::uint64_t flag_flush = 1 << 0, flag_fua = 1 << 1, flag_discard = 1 << 2, flag_mark = 1 << 3;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "replay: %s\n", what.c_str());
    std::exit(2);
}

std::uint64_t le64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

struct mapped {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
};

mapped map_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(std::string("open ") + path + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) die(std::string("stat ") + path);
    mapped m;
    m.size = static_cast<std::size_t>(st.st_size);
    std::uint64_t device_size = 0;  // a disk of the guest's own, rather than an image file
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &device_size) == 0) m.size = static_cast<std::size_t>(device_size);
    void* p = m.size ? ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (m.size && p == MAP_FAILED) die(std::string("mmap ") + path);
    m.bytes = static_cast<const unsigned char*>(p);
    ::close(fd);
    return m;
}

struct entry {
    std::uint64_t sector = 0, nr_sectors = 0, flags = 0;
    std::size_t data = 0;  // offset of the written bytes in the log
    std::string mark;
    bool writes() const { return nr_sectors > 0 && !(flags & (flag_discard | flag_mark)); }
};

struct parsed_log {
    std::vector<entry> entries;
    std::uint64_t sectorsize = 512;
};

parsed_log parse(const mapped& log) {
    if (log.size < 32 || le64(log.bytes) != log_magic) die("not a dm-log-writes log (bad magic)");
    parsed_log out;
    const std::uint64_t count = le64(log.bytes + 16);
    out.sectorsize = log.bytes[24] | log.bytes[25] << 8 | log.bytes[26] << 16 | std::uint64_t{log.bytes[27]} << 24;
    if (out.sectorsize < 512 || out.sectorsize % 512) die("odd sector size in the log");
    std::size_t at = out.sectorsize;  // the entries follow the super block
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at + 32 > log.size) die("the log ends inside entry " + std::to_string(i));
        entry e;
        e.sector = le64(log.bytes + at);
        e.nr_sectors = le64(log.bytes + at + 8);
        e.flags = le64(log.bytes + at + 16);
        const std::uint64_t data_len = le64(log.bytes + at + 24);
        if (e.flags & flag_mark) {
            if (data_len > out.sectorsize - 32) die("a mark longer than its block");
            e.mark.assign(reinterpret_cast<const char*>(log.bytes + at + 32), data_len);
            while (!e.mark.empty() && e.mark.back() == '\0') e.mark.pop_back();
        }
        at += out.sectorsize;
        if (e.writes()) {
            e.data = at;
            at += e.nr_sectors * out.sectorsize;
            if (at > log.size) die("the log ends inside the data of entry " + std::to_string(i));
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

// Puts the bytes that write `e` wrote into `image`.
void apply(std::vector<unsigned char>& image, const mapped& log, const parsed_log& parsed, const entry& e) {
    const std::size_t offset = e.sector * parsed.sectorsize, length = e.nr_sectors * parsed.sectorsize;
    if (offset + length > image.size()) die("a write beyond the end of the disk");
    std::memcpy(image.data() + offset, log.bytes + e.data, length);
}

// Discards are left out: the host's disk ignored them too, as the final image shows.
std::vector<unsigned char> whole_replay(const mapped& log, const parsed_log& parsed, const mapped& start) {
    std::vector<unsigned char> image(start.bytes, start.bytes + start.size);
    for (const entry& e : parsed.entries)
        if (e.writes()) apply(image, log, parsed, e);
    return image;
}

struct state {
    std::vector<std::size_t> writes;  // indices of the pending writes it holds, in log order
    std::string label, last_mark;
    bool at_mark = false;
};

// Writes `image` as a sparse file: its blocks of zeros are holes, so that a state of a disk that
// is mostly empty costs what it holds, not its size.
void write_image(const std::string& path, const std::vector<unsigned char>& image) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("create " + path + ": " + std::strerror(errno));
    if (::ftruncate(fd, static_cast<off_t>(image.size())) != 0) die("truncate " + path + ": " + std::strerror(errno));
    constexpr std::size_t block = 65536;
    static const std::vector<unsigned char> zeros(block);
    for (std::size_t at = 0; at < image.size(); at += block) {
        const std::size_t length = std::min(block, image.size() - at);
        if (std::memcmp(image.data() + at, zeros.data(), length) == 0) continue;
        for (std::size_t done = 0; done < length;) {
            ssize_t n = ::pwrite(fd, image.data() + at + done, length - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) die("write " + path + ": " + std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

// Calls `visit` with each state a power cut could leave and the base it builds on (every write
// before the last flush), in log order.
void for_each_state(const mapped& log, const parsed_log& parsed, const mapped& start, unsigned subsets,
                    std::uint64_t seed, const std::function<void(const state&, const std::vector<unsigned char>&)>& visit,
                    std::size_t& checkpoints, std::size_t& most_pending) {
    std::vector<unsigned char> base(start.bytes, start.bytes + start.size);
    std::vector<std::size_t> pending;
    std::set<std::size_t> durable;  // pending FUA writes: on the medium whatever else is
    std::string last_mark;
    std::mt19937_64 random(seed);
    checkpoints = most_pending = 0;
    for (std::size_t i = 0; i < parsed.entries.size(); ++i) {
        const entry& e = parsed.entries[i];
        if (e.writes()) {
            pending.push_back(i);
            if (e.flags & flag_fua) durable.insert(i);
        }
        if (e.flags & flag_mark) last_mark = e.mark;
        if (e.flags & (flag_flush | flag_fua | flag_mark)) {
            ++checkpoints;
            std::vector<std::size_t> free_ones;
            for (std::size_t p : pending)
                if (!durable.count(p)) free_ones.push_back(p);
            const std::size_t n = free_ones.size();
            most_pending = std::max(most_pending, n);
            std::vector<std::vector<bool>> choices;
            if (n < 20 && (std::size_t{1} << n) <= subsets) {
                for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
                    std::vector<bool> c(n);
                    for (std::size_t b = 0; b < n; ++b) c[b] = mask >> b & 1;
                    choices.push_back(c);
                }
            } else {  // none, all, and a fixed-seed sample of the rest
                choices.push_back(std::vector<bool>(n, false));
                choices.push_back(std::vector<bool>(n, true));
                while (choices.size() < subsets) {
                    std::vector<bool> c(n);
                    for (std::size_t b = 0; b < n; ++b) c[b] = random() & 1;
                    choices.push_back(c);
                }
            }
            for (const std::vector<bool>& choice : choices) {
                state s;
                std::size_t held = 0;
                for (std::size_t p : pending) {
                    const auto at = std::find(free_ones.begin(), free_ones.end(), p);
                    if (at == free_ones.end()) s.writes.push_back(p);
                    else if (choice[static_cast<std::size_t>(at - free_ones.begin())]) {
                        s.writes.push_back(p);
                        ++held;
                    }
                }
                s.last_mark = last_mark;
                s.at_mark = (e.flags & flag_mark) != 0;
                s.label = "entry " + std::to_string(i) + (s.at_mark ? " (mark " + e.mark + ")" : "") + ", " +
                          std::to_string(held) + " of " + std::to_string(n) + " pending writes";
                visit(s, base);
            }
        }
        if (e.flags & flag_flush) {
            for (std::size_t p : pending) apply(base, log, parsed, parsed.entries[p]);
            pending.clear();
            durable.clear();
        }
    }
}

int check_all(const mapped& log, const parsed_log& parsed, const mapped& start, const std::string& command,
              const std::string& dir, unsigned jobs, unsigned subsets, std::uint64_t seed, std::size_t limit) {
    std::size_t checkpoints = 0, most_pending = 0, total = 0;
    for_each_state(log, parsed, start, subsets, seed, [&](const state&, const std::vector<unsigned char>&) { ++total; },
                   checkpoints, most_pending);
    // Over the limit, every state at a mark and an even spread of the others.
    const std::size_t stride = total > limit ? (total + limit - 1) / limit : 1;

    std::size_t seen = 0, states = 0, failed = 0;
    std::map<std::string, std::size_t> broken, verdicts;
    std::vector<std::string> examples;
    struct running {
        pid_t pid;
        std::string result, label;
    };
    std::vector<running> slots;
    auto collect = [&]() {
        running r = slots.front();
        slots.erase(slots.begin());
        int status = 0;
        while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::string line;
        if (FILE* f = std::fopen(r.result.c_str(), "r")) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, f)) line += buffer;
            std::fclose(f);
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
        std::string invariants = line, fsck;
        if (auto bar = line.find("| fsck: "); bar != std::string::npos) {
            invariants = line.substr(0, bar);
            fsck = line.substr(bar + 8);
            while (!invariants.empty() && invariants.back() == ' ') invariants.pop_back();
        }
        if (!fsck.empty()) ++verdicts[fsck];
        if (invariants != "ok") {
            ++failed;
            std::istringstream words(invariants.empty() ? std::string("no-verdict") : invariants);
            for (std::string w; words >> w;) ++broken[w];
            if (examples.size() < 8) examples.push_back(r.label + ": " + line);
        }
    };
    for_each_state(
        log, parsed, start, subsets, seed,
        [&](const state& s, const std::vector<unsigned char>& base) {
            if (seen++ % stride != 0 && !s.at_mark) return;
            while (slots.size() >= jobs) collect();
            // Two image files per job: one is rewritten only after its check was collected.
            const std::string slot = dir + "/state-" + std::to_string(states % (2 * jobs));
            std::vector<unsigned char> image = base;
            for (std::size_t i : s.writes) apply(image, log, parsed, parsed.entries[i]);
            write_image(slot + ".img", image);
            pid_t pid = ::fork();
            if (pid < 0) die("fork");
            if (pid == 0) {
                ::setenv("STATE", s.label.c_str(), 1);
                ::setenv("LAST_MARK", s.last_mark.c_str(), 1);
                ::setenv("AT_MARK", s.at_mark ? "1" : "0", 1);
                const std::string shell = command + " " + slot + ".img > " + slot + ".result 2>&1";
                ::execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            slots.push_back({pid, slot + ".result", s.label});
            ++states;
        },
        checkpoints, most_pending);
    while (!slots.empty()) collect();

    std::printf("log entries: %zu, checkpoints: %zu, states: %zu, checked: %zu, failed: %zu (at most %zu writes "
                "pending at once)\n",
                parsed.entries.size(), checkpoints, total, states, failed, most_pending);
    for (const auto& [name, count] : broken) std::printf("  broken %s: %zu\n", name.c_str(), count);
    for (const auto& [verdict, count] : verdicts) std::printf("  fsck %s: %zu\n", verdict.c_str(), count);
    for (const std::string& example : examples) std::printf("  e.g. %s\n", example.c_str());
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4) {
        const mapped log = map_file(argv[1]), start = map_file(argv[2]), final_disk = map_file(argv[3]);
        const parsed_log parsed = parse(log);
        std::size_t marks = 0, flushes = 0, writes = 0;
        for (const entry& e : parsed.entries) {
            marks += (e.flags & flag_mark) != 0;
            flushes += (e.flags & flag_flush) != 0;
            writes += e.writes();
        }
        const std::vector<unsigned char> image = whole_replay(log, parsed, start);
        const bool same = image.size() == final_disk.size && std::memcmp(image.data(), final_disk.bytes, image.size()) == 0;
        std::printf("log entries: %zu (%zu writes, %zu flushes, %zu marks); the whole replay %s the final disk\n",
                    parsed.entries.size(), writes, flushes, marks, same ? "gives" : "DOES NOT give");
        return same ? 0 : 1;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: replay LOG START FINAL\n"
                             "       replay LOG START --check COMMAND --dir DIR [--jobs N] [--subsets K] [--seed S] "
                             "[--limit M]\n");
        return 2;
    }
    std::string command, dir = ".";
    unsigned jobs = 1, subsets = 16;
    std::uint64_t seed = 20261221;
    std::size_t limit = static_cast<std::size_t>(-1);
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--check") command = value;
        else if (flag == "--dir") dir = value;
        else if (flag == "--jobs") jobs = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--subsets") subsets = static_cast<unsigned>(std::stoul(value));
        else if (flag == "--seed") seed = std::stoull(value);
        else if (flag == "--limit") limit = std::stoull(value);
        else die("unknown option " + flag);
    }
    if (command.empty() || jobs == 0 || subsets < 2) die("--check COMMAND is needed, with --jobs >= 1, --subsets >= 2");
    const mapped log = map_file(argv[1]), start = map_file(argv[2]);
    return check_all(log, parse(log), start, command, dir, jobs, subsets, seed, limit);
}
