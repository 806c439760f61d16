/*
 * Follows the sandbox configuration from its sources to the finished permission list. The first
 * tests take the steps singly: decoding the user's JSON, expanding wildcards and variables in path
 * templates, and looking up Go's settings. The fixture tests then run the whole loader against a
 * private home and data folder and compare the order and kind of the entries. The code under test
 * reads the process environment, so the variables that matter are set or cleared before each call.
 */
#include "domain/sandbox/sandbox_config.hpp"

#include "policy_fakes.hpp"
#include "../telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvo::sandbox_config {
namespace {

namespace fs = std::filesystem;
using run_policy::test::ScopedEnv;
using run_policy::test::TempDir;
using sandbox::PermissionKind;
using V = std::vector<std::string>;

// Parent folders come first because ofstream does not create them. The unnamed stream closes at
// the end of the statement, so the text is on disk when the function returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

TEST(SandboxJson, DecodesByKeyOrPositionAndRejectsTheRest) {
    // The unknown memory section is ignored, and the absent network section takes its defaults as
    // a whole.
    auto ok = json::from_text<UserSandboxConfig>(R"({"filesystem":{"readWrite":["/a"]},"memory":{}})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->filesystem.read_write, V{"/a"});
    EXPECT_TRUE(ok->filesystem.read_only.empty());
    EXPECT_EQ(ok->network, default_user_network_config());
    EXPECT_EQ(ok->network.default_, "allow");

    auto net = json::from_text<UserSandboxConfig>(R"({"network":{"default":"deny","allow":["a.com"]}})");
    ASSERT_TRUE(net);
    EXPECT_EQ(net->network.default_, "deny");
    EXPECT_EQ(net->network.allow, V{"a.com"});
    EXPECT_TRUE(net->network.deny.empty());

    // Arrays by declaration position, missing trailing fields defaulted.
    auto positional = json::from_text<UserSandboxConfig>(R"([[["/ro"]]])");
    ASSERT_TRUE(positional) << positional.error().message;
    // The outer array is the configuration, its first element the filesystem section, and the
    // first element of that the read-only list, which is where /ro lands.
    EXPECT_EQ(positional->filesystem.read_only, V{"/ro"});
    EXPECT_TRUE(json::from_text<UserSandboxConfig>("{}"));

    // Nothing is coerced or merged: a string or null in place of a list, a key repeated at either
    // level, and text after the closing brace each fail the decode.
    for (std::string bad : {R"({"filesystem":{"readOnly":"/a"}})", R"({"filesystem":{"readOnly":[],"readOnly":[]}})",
                            R"({"filesystem":{},"filesystem":{}})", R"({"filesystem":{"readWrite":null}})",
                            R"({"network":{"allow":"a.com"}})", R"({} x)"})
        EXPECT_FALSE(json::from_text<UserSandboxConfig>(bad)) << bad;
}

TEST(PathWildcard, ExpandsOneComponentInListingOrder) {
    TempDir t;
    // The folder ab serves the overlap case below: it starts with ab and ends with b by using the
    // same b twice, so a rule that added up both lengths would miss it.
    for (auto name : {"jdk-17", "jdk-21", "docs", "ab"}) fs::create_directories(t.path() / name / "bin");
    auto out = expand_path_wildcard(t.str() + "/jdk..asterisk../bin");
    // The order of a directory listing is unspecified, so the result is sorted before the
    // comparison.
    std::sort(out.begin(), out.end());
    // The temporary folder may lie behind a symbolic link, as it does on macOS, and the expansion
    // returns resolved paths.
    const auto real = fs::canonical(t.path()).string();
    EXPECT_EQ(out, (V{real + "/jdk-17/bin", real + "/jdk-21/bin"}));
    // A missing tail keeps the built text; prefix and suffix may overlap.
    EXPECT_EQ(expand_path_wildcard(t.str() + "/ab..asterisk..b/none").size(), 1u);
    // A parent that does not exist gives nothing, and neither does a wildcard in the first
    // component. A path without a wildcard is returned as it is, whether or not it exists.
    EXPECT_EQ(expand_path_wildcard("/no/such/dir/x..asterisk.."), V{});
    EXPECT_EQ(expand_path_wildcard("..asterisk../x"), V{});
    EXPECT_EQ(expand_path_wildcard("/..asterisk.."), V{});
    EXPECT_EQ(expand_path_wildcard("/not/there"), V{"/not/there"});
}

TEST(SandboxTemplates, ExpandVariablesHomeAndTools) {
    TempDir t;
    const std::optional<std::string> home = "/Users/a";
    // Set but empty and not set at all are different cases: the empty variable turns its template
    // into /x, the unset one drops the template altogether.
    ScopedEnv empty("CORVO_T_EMPTY", std::string());
    ScopedEnv unset("CORVO_T_UNSET", std::nullopt);
    ScopedEnv gopath("GOPATH", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(t.path() / "bin");
    write(t.path() / "bin" / "flutter", "");
    // The first PATH entry does not exist, so the search for flutter has to move on to the second.
    ScopedEnv path("PATH", "/nowhere:" + t.str() + "/bin");
    const V ws = {"/w1", "/w2"};
    struct Case {
        std::string in;
        V out;
    };
    // Some rows need a word. In ~//etc the rest after the first slash is itself absolute and
    // replaces the home folder. The texts 1abc and HOME.bak are no variable names, so those
    // templates stay untouched. Braces need not pair up. A workspace variable gives one path per
    // workspace folder. The number after a tool name counts the components taken off its location:
    // from bin/flutter, 1 leaves the bin folder and 2 leaves the folder above it.
    const Case cases[] = {
        {"C:\\Tools", {}},
        {"~/x", {"/Users/a/x"}},
        {"~", {"/Users/a"}},
        {"~//etc", {"/etc"}},
        {"$1abc", {"$1abc"}},
        {"$HOME.bak", {"$HOME.bak"}},
        {"${HOME}/x", {"/Users/a/x"}},
        {"$HOME/x", {"/Users/a/x"}},
        {"${HOME/x", {"/Users/a/x"}},
        {"$HOME}/x", {"/Users/a/x"}},
        {"$CORVO_T_UNSET/x", {}},
        {"$CORVO_T_EMPTY/x", {"/x"}},
        {"$WORKSPACE_FOLDER/.vscode", {"/w1/.vscode", "/w2/.vscode"}},
        {"$GOPATH", {"/Users/a/go"}},
        {"$GOBIN", {"/Users/a/go/bin"}},
        {"$PATH_flutter_1", {t.str() + "/bin"}},
        {"$PATH_flutter_2", {t.str()}},
        {"$PATH_nothere_1", {}},
        {"/plain", {"/plain"}},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_sandbox_path(c.in, home, ws), c.out) << c.in;
    // A variable is replaced as text and keeps the doubled slash, while the tilde is joined as a
    // path and does not.
    EXPECT_EQ(expand_sandbox_path("$HOME/x", std::string("/Users/a/"), ws), V{"/Users/a//x"});
    EXPECT_EQ(expand_sandbox_path("~/x", std::string("/Users/a/"), ws), V{"/Users/a/x"});
    EXPECT_EQ(expand_sandbox_path("~/x", std::nullopt, ws), V{});
}

TEST(GoEnv, ReadsTheGoEnvFileBeforeFallbacks) {
    TempDir home;
    ScopedEnv gopath("GOPATH", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    // The empty first GOPATH is passed over in favour of the second, whose leading blanks,
    // trailing space and carriage return must be trimmed.
    write(home.path() / ".config/go/env", "GOPATH=\n  GOPATH=/data/go \r\nGOCACHE=/c\n");
    EXPECT_EQ(lookup_go_env("GOPATH", home.str()), "/data/go");
    // GOBIN and GOMODCACHE are not in the file, so they are derived from the GOPATH found there.
    EXPECT_EQ(lookup_go_env("GOBIN", home.str()), "/data/go/bin");
    EXPECT_EQ(lookup_go_env("GOMODCACHE", home.str()), "/data/go/pkg/mod");
    EXPECT_EQ(lookup_go_env("GOCACHE", home.str()), "/c");
    EXPECT_EQ(lookup_go_env("GOOTHER", home.str()), std::nullopt);
    EXPECT_EQ(lookup_go_env("GOPATH", std::nullopt), std::nullopt);
    // The environment takes precedence over the file.
    ScopedEnv set("GOPATH", "/env/go");
    EXPECT_EQ(lookup_go_env("GOPATH", home.str()), "/env/go");
}

// A temporary HOME and user data folder, no Go or XDG variables.
class LoadConfig : public testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the folders exist for as long
    // as the variables that name them.
    TempDir home;
    TempDir data;
    ScopedEnv home_env{"HOME", home.str()};
    ScopedEnv data_env{"KESTO_USER_DATA_DIR", data.str()};
    ScopedEnv tmpdir{"TMPDIR", std::nullopt};
    ScopedEnv gopath{"GOPATH", std::nullopt};
    ScopedEnv gocache{"GOCACHE", std::nullopt};
    ScopedEnv xdg_cache{"XDG_CACHE_HOME", std::nullopt};
    ScopedEnv xdg_data{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv xdg_config{"XDG_CONFIG_HOME", std::nullopt};
    // Keeps tools installed on the test machine from adding paths to the lists.
    ScopedEnv path{"PATH", std::string("/nowhere")};

    V values(const std::vector<SandboxPermission>& list, PermissionKind kind) {
        V out;
        for (const auto& p : list)
            if (p.kind == kind) out.push_back(p.value);
        return out;
    }
};

TEST_F(LoadConfig, BuiltInListsInOrder) {
    // Adding or removing a built-in entry changes this count, so the two are edited together.
    EXPECT_EQ(default_sandbox_writable_paths().size(), 91u);
    auto list = load_sandbox_config(nullptr, {"/w"});
    ASSERT_GT(list.size(), 5u);
    // The workspace comes first, then the memory folder, then the built-in writable paths, which
    // are used because no dynamic configuration is passed.
    EXPECT_EQ(list[0], (SandboxPermission{PermissionKind::file_inherit_user, "/w"}));
    EXPECT_EQ(list[1], (SandboxPermission{PermissionKind::file_inherit_user, data.str() + "/memory"}));
    EXPECT_EQ(list[2].value, "/tmp");
    EXPECT_EQ(list[3].value, "/var/folders");
    EXPECT_EQ(list[4].value, home.str() + "/Library/Caches");  // $TMPDIR unset gives nothing
    const auto inherit = values(list, PermissionKind::file_inherit_user);
    // The two templates differ as text and agree only once expanded, so duplicates have to be
    // removed after expansion.
    EXPECT_EQ(std::count(inherit.begin(), inherit.end(), home.str() + "/go"), 1);  // "~/go" repeats "$GOPATH"
    EXPECT_EQ(list.back(), (SandboxPermission{PermissionKind::file_read_only, "/w/.vscode"}));
    EXPECT_FALSE(has_network_permission(list));
}

TEST_F(LoadConfig, DynamicListsAndTheUserFile) {
    dynamic_config::DynamicAutoRunConfig dyn;
    dyn.sandbox_rw_list = V{"/tmp", "/tmp", "~/rw"};
    dyn.sandbox_ro_list = V{"/tmp", "/ro"};
    write(data.path() / "sandbox.json", R"({"filesystem":{"readWrite":["/tmp"],"readOnly":["/tmp","~/ro"]},"memory":1})");
    EXPECT_TRUE(has_sandbox_json_file());
    auto list = load_sandbox_config(&dyn, {"/tmp"});
    // Duplicates are dropped only within the dynamic lists: the second /tmp goes, and so does the
    // read-only /tmp, since the writable list already holds it. The workspace's /tmp does not
    // suppress the dynamic one. Entries of the user file come last and all stay, even /tmp as both
    // writable and read-only.
    const std::vector<SandboxPermission> expected = {
        {PermissionKind::file_inherit_user, "/tmp"},
        {PermissionKind::file_inherit_user, data.str() + "/memory"},
        {PermissionKind::file_inherit_user, "/tmp"},
        {PermissionKind::file_inherit_user, home.str() + "/rw"},
        {PermissionKind::file_read_only, "/ro"},
        {PermissionKind::file_inherit_user, "/tmp"},
        {PermissionKind::file_read_only, "/tmp"},
        {PermissionKind::file_read_only, home.str() + "/ro"},
    };
    EXPECT_EQ(list, expected);

    // An empty writable list replaces the built-in one; only a missing dynamic configuration
    // brings the built-in paths back.
    dyn.sandbox_rw_list = V{};
    dyn.sandbox_ro_list.reset();
    std::filesystem::remove(data.path() / "sandbox.json");
    EXPECT_FALSE(has_sandbox_json_file());
    EXPECT_EQ(load_sandbox_config(&dyn, {}), (std::vector<SandboxPermission>{
                                                 {PermissionKind::file_inherit_user, data.str() + "/memory"}}));
}

TEST_F(LoadConfig, AnInvalidUserFileIsDroppedWholeWithAWarning) {
    // Only the network section is malformed, with a string where a list belongs, yet the
    // well-formed entry /mine has to vanish with it.
    write(data.path() / "sandbox.json", R"({"filesystem":{"readWrite":["/mine"]},"network":{"allow":"x"}})");
    // The capture has to exist before the load, which is when the warning is written.
    bridge_test::LogCapture logs;
    auto list = load_sandbox_config(nullptr, {});
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& p) { return p.value == "/mine"; }), 0);
    EXPECT_TRUE(logs.contains("warning Failed to parse sandbox config: ")) << testing::PrintToString(logs.lines());
}

}  // namespace
}  // namespace corvo::sandbox_config
