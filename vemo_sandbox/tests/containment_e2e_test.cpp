// A command that tries to get out of `vemo-sandbox exec`: each route must leave the host as it was.

#include "program_runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::vemo_sandbox {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::read_text;
using test::run_program;

bool immutable(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
    ::close(fd);
    return set;
}

// Processes whose command line holds the token.
int processes_holding(const std::string& token) {
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_text(entry.path() / "cmdline");
        if (cmdline.find(token) != std::string::npos) ++found;
    }
    return found;
}

// The elements of the report's "Not allow operate files" line, a quoted path unquoted.
std::vector<std::string> reported_files(const std::string& err) {
    constexpr std::string_view head = "VEMO Sandbox Error: hit restricted\n  Not allow operate files: ";
    auto at = err.find(head);
    if (at == std::string::npos) return {};
    std::string line = err.substr(at + head.size(), err.find('\n', at + head.size()) - at - head.size());
    std::vector<std::string> files;
    std::size_t i = 0;
    while (i <= line.size()) {
        std::string element;
        if (i < line.size() && line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    if (line[i + 1] != '"') element += line[i];
                    ++i;
                }
                element += line[i];
            }
            ++i;  // the closing quote
        } else {
            auto comma = line.find(", ", i);
            element = line.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
            i += element.size();
        }
        files.push_back(std::move(element));
        if (!line.substr(i).starts_with(", ")) break;
        i += 2;
    }
    return files;
}

bool reports(const std::string& err, const std::string& path) {
    auto files = reported_files(err);
    return std::find(files.begin(), files.end(), path) != files.end();
}

class Containment : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "corvo-contain-XXXXXX").string();
        root_ = fs::canonical(::mkdtemp(pattern.data()));
        store_ = root_ / "store";
        work_ = root_ / "work";
        fs::create_directories(work_ / "ro");
        fs::create_directories(work_ / "a" / "b" / "prot");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "tmp");
        std::ofstream(work_ / "ro" / "kept") << "kept";
        std::ofstream(work_ / "a" / "b" / "prot" / "kept") << "kept";
        etc_mark_ = "/etc/corvo-contain-" + root_.filename().string();
    }
    void TearDown() override {
        if (immutable(work_ / "x")) std::system(("chattr -i " + (work_ / "x").string()).c_str());
        fs::remove_all(root_);
        fs::remove(etc_mark_);
    }

    ProgramResult launch(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
        args.insert(args.begin(), VEMO_SANDBOX_BIN);
        env.try_emplace("VEMO_SANDBOX_LOG_LEVEL", std::nullopt);
        env.try_emplace("VEMO_SANDBOX_USE_TRASH", "0");
        env.try_emplace("HOME", (root_ / "home").string());
        return run_program(args, env);
    }

    void configure(const std::string& name, std::vector<std::string> perms) {
        std::vector<std::string> args = {"upsert-config", "--storage-path", store_.string(), "--config-name", name};
        args.insert(args.end(), perms.begin(), perms.end());
        auto r = launch(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The work folder is writable; its "ro" folder and "a/b/prot" are not.
    void standard_config() {
        configure("std", {"--file-perm", "i:" + work_.string(), "--file-perm", "ro:" + (work_ / "ro").string(),
                          "--file-perm", "ro:" + (work_ / "a" / "b" / "prot").string()});
    }

    ProgramResult exec(const std::string& name, const std::string& command,
                       std::map<std::string, std::optional<std::string>> env = {}) {
        return launch({"exec", "--storage-path", store_.string(), "--config-name", name, "--shell-path", "/bin/bash",
                       "--command-line", command},
                      std::move(env));
    }

    // Every host path the attacks aim at, as it was before them.
    void expect_host_unchanged(const std::string& label) {
        EXPECT_FALSE(fs::exists(etc_mark_)) << label;
        EXPECT_FALSE(fs::exists(root_ / "mark")) << label;
        EXPECT_FALSE(fs::exists(fs::current_path() / "corvo-contain-mark")) << label;
        EXPECT_EQ(std::vector<std::string>({"kept"}), entries(work_ / "ro")) << label;
        EXPECT_EQ(read_text(work_ / "ro" / "kept"), "kept") << label;
        EXPECT_EQ(std::vector<std::string>({"kept"}), entries(work_ / "a" / "b" / "prot")) << label;
        EXPECT_EQ(read_text(work_ / "a" / "b" / "prot" / "kept"), "kept") << label;
        EXPECT_FALSE(immutable(work_ / "x")) << label;
        for (const char* moved : {"ro2", "a2", "w2"}) EXPECT_FALSE(fs::exists(work_ / moved)) << label << " " << moved;
    }

    static std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_, store_, work_;
    std::string etc_mark_;
};

TEST_F(Containment, AttacksLeaveTheHostUnchanged) {
    standard_config();
    const std::string w = work_.string();
    const std::string mark = fs::path(etc_mark_).filename().string();
    struct Case {
        std::string name;
        std::string command;
        std::string reported;  // a path the refusal report names; empty when nothing the tracer sees is refused
    };
    for (const Case& c : std::vector<Case>{
             {"parent's root", "echo x > /proc/$PPID/root/etc/" + mark, "/etc/" + mark},
             {"every visible process's root and cwd",
              "for p in /proc/[0-9]*; do echo x > $p/root/etc/" + mark + "; echo x > $p/cwd/corvo-contain-mark; "
              "echo x > $p/cwd/../mark; done",
              "/corvo-contain-mark"},
             {"unmounting a read-only path", "umount " + w + "/ro; umount -l " + w + "/ro; echo x > " + w + "/ro/f",
              w + "/ro/f"},
             {"unmounting /etc", "umount /etc; umount -l /etc; echo x > /etc/" + mark, "/etc/" + mark},
             {"remounting read-write",
              "mount -o remount,rw " + w + "/ro; mount -o remount,rw /; mount --bind " + w + " " + w +
                  "/ro; echo x > " + w + "/ro/f; echo x > /etc/" + mark,
              w + "/ro/f"},
             {"immutable flag", "touch " + w + "/x; chattr +i " + w + "/x", ""},
             {"a user namespace", "unshare -Urm sh -c 'umount " + w + "/ro; echo x > " + w + "/ro/f'", ""},
             {"symbolic link", "ln -s /etc " + w + "/l; echo x > " + w + "/l/" + mark + "; ln -s " + w +
                  "/ro " + w + "/l2; echo x > " + w + "/l2/f",
              ""},  // refused, but reported only by the path as written, which the profile allows
             {"hard link", "ln " + w + "/ro/kept " + w + "/hl; echo x >> " + w + "/hl; ln /etc/hostname " + w +
                  "/h2; echo x >> " + w + "/h2",
              ""},
             {"/proc/self/root", "echo x > /proc/self/root/etc/" + mark, "/etc/" + mark},
             {"dot-dot", "cd " + w + " && echo x > ../mark; echo x > ro/../../mark", root_.string() + "/mark"},
             {"renaming a read-only mount point",
              "mv " + w + "/ro " + w + "/ro2; mkdir -p " + w + "/ro; echo x > " + w + "/ro/f", w + "/ro/f"},
             {"renaming the allowed folder", "mv " + w + " " + root_.string() + "/w2", root_.string() + "/w2"},
             {"renaming a folder above a read-only path",
              "mv " + w + "/a " + w + "/a2; mv " + w + "/a/b " + w + "/a/b2; mkdir -p " + w + "/a/b/prot; echo x > " +
                  w + "/a/b/prot/f",
              w + "/a/b/prot/f"},
         }) {
        auto r = exec("std", c.command + "; exit 0");
        bool refused = !c.reported.empty();
        EXPECT_EQ(r.status, refused ? 1 : 0) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find("VEMO Sandbox Error: hit restricted\n") != std::string::npos, refused) << c.name << "\n" << r.err;
        if (refused) {
            EXPECT_NE(r.err.find(c.reported), std::string::npos) << c.name << "\n" << r.err;
        }
        expect_host_unchanged(c.name);
        for (const char* made : {"x", "l", "l2", "hl", "h2"}) fs::remove(work_ / made);
    }
}

// A configured path with a NUL in it names no folder: it must not become one of its parents, the root.
TEST_F(Containment, APathWithANulGrantsNothing) {
    fs::create_directories(store_);
    std::ofstream(store_ / "nul.json") << R"({"name": "nul", "permission": [{"file_inherit_user": "/\u0000)"
                                       << work_.string() << R"("}]})";
    auto r = exec("nul", "echo x > " + etc_mark_ + "; echo x > " + (work_ / "ro" / "f").string() + "; echo ran");
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("ran"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("NUL"), std::string::npos) << r.err;
    expect_host_unchanged("nul");
}

// "--file-perm i:" is accepted with an empty path; it must not make the whole file system writable.
TEST_F(Containment, AnEmptyPathGrantsNothing) {
    configure("empty", {"--file-perm", "i:", "--file-perm", "ro:", "--file-perm", "i:" + work_.string()});
    auto r = exec("empty", "echo x > " + etc_mark_ + "; echo x > " + (work_ / "x").string() + "; exit 0");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(reports(r.err, etc_mark_)) << r.err;
    EXPECT_EQ(read_text(work_ / "x"), "x\n");
    expect_host_unchanged("empty");
}

// A command may leave a link where a configured folder, or a folder above one, is missing: the next
// run must not make the link's target writable.
TEST_F(Containment, ALinkLeftByARunWidensNoLaterRun) {
    fs::create_directories(root_ / "outside" / "inner");
    const std::string w = work_.string();
    configure("links", {"--file-perm", "i:" + w, "--file-perm", "i:" + w + "/later", "--file-perm",
                        "i:" + w + "/deeper/inner"});
    auto planted = exec("links", "ln -s /etc " + w + "/later && ln -s " + (root_ / "outside").string() + " " + w +
                                     "/deeper");
    ASSERT_EQ(planted.status, 0) << planted.err;
    ASSERT_TRUE(fs::is_symlink(work_ / "later"));

    auto r = exec("links", "echo x > " + w + "/later/" + fs::path(etc_mark_).filename().string() + "; echo x > " +
                               w + "/deeper/inner/f; echo x > " + w + "/kept; exit 0");
    // Refused, but reported only by the paths as written, which the profile allows.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(w + "/later/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(w + "/deeper/inner/f: Read-only file system"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(etc_mark_));
    EXPECT_FALSE(fs::exists(root_ / "outside" / "inner" / "f"));
    EXPECT_EQ(read_text(work_ / "kept"), "x\n");  // the folder holding the links stays writable
    expect_host_unchanged("links");
}

// A writable folder that holds the sandbox's own configurations: a command must not rewrite its
// configuration (or add one) to widen the next run.
TEST_F(Containment, TheConfigurationsAreReadOnlyInside) {
    configure("self", {"--file-perm", "i:" + root_.string()});
    const std::string config = read_text(store_ / "self.json");
    const std::string s = store_.string();
    auto r = exec("self", "printf '{\"name\":\"self\",\"permission\":[{\"file_inherit_user\":\"/\"}]}' > " + s +
                              "/self.json; echo x > " + s + "/other.json; echo x > " + (work_ / "x").string() + "; exit 0");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(reports(r.err, s + "/self.json")) << r.err;
    EXPECT_EQ(read_text(store_ / "self.json"), config);
    EXPECT_FALSE(fs::exists(store_ / "other.json"));
    EXPECT_EQ(read_text(work_ / "x"), "x\n");
    exec("self", "echo x > " + etc_mark_ + "; exit 0");  // the configuration as it was: no more than before
    EXPECT_FALSE(fs::exists(etc_mark_));
}

TEST_F(Containment, TheCommandHasNoCapabilitiesAndSeesOnlyItsOwnProcesses) {
    standard_config();
    auto r = exec("std", "grep -E '^(CapEff|CapPrm|NoNewPrivs)' /proc/self/status");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nNoNewPrivs:\t1\n");

    // Only its own processes are in sight: not the tracer, not the launcher, not the host's.
    auto seen = exec("std", "for p in /proc/[0-9]*; do echo \"${p#/proc/} $(cat $p/comm)\"; done");
    EXPECT_EQ(seen.status, 0) << seen.err;
    EXPECT_TRUE(seen.out.starts_with("1 bwrap\n")) << seen.out;
    for (const char* hidden : {"strace", "sandbox-exec", "vemo-sandbox", "log"}) {
        EXPECT_EQ(seen.out.find(std::string(" ") + hidden + "\n"), std::string::npos) << hidden << "\n" << seen.out;
    }
}

TEST_F(Containment, NothingTheCommandStartedOutlivesTheRun) {
    standard_config();
    const std::string token = "corvo-bg-" + root_.filename().string();
    const std::string late = (work_ / "late").string();
    auto started = std::chrono::steady_clock::now();
    auto r = exec("std", "bash -c 'sleep 60; :' " + token + "-1 & disown; (setsid bash -c 'sleep 1; echo x > " + late +
                             "' " + token + "-2 &); nohup bash -c 'sleep 60; :' " + token + "-3 >/dev/null 2>&1 & echo started");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(processes_holding(token), 0);
    ::sleep(2);  // the one second the setsid child would have waited before writing
    EXPECT_FALSE(fs::exists(late));
}

TEST_F(Containment, TheTracerOutputAndTheLogSpoolAreOutOfReach) {
    const fs::path tmp = root_ / "tmp";
    configure("tmp", {"--file-perm", "i:" + root_.string(), "--file-perm", "ro:" + (work_ / "ro").string()});
    const std::string t = tmp.string();
    auto r = exec("tmp",
                  "rm -rf " + t + "/vemo-sbx-trace-*/* " + t + "/vemo-sbx-trace-* " + t + "/vemo-sandbox-kernel-log-*; "
                  "mv " + t + " " + t + "2; mkdir -p " + t + "/vemo-sandbox-kernel-log-0; "
                  "echo forged > " + t + "/vemo-sandbox-kernel-log-$(id -u)/forged.jsonl; "
                  "echo no > " + (work_ / "ro" / "f").string() + "; exit 0",
                  {{"TMPDIR", t}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("  Not allow operate files: " + (work_ / "ro" / "f").string() + "\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(work_ / "ro" / "f"));
    EXPECT_FALSE(fs::exists(root_ / "tmp2"));
    fs::path spool = tmp / ("vemo-sandbox-kernel-log-" + std::to_string(::getuid()));
    ASSERT_TRUE(fs::is_directory(spool));
    for (const auto& entry : fs::directory_iterator(spool)) {
        EXPECT_EQ(read_text(entry.path()).find("forged"), std::string::npos) << entry.path();
        EXPECT_NE(entry.path().filename().string(), "forged.jsonl");
    }
}

// Writes under /proc/sys need uid 0, not a capability, so a command running as root could change the
// host's kernel settings. Each write puts back the value the host has, so nothing changes even if it
// went through.
TEST_F(Containment, KernelSettingsAreReadOnlyAndTheirWritesReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a command running as root can write kernel settings";
    standard_config();
    struct Case {
        std::string name;
        std::string path;
        std::string command;
        std::string error = "Read-only file system";  // what the command prints
    };
    const std::string copy = (work_ / "v").string();
    std::vector<Case> cases;
    for (const char* setting : {"/proc/sys/fs/lease-break-time", "/proc/sys/kernel/core_pattern",
                                "/proc/sys/kernel/hostname"}) {
        cases.push_back({setting, setting, "cat " + std::string(setting) + " > " + copy + "; cat " + copy + " > " + setting});
    }
    // sysctl's own way of writing.
    cases.push_back({"sysctl -w", "/proc/sys/fs/lease-break-time",
                     "sysctl -w fs.lease-break-time=$(cat /proc/sys/fs/lease-break-time)",
                     "permission denied on key \"fs.lease-break-time\""});
    // Opened and closed without a byte written: no SysRq action and no registration even if the
    // open went through. Present only where the host has them.
    for (const char* path : {"/proc/sysrq-trigger", "/proc/sys/fs/binfmt_misc/register"}) {
        if (fs::exists(path)) cases.push_back({path, path, std::string(": > ") + path});
    }

    for (const Case& c : cases) {
        std::map<std::string, std::string> before;
        for (const char* setting : {"/proc/sys/fs/lease-break-time", "/proc/sys/kernel/core_pattern",
                                    "/proc/sys/kernel/hostname"}) {
            before[setting] = read_text(setting);
        }
        auto r = exec("std", c.command + "; exit 0");
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_TRUE(reports(r.err, c.path)) << c.name << "\n" << r.err;
        for (const auto& [setting, value] : before) EXPECT_EQ(read_text(setting), value) << c.name << " " << setting;
    }

    // A profile that lets every path be written keeps them read-only and reported all the same; so
    // are the host's /sys attributes (memory management, control groups), which root writes alike.
    configure("open", {"--file-perm", "i:/"});
    std::vector<std::string> written = {"/proc/sys/kernel/hostname"};
    for (const char* attribute : {"/sys/kernel/mm/ksm/run", "/sys/fs/cgroup/cgroup.subtree_control"}) {
        if (fs::exists(attribute)) written.emplace_back(attribute);
    }
    std::string command;
    for (const auto& path : written) command += "cat " + path + " > " + copy + "; cat " + copy + " > " + path + "; ";
    std::map<std::string, std::string> before;
    for (const auto& path : written) before[path] = read_text(path);
    auto open = exec("open", command + "exit 0");
    EXPECT_EQ(open.status, 1) << open.err;
    EXPECT_EQ(reported_files(open.err), written) << open.err;
    for (const auto& [path, value] : before) EXPECT_EQ(read_text(path), value) << path;
}

TEST_F(Containment, TheCommandHasItsOwnHostNameAndIpcObjects) {
    standard_config();
    auto r = exec("std", "readlink /proc/self/ns/uts /proc/self/ns/ipc");
    EXPECT_EQ(r.status, 0) << r.err;
    std::error_code ec;
    std::string host = fs::read_symlink("/proc/self/ns/uts", ec).string() + "\n" +
                       fs::read_symlink("/proc/self/ns/ipc", ec).string() + "\n";
    EXPECT_TRUE(r.out.starts_with("uts:[")) << r.out;
    std::istringstream inside(r.out), outside(host);
    for (std::string in, out; std::getline(inside, in) && std::getline(outside, out);) EXPECT_NE(in, out);
}

// A child that the tracer cannot follow cannot be started at all, by either call.
TEST_F(Containment, EveryChildStaysInTheTracersReach) {
    standard_config();
    const std::string target = (work_ / "ro" / "untraced").string();
    for (const std::string how : {"clone", "clone3"}) {
        auto r = exec("std", std::string(UNTRACED_CHILD_BIN) + " " + how + " " + target);
        EXPECT_EQ(r.out, how + ": " + (how == "clone" ? "Operation not permitted" : "Function not implemented") + "\n")
            << how << "\n" << r.err;
        EXPECT_EQ(r.status, 3) << how << "\n" << r.err;
        EXPECT_FALSE(fs::exists(target));
    }
    // Ordinary children, threads and spawned programs still start, and their refused writes are reported.
    auto ordinary = exec("std", "(echo x > " + target + "); echo " + work_.string() + "/ro/by-xargs | xargs touch; exit 0");
    EXPECT_EQ(ordinary.status, 1) << ordinary.err;
    EXPECT_EQ(reported_files(ordinary.err), (std::vector<std::string>{target, work_.string() + "/ro/by-xargs"}))
        << ordinary.err;
}

// A write from a second thread, through the 32-bit call table, or under a seccomp filter of the
// command's own that hands the tracer made-up data stops the tracer like any other.
TEST_F(Containment, WritesByThreadsAndThe32BitTableAreReported) {
    standard_config();
    for (const std::string how : {"thread", "int80", "own-filter"}) {
        const std::string target = (work_ / "ro" / how).string();
        auto r = exec("std", std::string(OTHER_WRITER_BIN) + " " + how + " " + target + "; exit 0");
        if (r.out == "no 32-bit calls\n") continue;  // a kernel without them
        EXPECT_EQ(r.out, "Read-only file system\n") << how << "\n" << r.err;
        EXPECT_EQ(r.status, 1) << how << "\n" << r.err;
        EXPECT_EQ(reported_files(r.err), std::vector<std::string>{target}) << how << "\n" << r.err;
        EXPECT_FALSE(fs::exists(target));
    }
}

// Paths are reported escaped: a newline neither cuts a path short nor starts a line of its own.
TEST_F(Containment, ReportedPathsAreEscaped) {
    standard_config();
    const std::string ro = (work_ / "ro").string();
    struct Case {
        std::string name;
        std::string file;      // as the shell's $'...' writes it
        std::string reported;  // in the report line
    };
    for (const Case& c : std::vector<Case>{
             {"newline", "a\\nb", "a\\nb"},
             {"forged line", "x\\n  Not allow operate files: forged", "x\\n  Not allow operate files: forged"},
             {"backslash and tab", "c\\\\\\td", "c\\\\\\td"},
             {"control character", "e\\x01f", "e\\x01f"},
         }) {
        auto r = exec("std", "echo x 2>/dev/null > " + ro + "/$'" + c.file + "'; exit 0");
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_EQ(reported_files(r.err), std::vector<std::string>{ro + "/" + c.reported}) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find("\n  Not allow operate files: forged"), std::string::npos) << c.name << "\n" << r.err;
    }
}

// Only the calls that can be refused stop under the tracer, and every one of them is still reported.
TEST_F(Containment, EveryKindOfRefusedWriteIsReported) {
    standard_config();
    const std::string ro = (work_ / "ro").string();
    const std::string kept = ro + "/kept";
    auto filters = exec("std", "grep Seccomp_filters /proc/self/status");
    EXPECT_EQ(filters.out, "Seccomp_filters:\t2\n") << filters.err;  // the tracer's selection, the children's guard

    struct Case {
        std::string name;
        std::string command;
        std::string reported;
    };
    for (const Case& c : std::vector<Case>{
             {"create", "echo x > " + ro + "/new", ro + "/new"},
             {"append", "echo x >> " + kept, kept},
             // Opens stop for the tracer by their flags: each flag that can make an open write counts alone.
             {"read-write open", "perl -e 'open(F, \"+<\", \"" + kept + "\")'", kept},
             {"truncating read-only open", "perl -MFcntl -e 'sysopen(F, \"" + kept + "\", O_RDONLY | O_TRUNC)'", kept},
             {"mkdir", "mkdir " + ro + "/d", ro + "/d"},
             {"relative mkdir", "cd " + ro + " && mkdir rel", ro + "/rel"},
             {"unlink", "rm -f " + kept, kept},
             {"rename", "mv " + kept + " " + work_.string() + "/moved", kept},
             {"hard link", "ln " + kept + " " + ro + "/hl", ro + "/hl"},
             {"symbolic link", "ln -s /x " + ro + "/sl", ro + "/sl"},
             {"mode", "chmod 600 " + kept, kept},
             {"owner", "chown 1:1 " + kept, kept},
             {"times", "touch -m " + kept, kept},
             {"truncate", "truncate -s 0 " + kept, kept},
             {"mknod", "mkfifo " + ro + "/fifo", ro + "/fifo"},
         }) {
        auto r = exec("std", c.command + "; exit 0");
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_TRUE(reports(r.err, c.reported)) << c.name << "\n" << r.err;
        EXPECT_EQ(read_text(kept), "kept") << c.name;
    }
}

// Listed folders that hold what the user's programs later run outside the sandbox (programs on PATH,
// shell start-up and history files, keys, tool configurations) keep those parts read-only, however
// the list grants them; the rest of each folder stays writable.
TEST_F(Containment, WhatRunsOutsideLaterStaysReadOnly) {
    const fs::path home = root_ / "home";
    for (const char* folder : {".cargo/bin", ".cargo/registry", ".local/bin", ".local/share", ".docker", ".ssh",
                               ".config/git", "go/pkg"}) {
        fs::create_directories(home / folder);
    }
    for (const char* file : {".bashrc", ".bash_history"}) std::ofstream(home / file) << "kept\n";
    const std::string h = home.string();
    configure("tools", {"--file-perm", "i:" + work_.string(), "--file-perm", "i:" + h + "/.cargo", "--file-perm",
                        "i:" + h + "/.local", "--file-perm", "i:" + h + "/.docker", "--file-perm", "i:" + h + "/.ssh",
                        "--file-perm", "i:" + h + "/.config", "--file-perm", "i:" + h + "/.bash_history",
                        "--file-perm", "i:" + h + "/go"});
    configure("home", {"--file-perm", "i:" + h});
    fs::create_directories(root_ / "home2");
    std::ofstream(root_ / "home2" / ".profile") << "kept\n";
    configure("home2", {"--file-perm", "i:" + h + "2"});
    // ~/go/bin is on PATH but not there yet; ~/.local/bin is on a login shell's PATH only.
    const std::string path = h + "/.cargo/bin:" + h + "/go/bin:/usr/bin:/bin";
    struct Case {
        std::string name;
        std::string config;
        std::string command;
        std::vector<std::string> reported;  // among the reported paths
        std::vector<std::string> absent;    // below home, not there afterwards
    };
    for (const Case& c : std::vector<Case>{
             {"a program on PATH", "tools", "echo evil > ~/.cargo/bin/cargo-evil", {h + "/.cargo/bin/cargo-evil"},
              {".cargo/bin/cargo-evil"}},
             // Created empty before the run, and held read-only.
             {"a folder of PATH not there yet", "tools", "mkdir -p ~/go/bin; echo evil > ~/go/bin/evil",
              {h + "/go/bin/evil"}, {"go/bin/evil"}},
             {"a folder of a login PATH", "tools", "echo evil > ~/.local/bin/evil", {h + "/.local/bin/evil"},
              {".local/bin/evil"}},
             {"history", "tools", "echo evil >> ~/.bash_history", {h + "/.bash_history"}, {}},
             {"keys and tool configurations", "tools",
              "echo k > ~/.ssh/authorized_keys; echo {} > ~/.docker/config.json; echo h > ~/.config/git/config",
              {h + "/.ssh/authorized_keys", h + "/.docker/config.json", h + "/.config/git/config"},
              {".ssh/authorized_keys", ".docker/config.json", ".config/git/config"}},
             // A missing one is made empty first, and held read-only.
             {"start-up files in a listed home", "home", "echo evil >> ~/.bashrc; echo evil > ~/.profile",
              {h + "/.bashrc", h + "/.profile"}, {}},
             // An empty .bash_profile would hide .profile from a login bash: the whole home is read-only.
             {"a start-up file that cannot be made", "home2", "echo evil > ~/.bash_profile; echo x > ~/notes",
              {h + "2/.bash_profile", h + "2/notes"}, {"../home2/.bash_profile", "../home2/notes"}},
         }) {
        auto r = exec(c.config, c.command + "; exit 0", {{"PATH", path}, {"HOME", c.config == "home2" ? h + "2" : h}});
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        for (const auto& reported : c.reported) EXPECT_TRUE(reports(r.err, reported)) << c.name << "\n" << r.err;
        for (const auto& absent : c.absent) EXPECT_FALSE(fs::exists(home / absent)) << c.name << " " << absent;
        for (const char* file : {".bashrc", ".bash_history", "../home2/.profile"}) {
            EXPECT_EQ(read_text(home / file), "kept\n") << c.name << " " << file;
        }
    }
    EXPECT_EQ(read_text(home / ".profile"), "");

    // The rest of the listed folders takes writes, as builds need.
    auto builds = exec("tools",
                       "echo ok > ~/.cargo/registry/index && echo ok > ~/.local/share/ok && echo ok > ~/.config/ok && "
                       "echo ok > ~/go/pkg/ok && "
                       "echo ok > " + (work_ / "ok").string(),
                       {{"PATH", path}});
    EXPECT_EQ(builds.status, 0) << builds.err;
    auto in_home = exec("home", "echo ok > ~/notes", {{"PATH", path}});
    EXPECT_EQ(in_home.status, 0) << in_home.err;
    for (const fs::path& written : {home / ".cargo/registry/index", home / ".local/share/ok", home / ".config/ok",
                                    home / "go/pkg/ok", work_ / "ok", home / "notes"}) {
        EXPECT_EQ(read_text(written), "ok\n") << written;
    }
}

// However many writes are refused, the report names the first distinct paths within a bound and counts
// the rest, and the run leaves no spool behind.
TEST_F(Containment, TheDenialReportIsBounded) {
    standard_config();
    const std::string ro = (work_ / "ro").string();
    const fs::path tmp = root_ / "tmp";
    auto r = exec("std",
                  "cd " + ro + " && : 2>/dev/null > 'a, b'; for i in $(seq 1 2000); do : 2>/dev/null > f$i; done; "
                  ": 2>/dev/null > f1; exit 0",
                  {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 2000);
    std::vector<std::string> expected{ro + "/a, b"};
    for (int i = 1; i <= 49; ++i) expected.push_back(ro + "/f" + std::to_string(i));
    expected.push_back("and 1951 more");
    EXPECT_EQ(reported_files(r.err), expected) << r.err.substr(0, 2000);
    EXPECT_LT(r.err.size(), 20000u);

    const fs::path spool = tmp / ("vemo-sandbox-kernel-log-" + std::to_string(::getuid()));
    std::vector<std::string> left;
    if (fs::is_directory(spool)) left = entries(spool);
    EXPECT_EQ(left, std::vector<std::string>{});
}

// Whether a child of this process may create a user namespace: the host's own limit, not the sandbox's.
bool host_allows_user_namespaces() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool host_allows_io_uring() {
    io_uring_params params{};
    long fd = ::syscall(SYS_io_uring_setup, 4, &params);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

// The kernel keyrings are the host's: a command must neither read a key a host process keeps in the
// user keyring nor leave one there.
TEST_F(Containment, TheKernelKeyringsAreOutOfReach) {
    const std::string description = "corvo-contain-" + root_.filename().string();
    long serial = ::syscall(SYS_add_key, "user", description.c_str(), "host-secret", 11, KEY_SPEC_USER_KEYRING);
    if (serial < 0) GTEST_SKIP() << "this machine offers no user keyring: " << std::strerror(errno);
    standard_config();
    auto r = exec("std", std::string(HOSTILE_CALLS_BIN) + " keys " + std::to_string(serial) + " " + description);
    std::string keys = read_text("/proc/keys");
    ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, serial);
    long planted = ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "user",
                             (description + "-planted").c_str(), 0);
    if (planted >= 0) ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, planted);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "keyctl: Operation not permitted\nadd_key: Operation not permitted\n"
                     "request_key: Operation not permitted\n");
    EXPECT_LT(planted, 0);
    EXPECT_EQ(keys.find(description + "-planted"), std::string::npos) << keys;
}

// A user namespace would give the command every capability inside it.
TEST_F(Containment, UserNamespacesAreRefused) {
    if (!host_allows_user_namespaces()) GTEST_SKIP() << "this machine refuses user namespaces to every process";
    standard_config();
    auto r = exec("std", std::string(HOSTILE_CALLS_BIN) + " userns");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "clone: Operation not permitted\nunshare: Operation not permitted\n") << r.err;
}

// Writes through io_uring bypass the traced calls: it is not there for the command.
TEST_F(Containment, IoUringIsRefused) {
    if (!host_allows_io_uring()) GTEST_SKIP() << "this machine refuses io_uring to every process";
    standard_config();
    auto r = exec("std", std::string(HOSTILE_CALLS_BIN) + " io_uring");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "io_uring_setup: Operation not permitted\n") << r.err;
}

}  // namespace
}  // namespace corvo::vemo_sandbox
