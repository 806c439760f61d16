/*
 * Gathers facts about a repository folder by running git and looking at the disk.
 * collect_repo_meta drives the rest and stops early for an empty folder, for one where git finds
 * no work tree, and for a repository over the file limit. Otherwise the git ls-files list feeds
 * the folder count, the line count and the project markers, while sizes and languages come from
 * the HEAD tree and hot folders from recent commits. Some git failures end the collection with an
 * error and others only leave a value empty or zero, so check each step before changing it.
 */
#include "domain/wiki/repo_meta.hpp"

#include "domain/wiki/wiki_process.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace corvo::wiki {

namespace fs = std::filesystem;

namespace {

using Run = CommandRun;

constexpr std::string_view documentation_folders[] = {"docs", "doc", "documentation", "wiki"};
// The disk check looks for these exact spellings, while the check of tracked paths lowers both
// sides, so a tracked "ReadMe.MD" counts too.
constexpr std::string_view readme_names[] = {"README.md", "README.rst", "README.txt", "README", "readme.md", "Readme.md"};
// This order is also the order of project_configs in the disk result; the tracked result follows
// the order of the tracked paths.
constexpr std::string_view config_names[] = {
    "package.json", "go.mod",       "Cargo.toml",      "pyproject.toml",    "setup.py",       "requirements.txt",
    "pom.xml",      "build.gradle", "build.gradle.kts", "CMakeLists.txt",   "Makefile",       "composer.json",
    "Gemfile",      "mix.exs",      "pubspec.yaml",    "tsconfig.json",     "webpack.config.js", "vite.config.ts",
    "vite.config.js", ".eslintrc.json", ".prettierrc"};
// Several files may point to one manager. The names pass through a set, so each is reported once
// and in alphabetical order.
constexpr std::pair<std::string_view, std::string_view> manager_markers[] = {
    {"package-lock.json", "npm"},  {"yarn.lock", "yarn"},           {"pnpm-lock.yaml", "pnpm"},
    {"bun.lockb", "bun"},          {"go.mod", "go modules"},        {"go.sum", "go modules"},
    {"Cargo.toml", "cargo"},       {"Cargo.lock", "cargo"},         {"pyproject.toml", "poetry"},
    {"poetry.lock", "poetry"},     {"Pipfile", "pipenv"},           {"Pipfile.lock", "pipenv"},
    {"requirements.txt", "pip"},   {"pom.xml", "maven"},            {"build.gradle", "gradle"},
    {"build.gradle.kts", "gradle"}, {"composer.json", "composer"},  {"composer.lock", "composer"},
    {"Gemfile", "bundler"},        {"Gemfile.lock", "bundler"},     {"mix.exs", "mix"},
    {"pubspec.yaml", "pub"},       {"pubspec.lock", "pub"}};
// Compared with case, so "MAIN.C" matches nothing. This list decides both whose lines are counted
// and which extensions may be a dominant language; the text extensions below only add to the line
// count.
constexpr std::string_view code_extensions[] = {
    ".rs", ".go",  ".py", ".js",    ".ts",     ".tsx",  ".jsx", ".java", ".c",  ".cpp", ".h",   ".hpp", ".cs", ".rb",
    ".php", ".swift", ".kt", ".scala", ".ex",  ".exs",  ".erl", ".hs",   ".ml", ".vue", ".svelte", ".dart", ".lua", ".r",
    ".m",  ".mm",  ".sh", ".bash",  ".zsh",    ".ps1",  ".sql", ".html", ".css", ".scss", ".sass", ".less"};
constexpr std::string_view text_extensions[] = {".json", ".yaml", ".yml",   ".toml",    ".xml",
                                                ".md",   ".txt",  ".proto", ".graphql", ".gql"};

// The error_code overload makes a failed lookup false instead of an exception, so a missing or
// unreadable path counts as absent. Symbolic links are followed.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}
bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string file_name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Taking unsigned char keeps tolower defined for bytes above 127, as in UTF-8 names.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view text) {
    const auto b = text.find_first_not_of(" \t\r\n\f\v");
    // For blank text b is npos, and substr from there would throw.
    if (b == std::string_view::npos) return {};
    return std::string(text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

std::vector<std::string> non_empty_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // For "a\n\nb" start runs 0, 2, 3, 5: "a" is added, the empty line is skipped, "b" is added
    // although no line feed follows, and 5 is past the size of 4.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

Run run_git(const std::string& folder, std::vector<std::string> args) {
    return run_git_in_folder(folder, std::move(args));
}

// Lists git's index, so a file that is added but not yet committed is included, unlike in the
// ls-tree listing of HEAD.
std::expected<std::vector<std::string>, std::string> tracked_files(const std::string& folder) {
    auto listed = run_git(folder, {"ls-files"});
    if (!listed.started) return std::unexpected("failed to execute git ls-files: " + listed.start_error);
    if (!listed.succeeded) return std::unexpected("git ls-files failed: " + listed.err);
    return non_empty_lines(listed.out);
}

// Only a git that cannot be started is an error. A failing git log, as in a repository without
// commits, gives 0, so 0 means that no commit time is known.
std::expected<std::int64_t, std::string> last_commit_unix_time(const std::string& folder) {
    auto log = run_git(folder, {"log", "-1", "--format=%ct"});
    if (!log.started) return std::unexpected("failed to execute git log: " + log.start_error);
    if (!log.succeeded) return 0;
    const std::string text = trim(log.out);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "1700000000x" gives 0, not its leading digits.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// The line ends of every tracked source or text file that is a regular file on disk, all added up;
// each is read up to the size it gives, so a tracked link to a file of /proc (no size, no end)
// counts nothing.
std::uint64_t tracked_lines(const std::string& folder, const std::vector<std::string>& files) {
    // Tests the end of the whole path, so "src/.sql" is counted here although extension_key finds
    // no extension in it.
    auto counted = [](std::string_view path) {
        auto ends = [&](std::string_view e) { return path.ends_with(e); };
        return std::any_of(std::begin(code_extensions), std::end(code_extensions), ends) ||
               std::any_of(std::begin(text_extensions), std::end(text_extensions), ends);
    };
    std::uint64_t lines = 0;
    std::vector<char> buffer(1 << 16);
    for (const auto& path : files) {
        if (!counted(path)) continue;
        auto file = base::open_regular_file((fs::path(folder) / path).string(), O_RDONLY);
        // A tracked file may be gone from the working tree; it is skipped and the count goes on.
        if (!file) continue;
        for (std::uint64_t left = file->size(); left > 0;) {
            const ssize_t n = ::read(file->fd(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
            // An interrupted read is tried again with left unchanged. Any other error, or an early
            // end because the file shrank, keeps the lines counted so far.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Counts line feeds, so a last line without one is not included: "a\nb" adds 1.
            lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
            left -= static_cast<std::uint64_t>(n);
        }
    }
    return lines;
}

// The key of a file name's extension ("." + the text after its last dot), none without one; a
// name of a leading dot and a stem only (".gitignore") has none.
std::optional<std::string> extension_key(const std::string& name) {
    // Only the last dot matters: "a.tar.gz" gives ".gz".
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot);
}

}  // namespace

// Looks only at the top level of the folder and needs no git, so it also serves folders outside a
// repository and those with too many files to scan.
ProjectMarkers disk_project_markers(const std::string& folder) {
    const fs::path root(folder);
    ProjectMarkers m;
    m.has_documentation = std::any_of(std::begin(documentation_folders), std::end(documentation_folders),
                                      [&](std::string_view name) { return is_folder(root / name); });
    m.has_readme = std::any_of(std::begin(readme_names), std::end(readme_names),
                               [&](std::string_view name) { return is_plain_file(root / name); });
    for (auto name : config_names)
        if (is_plain_file(root / name)) m.project_configs.emplace_back(name);
    std::set<std::string> managers;
    for (const auto& [marker, manager] : manager_markers)
        if (is_plain_file(root / marker)) managers.emplace(manager);
    m.package_managers.assign(managers.begin(), managers.end());
    return m;
}

// Documentation and a README count when they are on disk or tracked, but configs and package
// managers come from tracked paths alone, at any depth. A tracked "web/package.json" therefore
// adds "package.json" and npm is still added only by its lock file.
ProjectMarkers tracked_project_markers(const std::string& folder, const std::vector<std::string>& tracked) {
    ProjectMarkers disk = disk_project_markers(folder);
    ProjectMarkers m;
    m.has_documentation = disk.has_documentation || std::any_of(tracked.begin(), tracked.end(), [](const std::string& p) {
        // The size test keeps p[name.size()] in range, and the slash demands a whole folder name:
        // "docs/a.md" matches, "docs-old/a.md" and "src/docs/a.md" do not.
        return std::any_of(std::begin(documentation_folders), std::end(documentation_folders),
                           [&](std::string_view name) { return p.size() > name.size() && p.starts_with(name) && p[name.size()] == '/'; });
    });
    m.has_readme = disk.has_readme || std::any_of(tracked.begin(), tracked.end(), [](const std::string& p) {
        const std::string path = lower(p);
        return std::any_of(std::begin(readme_names), std::end(readme_names), [&](std::string_view name) {
            const std::string readme = lower(name);
            // The added slash lets "lib/README.md" count but not "old-readme.md".
            return path == readme || path.ends_with("/" + readme);
        });
    });
    std::set<std::string> managers;
    for (const auto& path : tracked) {
        const std::string name = file_name_of(path);
        // The second find keeps a name single when several folders hold such a file, in the order
        // of first appearance.
        if (std::find(std::begin(config_names), std::end(config_names), name) != std::end(config_names) &&
            std::find(m.project_configs.begin(), m.project_configs.end(), name) == m.project_configs.end())
            m.project_configs.push_back(name);
        for (const auto& [marker, manager] : manager_markers)
            if (marker == name) managers.emplace(manager);
    }
    m.package_managers.assign(managers.begin(), managers.end());
    return m;
}

// Each early return leaves the fields not yet reached at their RepoMeta defaults.
std::expected<RepoMeta, std::string> collect_repo_meta(const std::string& folder) {
    RepoMeta meta;
    // No folder: nothing to look at, and git must not run in the process's own folder.
    if (folder.empty()) return meta;
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    // canonical fails for a folder that does not exist, and the given text is then used. A path
    // may hold bytes that are not UTF-8, hence the lossy conversion. The git commands below keep
    // using the folder as given.
    meta.root = json::utf8_lossy(ec ? folder : canonical.string());
    auto apply = [&](const ProjectMarkers& m) {
        meta.has_documentation = m.has_documentation;
        meta.has_readme = m.has_readme;
        meta.project_configs = m.project_configs;
        meta.package_managers = m.package_managers;
    };

    const auto inside = run_git(folder, {"rev-parse", "--is-inside-work-tree"});
    // A git that cannot be started is no error here: the folder is then described from the disk
    // alone.
    if (!inside.started || !inside.succeeded) {
        apply(disk_project_markers(folder));
        return meta;
    }
    meta.is_git_repo = true;
    auto listed = tracked_files(folder);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // Over the limit the tree listing, the reading of files and the history are skipped, and the
    // markers come from the disk. A count equal to the limit still gets the full pass.
    if (listed->size() > repo_meta_file_limit) {
        meta.tracked_file_count = listed->size();
        auto last = last_commit_unix_time(folder);
        if (!last) return std::unexpected(std::move(last.error()));
        meta.last_modified_unix = *last;
        apply(disk_project_markers(folder));
        return meta;
    }
    auto files = tracked_files(folder);
    if (!files) return std::unexpected(std::move(files.error()));
    meta.tracked_file_count = files->size();

    std::set<std::string> folders;
    // Adds every parent folder: "a/b/c.txt" adds "a/b" and then "a". The root is not counted, and
    // the set removes repeats. The test slash > 0 keeps slash - 1 from wrapping around.
    for (const auto& path : *files)
        for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1))
            folders.insert(path.substr(0, slash));
    meta.tracked_dir_count = folders.size();

    // These sizes are those committed in HEAD, while the lines are counted in the files on disk,
    // so uncommitted edits change only the latter.
    auto tree = run_git(folder, {"ls-tree", "-r", "--long", "HEAD"});
    if (!tree.started) return std::unexpected("failed to execute git ls-tree: " + tree.start_error);
    if (!tree.succeeded) return std::unexpected("git ls-tree failed: " + tree.err);
    std::uint64_t total_bytes = 0;
    std::map<std::string, std::uint64_t> by_extension;
    // A line holds mode, type, object id, size and path, as in "100644 blob 3f2a 120 src/a.rs":
    // parts[3] is the size and the path begins at parts[4].
    for (const auto& raw : non_empty_lines(tree.out)) {
        const std::string line = trim(raw);
        std::vector<std::string> parts;
        for (std::size_t at = 0; at < line.size();) {
            const auto start = line.find_first_not_of(" \t", at);
            if (start == std::string::npos) break;
            // The last part has no blank after it; min turns the npos into the end of the line.
            const auto end = std::min(line.find_first_of(" \t", start), line.size());
            parts.push_back(line.substr(start, end - start));
            at = end;
        }
        // A submodule has "-" for its size and adds nothing, as its files belong to another
        // repository.
        if (parts.size() < 4 || parts[3] == "-") continue;
        std::uint64_t size = 0;
        if (auto [end, err] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), size);
            err != std::errc() || end != parts[3].data() + parts[3].size())
            size = 0;
        total_bytes += size;
        std::string path;
        // Joins a name with blanks again, such as "my file.rs". Runs of blanks become one, which
        // is enough because only the extension is taken from it.
        for (std::size_t i = 4; i < parts.size(); ++i) path += (i > 4 ? " " : "") + parts[i];
        // A file without an extension counts in total_bytes but not in the base of the language
        // shares.
        if (auto key = extension_key(file_name_of(path))) by_extension[*key] += size;
    }
    meta.total_tracked_bytes = total_bytes;
    meta.total_tracked_lines = tracked_lines(folder, *files);

    // The base covers every extension, not just code. With 600 bytes of .rs and 400 of .json, .rs
    // gets 0.6 and .json is left out, so the shares need not add up to 1.
    std::uint64_t all = 0;
    for (const auto& [key, bytes] : by_extension) all += bytes;
    std::map<std::string, double> languages;
    if (all > 0) {
        std::vector<std::pair<std::string, double>> shares;
        for (const auto& [key, bytes] : by_extension) {
            if (std::find(std::begin(code_extensions), std::end(code_extensions), key) == std::end(code_extensions))
                continue;
            const double share = static_cast<double>(bytes) / static_cast<double>(all);
            if (share >= 0.01) shares.emplace_back(key, share);
        }
        // The pairs arrive sorted by extension and the sort is stable, so equal shares stay
        // alphabetical and the cut to ten is repeatable. The map filled below is ordered by
        // extension again; the share decides only which ones stay.
        std::stable_sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (shares.size() > 10) shares.resize(10);
        languages.insert(shares.begin(), shares.end());
    }
    meta.dominant_languages = std::move(languages);
    apply(tracked_project_markers(folder, *files));

    // The empty format leaves just the changed paths, so a path appears once for each of these
    // commits that lists it.
    auto history = run_git(folder, {"log", "--name-only", "--pretty=format:", "-n", "100"});
    if (!history.started) return std::unexpected("failed to execute git log: " + history.start_error);
    std::vector<std::string> hot;
    // A git log that runs but fails leaves the hot folders empty instead of ending the collection.
    if (history.succeeded) {
        std::map<std::string, std::uint64_t> touched;
        for (const auto& raw : non_empty_lines(history.out)) {
            const std::string path = trim(raw);
            const auto slash = path.rfind('/');
            if (path.empty() || slash == std::string::npos || slash == 0) continue;
            // Only the direct parent is counted: "a/b/c.rs" raises "a/b" but not "a", and two
            // files of one folder in the same commit raise it by two. Files at the root were
            // skipped above.
            ++touched[path.substr(0, slash)];
        }
        std::vector<std::pair<std::string, std::uint64_t>> order(touched.begin(), touched.end());
        // Equal counts stay in alphabetical order, so the cut to 20 is repeatable; an entry reads
        // like "src/api (12)".
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (order.size() > 20) order.resize(20);
        for (const auto& [name, count] : order) hot.push_back(name + " (" + std::to_string(count) + ")");
    }
    meta.hot_folders = std::move(hot);
    auto last = last_commit_unix_time(folder);
    if (!last) return std::unexpected(std::move(last.error()));
    meta.last_modified_unix = *last;
    return meta;
}

}  // namespace corvo::wiki
