// Checks that a map of the code (ARCHITECTURE.md) names only what exists: every backticked path is
// a file or folder of the repository, and every backticked name a word of its sources.
//  - A path (it holds '/' or ends in a source extension) may be written from any folder down: it
//    matches a repository path that ends with it, with or without a source extension; '*' stands for
//    any characters within a component and a component "..." for any folders.
//  - A name (`TaskSet`, `base::within`, `KESTO_`) matches when each of its parts between "::" or "."
//    is a word of the sources, a file or folder name, or, for a part ending in '_', a prefix of one.
//  - Snippets (with spaces, quotes, operators, placeholders in <>, a leading '-') are not names.
//
//  - With --max-words N, the map holds at most N words (separated by white space): a map that
//    grows past what a newcomer reads is cut, not appended to.
//
//   map_check [--max-words N] MAP REPOSITORY
// Exits 0 when every name resolves, 1 with the ones that do not on standard error, 2 on bad use.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `text` matches `pattern`, where '*' stands for any run of characters other than '/'.
bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (glob_match(pattern.substr(1), text.substr(skip))) return true;
            if (skip < text.size() && text[skip] == '/') break;
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && glob_match(pattern.substr(1), text.substr(1));
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        auto next = text.find(separator, at);
        parts.emplace_back(text.substr(at, next - at));
        if (next == std::string_view::npos) break;
        at = next + separator.size();
    }
    return parts;
}

constexpr std::string_view source_extensions[] = {".cpp", ".hpp", ".h", ".cc", ".txt", ".cmake", ".md",
                                                  ".map", ".proto", ".js", ".json", ".sh"};

bool has_source_extension(std::string_view name) {
    return std::ranges::any_of(source_extensions, [&](std::string_view ext) { return name.ends_with(ext); });
}

struct Repository {
    std::vector<std::string> paths;  // relative, generic form; folders too
    std::set<std::string, std::less<>> words;
    std::set<std::string, std::less<>> names;  // file and folder names, and file names without extension
};

bool skipped_folder(const fs::path& path) {
    const auto name = path.filename().string();
    return name.starts_with(".") || name == "third_party" || name.starts_with("build") || name == "node_modules";
}

Repository read_repository(const fs::path& root) {
    Repository repo;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (it->is_directory() && skipped_folder(path)) {
            // Made by set-up or the build: the folder itself is named, its contents are not ours.
            if (!path.filename().string().starts_with(".")) repo.paths.push_back(fs::relative(path, root).generic_string());
            it.disable_recursion_pending();
            continue;
        }
        repo.paths.push_back(fs::relative(path, root).generic_string());
        const auto name = path.filename().string();
        repo.names.insert(name);
        repo.names.insert(path.stem().string());
        // The map's own words do not count: only the code can vouch for a name.
        if (!it->is_regular_file() || path.extension() == ".md") continue;
        if (!has_source_extension(name) && name != "CMakeLists.txt" && path.parent_path().filename() != "scripts")
            continue;
        std::ifstream in(path);
        std::string text(std::istreambuf_iterator<char>(in), {});
        for (std::size_t at = 0; at < text.size();) {
            if (!is_word_char(text[at]) && text[at] != '-') {
                ++at;
                continue;
            }
            auto end = at;
            while (end < text.size() && (is_word_char(text[end]) || text[end] == '-')) ++end;
            std::string_view word(text.data() + at, end - at);
            repo.words.emplace(word);
            // A hyphenated word also stands for its parts: "corvo-host" and "corvo", "host".
            if (word.find('-') != std::string_view::npos)
                for (auto& part : split(word, "-"))
                    if (!part.empty()) repo.words.insert(part);
            at = end;
        }
    }
    return repo;
}

bool is_snippet(std::string_view token) {
    // A leading '.' is an extension (`.cpp`), a leading '-' an option.
    return token.empty() || token.front() == '-' || token.front() == '.' || token.find_first_of(" \t<>()\"'=|$,;{}[]!?&+@#%^") != std::string_view::npos;
}

bool is_path(std::string_view token) {
    return token.find('/') != std::string_view::npos || has_source_extension(token);
}

// `path` ends with the components of `pattern`, "..." standing for any folders.
bool path_matches(const std::vector<std::string>& pattern, std::size_t p, const std::vector<std::string>& path,
                  std::size_t q) {
    if (p == 0) return true;
    if (pattern[p - 1] == "...") {
        for (std::size_t k = q; k + 1 > 0; --k)
            if (path_matches(pattern, p - 1, path, k)) return true;
        return false;
    }
    if (q == 0) return false;
    return glob_match(pattern[p - 1], path[q - 1]) && path_matches(pattern, p - 1, path, q - 1);
}

bool path_exists(const Repository& repo, std::string token) {
    // A system header the map names (`boost/asio/awaitable.hpp`).
    std::error_code ec;
    if (fs::exists(fs::path("/usr/include") / token, ec)) return true;
    while (token.size() > 1 && token.back() == '/') token.pop_back();
    auto pattern = split(token, "/");
    std::erase(pattern, std::string{});
    if (pattern.empty()) return false;
    for (const auto& path : repo.paths) {
        auto components = split(path, "/");
        if (path_matches(pattern, pattern.size(), components, components.size())) return true;
        // A source named without its extension.
        auto& last = components.back();
        if (auto dot = last.rfind('.'); dot != std::string::npos && dot > 0) {
            last.resize(dot);
            if (path_matches(pattern, pattern.size(), components, components.size())) return true;
        }
    }
    return false;
}

bool name_exists(const Repository& repo, std::string_view token) {
    std::vector<std::string> parts;
    for (auto& outer : split(token, "::"))
        for (auto& part : split(outer, "."))
            if (!part.empty() && part != "*") parts.push_back(part);
    if (parts.empty()) return true;
    return std::ranges::all_of(parts, [&](const std::string& part) {
        if (repo.words.contains(part) || repo.names.contains(part)) return true;
        if (part.ends_with('_') || part.ends_with('*')) {
            auto prefix = std::string_view(part);
            if (prefix.ends_with('*')) prefix.remove_suffix(1);
            auto it = repo.words.lower_bound(prefix);
            return it != repo.words.end() && it->starts_with(prefix);
        }
        return false;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t max_words = 0;
    if (args.size() == 4 && args[0] == "--max-words") {
        try {
            max_words = std::stoul(args[1]);
        } catch (const std::exception&) {
            args.clear();
        }
        if (!args.empty()) args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 2) {
        std::cerr << "usage: map_check [--max-words N] MAP REPOSITORY\n";
        return 2;
    }
    const std::string map_path = args[0];
    const std::string repo_path = args[1];
    std::ifstream in(map_path);
    if (!in) {
        std::cerr << "map_check: cannot read " << map_path << "\n";
        return 2;
    }
    const auto repo = read_repository(repo_path);
    int faults = 0;
    std::size_t words = 0;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream split_words(line);
        for (std::string word; split_words >> word;) ++words;
        for (auto open = line.find('`'); open != std::string::npos; open = line.find('`', open + 1)) {
            auto close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            std::string token = line.substr(open + 1, close - open - 1);
            open = close;
            if (is_snippet(token)) continue;
            const bool found = is_path(token) ? path_exists(repo, token) : name_exists(repo, token);
            if (!found) {
                std::cerr << map_path << ":" << number << ": `" << token << "` names nothing in " << repo_path << "\n";
                ++faults;
            }
        }
    }
    if (max_words > 0 && words > max_words) {
        std::cerr << map_path << ": " << words << " words, more than " << max_words << "\n";
        ++faults;
    }
    if (faults > 0) {
        std::cerr << "map_check: " << faults << " fault(s)\n";
        return 1;
    }
    return 0;
}
