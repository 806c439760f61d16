#include "domain/sandbox/sandbox_config.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"

#include <re2/re2.h>

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace corvo::sandbox_config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(std::string_view name) { return base::read_env_var(base::EnvVar{name}); }

// "a" joined with "b": one separator between, an absolute "b" replaces "a".
std::string join(std::string_view a, std::string_view b) {
    return base::utf8::sanitize((fs::path(a) / fs::path(b)).string());
}

}  // namespace

std::string default_network_policy() { return "allow"; }

UserNetworkConfig default_user_network_config() { return UserNetworkConfig(); }

const std::vector<std::string>& default_sandbox_readonly_paths() {
    static const std::vector<std::string> paths{"$WORKSPACE_FOLDER/.vscode"};
    return paths;
}

const std::vector<std::string>& default_sandbox_writable_paths() {
    static const std::vector<std::string> paths{
        "/tmp",
        "/var/folders",
        "$TMPDIR",
        "~/Library/Caches",
        "~/.cache",
        "$XDG_CACHE_HOME",
        "~/.local/lib",
        "~/.local/bin",
        "~/.local/share",
        "$GOPATH",
        "~/go",
        "~/.gvm",
        "~/Library/Application Support/go",
        "~/.local/share/go",
        "$XDG_DATA_HOME/go",
        "~/.m2",
        "~/.gradle",
        "~/.sdkman",
        "~/miniconda3",
        "~/.conda",
        "~/.pyenv",
        "~/Library/Python",
        "~/.npm",
        "~/Library/pnpm",
        "~/.fnm",
        "~/.nvm",
        "~/.rustup",
        "~/.cargo",
        "~/.cmake",
        "~/.llvm",
        "~/.bazel",
        "~/.gitlog",
        "~/.docker",
        "~/Library/Logs",
        "/private/var/tmp",
        "~/fvm",
        "~/.swiftpm",
        "~/.android",
        "~/.oracle_jre_usage",
        "~/.dart-tool",
        "~/.pub-cache",
        "~/Library/flutter",
        "~/Library/Developer/Xcode",
        "~/.yarn",
        "~/.foundry",
        "~/.asdf",
        "~/.jenv",
        "~/.gem",
        "~/.rvm",
        "~/.rbenv",
        "~/.bundle",
        "~/.dotnet",
        "~/.nuget",
        "~/.sbt",
        "~/.ivy2",
        "~/.coursier",
        "~/.hawtjni",
        "~/.local/state/pnpm",
        "~/.local/state/fnm_multishells",
        "~/.webx",
        "~/.bun",
        "~/.bash_history",
        "$GOCACHE",
        "$LOCALAPPDATA/pip",
        "$APPDATA/go",
        "$LOCALAPPDATA/conda",
        "$LOCALAPPDATA/go-build",
        "$LOCALAPPDATA/uv",
        "$APPDATA/uv",
        "~/miniforge3",
        "$LOCALAPPDATA/npm-cache",
        "$LOCALAPPDATA/pnpm",
        "$LOCALAPPDATA/Yarn",
        "$LOCALAPPDATA/fnm_multishells",
        "$LOCALAPPDATA/Microsoft/VSApplicationInsights",
        "$LOCALAPPDATA/Microsoft/Windows/INetCache",
        "$PROGRAMDATA/Microsoft/NetFramework/BreadcrumbStore",
        "$LOCALAPPDATA/NuGet",
        "~/.templateengine",
        "~/.matplotlib",
        "$LOCALAPPDATA/Packages/PythonSoftwareFoundation.Python..asterisk..",
        "$PROGRAMFILES/WindowsApps/PythonSoftwareFoundation.Python..asterisk..",
        "$LOCALAPPDATA/Microsoft/PowerShell",
        "$LOCALAPPDATA/Microsoft/Windows/PowerShell",
        "$PATH_flutter_2",
        "$APPDATA/.dart-tool",
        "$APPDATA/.flutter",
        "$USERPROFILE/AppData/Local/Temp",
        "$USERPROFILE/AppData/LocalLow/Temp",
        "/opt/homebrew",
        "~/.Trash",
    };
    return paths;
}

std::vector<std::string> expand_path_wildcard(std::string_view path) {
    auto p = path.find(wildcard_token);
    if (p == std::string_view::npos) return {std::string(path)};
    std::string_view before = path.substr(0, p);
    std::string dir;
    std::string_view prefix = before;
    auto k = before.find_last_of("/\\");
    if (k != std::string_view::npos && k > 0) {
        dir = std::string(before.substr(0, k));
        prefix = before.substr(k + 1);
    }
    std::string_view after = path.substr(p + wildcard_token.size());
    auto s = after.find_first_of("/\\");
    std::string_view suffix = s == std::string_view::npos ? after : after.substr(0, s);
    std::string_view tail = s == std::string_view::npos ? std::string_view() : after.substr(s);

    std::vector<std::string> out;
    if (dir.empty()) return out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = base::utf8::sanitize(it->path().filename().string());
        if (name.size() < prefix.size() || name.size() < suffix.size()) continue;
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        std::string candidate = dir + "/" + name + std::string(tail);
        std::error_code rec;
        auto real = fs::canonical(candidate, rec);
        if (!rec && base::utf8::is_valid(real.string())) out.push_back(real.string());
        else out.push_back(std::move(candidate));
    }
    return out;
}

std::optional<std::string> lookup_go_env(std::string_view name, const std::optional<std::string>& home) {
    if (auto v = env_text(name); v && !v->empty()) return v;
    std::vector<std::string> files;
    if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty()) files.push_back(join(*xdg, "go/env"));
    if (home) {
        files.push_back(join(*home, "Library/Application Support/go/env"));
        files.push_back(join(*home, ".config/go/env"));
    }
    const std::string key = std::string(name) + "=";
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::stringstream buf;
        buf << in.rdbuf();
        std::string text = buf.str();
        std::string_view rest(text);
        while (true) {
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
            while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
            if (line.starts_with(key)) {
                while (line.starts_with(key)) line.remove_prefix(key.size());
                if (!line.empty()) return std::string(line);
            }
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    if (!home) return std::nullopt;
    if (name == "GOPATH") return join(*home, "go");
    if (name == "GOBIN") return *lookup_go_env("GOPATH", home) + "/bin";
    if (name == "GOCACHE") return join(*home, "Library/Caches/go-build");
    if (name == "GOMODCACHE") return *lookup_go_env("GOPATH", home) + "/pkg/mod";
    return std::nullopt;
}

namespace {

std::vector<std::string> variable_bases(const std::string& name, const std::optional<std::string>& home,
                                        const std::vector<std::string>& workspace_folders) {
    if (name == "HOME") {
        if (home) return {*home};
        return {};
    }
    if (name == "WORKSPACE_FOLDER") return workspace_folders;
    if (name.starts_with("GO")) {
        if (auto v = lookup_go_env(name, home)) return {*v};
        if (auto v = env_text(name)) return {*v};
        return {};
    }
    if (name.starts_with("PATH_")) {
        static const RE2 tool_pattern(R"(^PATH_([a-zA-Z0-9_]+)_(\d+)$)");
        std::string tool, levels_text;
        if (!RE2::FullMatch(name, tool_pattern, &tool, &levels_text)) return {};
        std::uint64_t levels = 0;
        auto [ptr, ec] = std::from_chars(levels_text.data(), levels_text.data() + levels_text.size(), levels);
        if (ec != std::errc() || ptr != levels_text.data() + levels_text.size()) return {};
        auto path = env_text("PATH");
        if (!path) return {};
        std::string_view rest(*path);
        while (true) {
            auto colon = rest.find(':');
            fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / tool;
            std::error_code ec2;
            if (fs::exists(candidate, ec2)) {
                for (std::uint64_t i = 0; i < levels && candidate.has_parent_path() && candidate.parent_path() != candidate;
                     ++i)
                    candidate = candidate.parent_path();
                return {base::utf8::sanitize(candidate.string())};
            }
            if (colon == std::string_view::npos) return {};
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto v = env_text(name)) return {*v};
    return {};
}

}  // namespace

std::vector<std::string> expand_sandbox_path(std::string_view t, const std::optional<std::string>& home,
                                             const std::vector<std::string>& workspace_folders) {
    if (t.size() >= 2 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':') return {};
    std::vector<std::string> candidates;
    if (t.starts_with("~/")) {
        if (home) candidates.push_back(join(*home, t.substr(2)));
    } else if (t == "~") {
        if (home) candidates.push_back(*home);
    } else if (t.starts_with("$")) {
        static const RE2 variable(R"(^\$\{?([a-zA-Z_][a-zA-Z0-9_]*)\}?(/.*)?$)");
        std::string name, suffix;
        if (!RE2::FullMatch(t, variable, &name, &suffix)) {
            candidates.emplace_back(t);
        } else {
            for (auto& base : variable_bases(name, home, workspace_folders)) candidates.push_back(base + suffix);
        }
    } else {
        candidates.emplace_back(t);
    }
    std::vector<std::string> out;
    for (const auto& c : candidates)
        for (auto& e : expand_path_wildcard(c)) out.push_back(std::move(e));
    return out;
}

std::optional<std::string> sandbox_home_dir() {
    if (auto h = base::read_env_var(base::env::home); h && !h->empty()) return h;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return base::utf8::sanitize(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> sandbox_json_path() {
    auto dir = base::kesto_user_data_dir();
    if (!dir) return std::nullopt;
    return join(*dir, "sandbox.json");
}

bool has_sandbox_json_file() {
    auto path = sandbox_json_path();
    std::error_code ec;
    return path && fs::exists(*path, ec);
}

namespace {

std::optional<UserSandboxConfig> read_user_file() {
    auto path = sandbox_json_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*path, ec) || ec) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        CORVO_LOG_WARN("Failed to read sandbox config: {}", std::strerror(errno));
        return std::nullopt;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        CORVO_LOG_WARN("Failed to read sandbox config: {}", "read error");
        return std::nullopt;
    }
    std::string text = buf.str();
    if (!base::utf8::is_valid(text)) {
        CORVO_LOG_WARN("Failed to read sandbox config: {}", "stream did not contain valid UTF-8");
        return std::nullopt;
    }
    auto decoded = json::from_text<UserSandboxConfig>(text);
    if (!decoded) {
        CORVO_LOG_WARN("Failed to parse sandbox config: {}", decoded.error().message);
        return std::nullopt;
    }
    return std::move(*decoded);
}

}  // namespace

std::vector<SandboxPermission> load_sandbox_config(const dynamic_config::DynamicAutoRunConfig* auto_run,
                                                   const std::vector<std::string>& workspace_folders) {
    auto user = read_user_file();
    const auto home = sandbox_home_dir();
    std::vector<SandboxPermission> out;
    auto add = [&out](PermissionKind kind, std::vector<std::string> paths) {
        for (auto& p : paths) out.push_back({kind, std::move(p)});
    };
    for (const auto& folder : workspace_folders)
        add(PermissionKind::file_inherit_user, expand_sandbox_path(folder, home, {folder}));
    if (auto dir = base::kesto_user_data_dir())
        add(PermissionKind::file_inherit_user, expand_sandbox_path(join(*dir, "memory"), home, workspace_folders));

    const auto& writable = auto_run && auto_run->sandbox_rw_list ? *auto_run->sandbox_rw_list
                                                                  : default_sandbox_writable_paths();
    std::set<std::string> seen;
    for (const auto& t : writable)
        for (auto& p : expand_sandbox_path(t, home, workspace_folders))
            if (seen.insert(p).second) out.push_back({PermissionKind::file_inherit_user, std::move(p)});

    const auto& read_only = auto_run && auto_run->sandbox_ro_list ? *auto_run->sandbox_ro_list
                                                                   : default_sandbox_readonly_paths();
    for (const auto& t : read_only) {
        if (std::find(writable.begin(), writable.end(), t) != writable.end()) continue;
        add(PermissionKind::file_read_only, expand_sandbox_path(t, home, workspace_folders));
    }
    if (user) {
        for (const auto& t : user->filesystem.read_write)
            add(PermissionKind::file_inherit_user, expand_sandbox_path(t, home, workspace_folders));
        for (const auto& t : user->filesystem.read_only)
            add(PermissionKind::file_read_only, expand_sandbox_path(t, home, workspace_folders));
    }
    return out;
}

bool has_network_permission(const std::vector<SandboxPermission>& permissions) {
    for (const auto& p : permissions)
        if (static_cast<int>(p.kind) >= 2) return true;
    return false;
}

}  // namespace corvo::sandbox_config
