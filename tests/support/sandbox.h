// Runs the real installer inside a bubblewrap sandbox whose /jci and /mnt are a fixture tree,
// so that the tests never touch this machine's own /jci or /mnt.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

extern char** environ;

// A head unit: <root>/jci, <root>/mnt and <root>/cwd, the installer's working directory.
struct head_unit {
    temp_dir dir;

    // Starts from the bundled sample head unit, or from nothing but the directories.
    explicit head_unit(bool from_sample = true) {
        namespace fs = std::filesystem;
        if (from_sample)
            fs::copy(DORVALE_SAMPLES, dir.path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directories(jci());
        fs::create_directories(mnt());
        fs::create_directories(cwd());
    }
    std::filesystem::path jci() const { return dir.path / "jci"; }
    std::filesystem::path mnt() const { return dir.path / "mnt"; }
    std::filesystem::path cwd() const { return dir.path / "cwd"; }
    std::filesystem::path backup() const { return mnt() / "data_persist/dev/backup"; }
};

struct run_result {
    int status = -1;  // exit status, or 128 + signal number when killed
    std::string out;  // standard output: the log
    std::string err;
};

// The bwrap arguments that give the installer a private root: read-only /usr and its links,
// /proc, /dev, a tmpfs /tmp, the fixture bound onto /jci, /mnt and /cwd, and `installer` (by
// default the one built beside the tests) onto /opt/dorvale-installer.
inline std::vector<std::string> sandbox_args(const head_unit& unit, const std::string& installer = DORVALE_INSTALLER) {
    namespace fs = std::filesystem;
    std::vector<std::string> args = {"bwrap", "--die-with-parent", "--unshare-pid", "--unshare-net",
                                      "--unshare-ipc", "--unshare-uts", "--ro-bind", "/usr", "/usr"};
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        if (fs::is_symlink(top, ec)) {
            args.insert(args.end(), {"--symlink", fs::read_symlink(top).string(), top});
        } else if (fs::is_directory(top, ec)) {
            args.insert(args.end(), {"--ro-bind", top, top});
        }
    }
    args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                             "--bind", unit.jci().string(), "/jci", "--bind", unit.mnt().string(), "/mnt",
                             "--bind", unit.cwd().string(), "/cwd",
                             // Open to every uid: another user runs the programs too.
                             "--perms", "0755", "--dir", "/opt", "--ro-bind", installer, "/opt/dorvale-installer",
                             "--ro-bind", DORVALE_UNINSTALLER, "/opt/dorvale-uninstaller", "--chdir", "/cwd"});
    return args;
}

// Runs `command` (argv[0] looked up in PATH) with stdout and stderr captured.
inline run_result run_command(const std::vector<std::string>& command, const std::filesystem::path& scratch) {
    const std::string out_file = scratch / "stdout", err_file = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    run_result result;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + command[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_text(out_file);
    result.err = read_text(err_file);
    std::filesystem::remove(out_file);
    std::filesystem::remove(err_file);
    return result;
}

// Runs `program` ("/opt/dorvale-installer" or "/opt/dorvale-uninstaller") on `unit`. `extra`
// goes to bwrap after the standard binds (later binds win, so "--ro-bind <dir> /jci/bds" makes
// that directory read-only); `args` to the program.
inline run_result run_program(const std::string& program, const head_unit& unit,
                              const std::vector<std::string>& extra, const std::vector<std::string>& args) {
    std::vector<std::string> command = sandbox_args(unit);
    command.insert(command.end(), extra.begin(), extra.end());
    std::string emulator = DORVALE_INSTALLER_EMULATOR;
    if (!emulator.empty()) command.push_back(emulator);
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return run_command(command, unit.dir.path);
}

inline run_result run_installer(const head_unit& unit, const std::vector<std::string>& extra = {},
                                const std::vector<std::string>& args = {}) {
    return run_program("/opt/dorvale-installer", unit, extra, args);
}

inline run_result run_uninstaller(const head_unit& unit, const std::vector<std::string>& extra = {},
                                  const std::vector<std::string>& args = {}) {
    return run_program("/opt/dorvale-uninstaller", unit, extra, args);
}

// The log's lines reduced to "LEVEL message", after checking each against the logger's
// default formats; a line of any other shape comes back as "UNPARSED: <line>".
inline std::vector<std::string> messages(const std::string& log) {
    static const std::regex plain(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (INFO|WARNING|ERROR) \[default\] (.*)$)");
    static const std::regex debug(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} DEBUG \[default\] \[[^@\]]*@[^\]]*\] \[[^\]]+\] \[[^\]]+:\d+\] (.*)$)");
    std::vector<std::string> out;
    std::istringstream lines(log);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, plain)) out.push_back(m[1].str() + " " + m[2].str());
        else if (std::regex_match(line, m, debug)) out.push_back("DEBUG " + m[1].str());
        else out.push_back("UNPARSED: " + line);
    }
    return out;
}
