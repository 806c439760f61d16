// Checks the include structure of the library's sources:
//  - no include climbs with ".." (that gets around the layers' include roots);
//  - nothing logs through spdlog's default logger (spdlog::info and the like write to standard
//    output, which is corvo-host's protocol stream): every line goes through the project logger;
//  - nothing in the library writes to standard output itself (std::cout, printf, puts): a line meant
//    for standard output goes through base::print_stdout, everything else through the logger (not
//    checked with --climbs-only, whose trees hold programs of their own);
//  - no co_await expression holds a temporary g++ 12 destroys twice: a braced temporary
//    (`Record{x}`, `Record{}`: default members may own memory), a conditional whose branch builds a value
//    (`c ? T{1} : f()`), or a co_await inside a braced initialiser (`Record{co_await f()}`); such a
//    value is named in a local first;
//  - no background work spawned with `asio::detached`, nor with a completion handler that only logs
//    the task's exception: a spawned task belongs to a TaskSet its owner ends;
//  - no include cycle between areas (an area is "domain/<name>", "infrastructure/<name>",
//    "framework/<name>", or a top folder such as "handler"; in a folder of the second level that
//    only groups folders, such as "domain/records", each of its folders is an area).
//  - with a layer table ("<layer>: <area> <area>..." a line, lowest layer first, areas named as
//    folders of domain/), every domain area is in one layer and includes nothing of a higher one.
//
//   structure_check [--layers FILE] [--climbs-only] ROOT [ROOT...]
// Exits 0 when the tree is sound, 1 with the offending includes on standard error, 2 on bad use.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Include {
    std::string file;
    int line = 0;
    std::string target;
};

bool is_source(const fs::path& p) {
    auto ext = p.extension().string();
    return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".cc";
}

// The quoted include of a line, if it is one.
bool quoted_include(const std::string& line, std::string& target) {
    auto pos = line.find_first_not_of(" \t");
    if (pos == std::string::npos || line[pos] != '#') return false;
    pos = line.find_first_not_of(" \t", pos + 1);
    if (pos == std::string::npos || line.compare(pos, 7, "include") != 0) return false;
    auto open = line.find('"', pos + 7);
    if (open == std::string::npos) return false;
    auto close = line.find('"', open + 1);
    if (close == std::string::npos) return false;
    target = line.substr(open + 1, close - open - 1);
    return true;
}

// A call of one of spdlog's free logging functions, which use its default logger.
bool logs_around_the_project_logger(const std::string& line) {
    static const char* const names[] = {"trace(", "debug(", "info(", "warn(", "error(", "critical(", "log("};
    for (auto pos = line.find("spdlog::"); pos != std::string::npos; pos = line.find("spdlog::", pos + 1)) {
        auto rest = std::string_view(line).substr(pos + 8);
        for (const char* name : names)
            if (rest.starts_with(name)) return true;
    }
    return false;
}

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A write to standard output past the logger and print_stdout.
bool writes_to_standard_output(const std::string& line) {
    if (line.find("std::cout") != std::string::npos) return true;
    static const char* const calls[] = {"printf(", "puts(", "putchar(", "vprintf("};
    for (const char* call : calls) {
        for (auto pos = line.find(call); pos != std::string::npos; pos = line.find(call, pos + 1)) {
            if (pos == 0 || !is_identifier_char(line[pos - 1])) return true;
        }
    }
    return false;
}

bool climbs(const std::string& target) {
    for (const auto& part : fs::path(target))
        if (part == "..") return true;
    return false;
}

// Second-level folders ("domain/records") that hold folders and no source of their own: each of
// their folders is an area ("domain/records/chat"), since the folder itself only groups them.
using Groups = std::set<std::string>;

Groups grouping_folders(const fs::path& root) {
    Groups out;
    for (const char* top : {"domain", "infrastructure", "framework"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / top, ec)) {
            if (!entry.is_directory()) continue;
            bool has_folder = false, has_source = false;
            for (const auto& inner : fs::directory_iterator(entry.path(), ec)) {
                if (inner.is_directory() && inner.path().filename() != "tests") has_folder = true;
                if (inner.is_regular_file() && is_source(inner.path())) has_source = true;
            }
            if (has_folder && !has_source) out.insert(std::string(top) + "/" + entry.path().filename().string());
        }
    }
    return out;
}

// The area an include path or a path under a root names, or "" for none.
std::string area_of(const std::string& rel, const Groups& groups) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(rel)) parts.push_back(part.string());
    if (parts.size() < 2) return "";
    if (parts[0] == "domain" || parts[0] == "infrastructure" || parts[0] == "framework") {
        if (parts.size() < 3) return parts[0];
        auto area = parts[0] + "/" + parts[1];
        if (parts.size() > 3 && groups.contains(area)) return area + "/" + parts[2];
        return area;
    }
    return parts[0];
}

struct Graph {
    std::map<std::string, std::map<std::string, Include>> edges;  // from -> to -> first include site
};

// Strongly connected components (Tarjan), each as a set of areas.
std::vector<std::set<std::string>> components(const Graph& g) {
    std::map<std::string, int> index, low;
    std::set<std::string> on_stack;
    std::vector<std::string> stack;
    std::vector<std::set<std::string>> out;
    int next = 0;
    std::set<std::string> nodes;
    for (const auto& [from, tos] : g.edges) {
        nodes.insert(from);
        for (const auto& [to, site] : tos) nodes.insert(to);
    }
    // Iterative depth-first search, so deep graphs cannot exhaust the stack.
    for (const auto& start : nodes) {
        if (index.contains(start)) continue;
        std::vector<std::pair<std::string, std::vector<std::string>>> work;
        auto enter = [&](const std::string& n) {
            index[n] = low[n] = next++;
            stack.push_back(n);
            on_stack.insert(n);
            std::vector<std::string> succ;
            if (auto it = g.edges.find(n); it != g.edges.end())
                for (const auto& [to, site] : it->second) succ.push_back(to);
            std::reverse(succ.begin(), succ.end());
            work.emplace_back(n, std::move(succ));
        };
        enter(start);
        while (!work.empty()) {
            auto& [n, succ] = work.back();
            if (!succ.empty()) {
                auto m = succ.back();
                succ.pop_back();
                if (!index.contains(m)) {
                    enter(m);
                } else if (on_stack.contains(m)) {
                    low[n] = std::min(low[n], index[m]);
                }
                continue;
            }
            auto done = n;
            work.pop_back();
            if (!work.empty()) low[work.back().first] = std::min(low[work.back().first], low[done]);
            if (low[done] == index[done]) {
                std::set<std::string> comp;
                while (true) {
                    auto top = stack.back();
                    stack.pop_back();
                    on_stack.erase(top);
                    comp.insert(top);
                    if (top == done) break;
                }
                if (comp.size() > 1) out.push_back(std::move(comp));
            }
        }
    }
    return out;
}

struct Layer {
    std::string name;
    std::size_t rank = 0;
};

// "<layer>: <area>..." lines, lowest first; areas become "domain/<area>".
std::map<std::string, Layer> read_layers(const std::string& path, bool& ok) {
    std::map<std::string, Layer> out;
    std::ifstream in(path);
    ok = static_cast<bool>(in);
    std::string line;
    std::size_t rank = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        Layer layer{line.substr(0, colon), rank++};
        std::istringstream areas(line.substr(colon + 1));
        std::string area;
        while (areas >> area) out["domain/" + area] = layer;
    }
    return out;
}

bool is_domain_area(const std::string& area) { return area.starts_with("domain/"); }

}  // namespace

// The text of a source with comments, string and character literals blanked (lines kept).
std::string code_only(const std::string& text) {
    std::string out = text;
    std::size_t i = 0;
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < out.size(); ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    while (i < out.size()) {
        char c = out[i];
        if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
            auto end = out.find('\n', i);
            if (end == std::string::npos) end = out.size();
            blank(i, end);
            i = end;
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            auto end = out.find("*/", i + 2);
            end = end == std::string::npos ? out.size() : end + 2;
            blank(i, end);
            i = end;
        } else if (c == 'R' && i + 1 < out.size() && out[i + 1] == '"' && (i == 0 || !is_identifier_char(out[i - 1]))) {
            auto open = out.find('(', i + 2);
            if (open == std::string::npos) break;
            std::string close = ")" + out.substr(i + 2, open - i - 2) + "\"";
            auto end = out.find(close, open);
            end = end == std::string::npos ? out.size() : end + close.size();
            blank(i + 1, end);
            i = end;
        } else if (c == '"' || (c == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(out[i - 1]))))) {
            std::size_t k = i + 1;
            while (k < out.size() && out[k] != c && out[k] != '\n') k += out[k] == '\\' ? 2 : 1;
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

bool is_keyword_before_block(const std::string& word) {
    static const std::set<std::string> words{"else", "do", "try", "mutable", "noexcept", "override", "const", "final"};
    return words.contains(word);
}

// The identifier (with a template argument list and qualifiers) that ends just before `at`, if any.
std::string name_before(const std::string& code, std::size_t at) {
    std::size_t k = at;
    while (k > 0 && std::isspace(static_cast<unsigned char>(code[k - 1]))) --k;
    std::size_t end = k;
    if (k > 0 && code[k - 1] == '>') {
        int depth = 0;
        while (k > 0) {
            char c = code[--k];
            if (c == '>') ++depth;
            else if (c == '<' && --depth == 0) break;
            else if (c == ';' || c == '{' || c == '}') return "";
        }
    }
    while (k > 0 && (is_identifier_char(code[k - 1]) || code[k - 1] == ':')) --k;
    if (k == end || std::isdigit(static_cast<unsigned char>(code[k]))) return "";
    // A trailing return type ("-> awaitable<T> {") opens a lambda body, not a temporary.
    std::size_t before = k;
    while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1]))) --before;
    if (before >= 2 && code[before - 1] == '>' && code[before - 2] == '-') return "";
    return code.substr(k, end - k);
}

int line_at(const std::string& code, std::size_t at) {
    return 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// The places where a co_await expression holds a temporary that g++ 12 destroys twice.
std::vector<std::pair<int, std::string>> awaited_temporaries(const std::string& code) {
    std::vector<std::pair<int, std::string>> found;
    const std::string word = "co_await";
    for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + word.size())) {
        if ((at > 0 && is_identifier_char(code[at - 1])) ||
            (at + word.size() < code.size() && is_identifier_char(code[at + word.size()])))
            continue;
        // A braced initialiser around the co_await.
        {
            int depth = 0;
            std::size_t k = at;
            while (k > 0) {
                char c = code[--k];
                if (c == ')' || c == ']' || c == '}') ++depth;
                else if (c == '(' || c == '[' || c == '{') {
                    if (depth == 0) break;
                    --depth;
                } else if (c == ';' && depth == 0) {
                    k = std::string::npos;
                    break;
                }
            }
            if (k != std::string::npos && code[k] == '{') {
                std::size_t p = k;
                while (p > 0 && std::isspace(static_cast<unsigned char>(code[p - 1]))) --p;
                char prev = p > 0 ? code[p - 1] : ';';
                std::string name = name_before(code, k);
                bool block = prev == ')' || prev == ';' || prev == '{' || prev == '}' || prev == ']' || prev == ':' ||
                             is_keyword_before_block(name) || (name.empty() && prev != '=' && prev != ',' && prev != '(');
                if (!block) found.emplace_back(line_at(code, at), "co_await inside a braced initialiser");
            }
        }
        // The expression: up to the end of its statement or of the bracket around it.
        std::size_t end = at + word.size();
        int depth = 0;
        for (; end < code.size(); ++end) {
            char c = code[end];
            if (c == '(' || c == '[' || c == '{') ++depth;
            else if (c == ')' || c == ']' || c == '}') {
                if (--depth < 0) break;
            } else if (c == ';' && depth == 0) break;
        }
        for (std::size_t k = at + word.size(); k < end; ++k) {
            char c = code[k];
            if (c == '{') {
                std::string name = name_before(code, k);
                if (!name.empty() && !is_keyword_before_block(name)) {
                    found.emplace_back(line_at(code, k), "braced temporary " + name + "{...} in a co_await expression");
                }
            } else if (c == '?' && k + 1 < end && code[k + 1] != ':') {
                // The branches of a conditional: a call or braces in one builds a value.
                int d = 0;
                std::size_t colon = std::string::npos;
                std::size_t stop = k + 1;
                for (; stop < end; ++stop) {
                    char e = code[stop];
                    if (e == '(' || e == '[' || e == '{') ++d;
                    else if (e == ')' || e == ']' || e == '}') {
                        if (--d < 0) break;
                    } else if (d == 0 && e == ',') break;
                    else if (d == 0 && e == ':' && colon == std::string::npos) {
                        if (stop + 1 < end && code[stop + 1] == ':') {
                            ++stop;
                            continue;
                        }
                        if (code[stop - 1] == ':') continue;
                        colon = stop;
                    }
                }
                std::string branches = code.substr(k + 1, stop - k - 1);
                if (colon != std::string::npos && branches.find_first_of("({") != std::string::npos)
                    found.emplace_back(line_at(code, k), "conditional building a value in a co_await expression");
            }
        }
    }
    return found;
}

// A spawn whose task nobody owns: `asio::detached` outside a comment.
bool spawns_detached(const std::string& line) {
    auto at = line.find("asio::detached");
    if (at == std::string::npos) return false;
    auto comment = line.find("//");
    return comment == std::string::npos || comment > at;
}

// The offset just past the bracket that closes the one at `open`, or npos.
std::size_t past_closing(const std::string& code, std::size_t open) {
    int depth = 0;
    for (std::size_t k = open; k < code.size(); ++k) {
        const char c = code[k];
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if ((c == ')' || c == ']' || c == '}') && --depth == 0) return k + 1;
    }
    return std::string::npos;
}

// Whether a handler's body does nothing but log: one log call or more, the tests and the rethrow
// that pick the text, `return`s and empty statements. (An empty handler belongs to work whose
// owner hears of its end some other way.)
bool only_logs(const std::string& body) {
    static const std::set<std::string> skip_group{"if", "catch", "std::rethrow_exception"};
    static const std::set<std::string> skip_word{"try", "else", "return"};
    bool logged = false;
    std::size_t i = 0;
    while (i < body.size()) {
        const char c = body[i];
        if (std::isspace(static_cast<unsigned char>(c)) || c == '{' || c == '}' || c == ';') {
            ++i;
            continue;
        }
        if (!is_identifier_char(c)) return false;
        std::size_t end = i;
        while (end < body.size() && (is_identifier_char(body[end]) || body[end] == ':')) ++end;
        const std::string word = body.substr(i, end - i);
        i = end;
        if (skip_word.contains(word)) continue;
        if (word.starts_with("CORVO_LOG_")) logged = true;
        else if (!skip_group.contains(word)) return false;
        while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
        if (i >= body.size() || body[i] != '(') return false;
        i = past_closing(body, i);
        if (i == std::string::npos) return false;
    }
    return logged;
}

// The lines of spawns whose completion handler takes the task's exception and only logs it: the
// task then belongs to nobody, like a detached one.
std::vector<int> spawns_with_logging_handler(const std::string& code) {
    std::vector<int> found;
    const std::string word = "co_spawn";
    for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + word.size())) {
        if ((at > 0 && is_identifier_char(code[at - 1])) ||
            (at + word.size() < code.size() && is_identifier_char(code[at + word.size()])))
            continue;
        std::size_t open = at + word.size();
        while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open]))) ++open;
        if (open >= code.size() || code[open] != '(') continue;
        const std::size_t close = past_closing(code, open);
        if (close == std::string::npos) continue;
        // The last argument: after the last comma outside brackets.
        std::size_t last = open + 1;
        int depth = 0;
        for (std::size_t k = open + 1; k + 1 < close; ++k) {
            const char c = code[k];
            if (c == '(' || c == '[' || c == '{') ++depth;
            else if (c == ')' || c == ']' || c == '}') --depth;
            else if (c == ',' && depth == 0) last = k + 1;
        }
        while (last < close && std::isspace(static_cast<unsigned char>(code[last]))) ++last;
        if (code[last] != '[') continue;
        const std::size_t params = code.find('(', past_closing(code, last));
        if (params == std::string::npos || params >= close) continue;
        const std::size_t params_end = past_closing(code, params);
        if (params_end == std::string::npos ||
            code.substr(params, params_end - params).find("exception_ptr") == std::string::npos)
            continue;
        const std::size_t body = code.find('{', params_end);
        if (body == std::string::npos || body >= close) continue;
        const std::size_t body_end = past_closing(code, body);
        if (body_end == std::string::npos) continue;
        if (only_logs(code.substr(body + 1, body_end - body - 2))) found.push_back(line_at(code, at));
    }
    return found;
}

int main(int argc, char** argv) {
    std::vector<std::string> roots;
    std::string layers_path;
    bool climbs_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--layers" && i + 1 < argc) {
            layers_path = argv[++i];
        } else if (arg == "--climbs-only") {
            climbs_only = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "usage: structure_check [--layers FILE] [--climbs-only] ROOT [ROOT...]\n";
            return 2;
        } else {
            roots.push_back(arg);
        }
    }
    if (roots.empty()) {
        std::cerr << "usage: structure_check [--layers FILE] [--climbs-only] ROOT [ROOT...]\n";
        return 2;
    }

    std::map<std::string, Layer> layers;
    if (!layers_path.empty()) {
        bool ok = false;
        layers = read_layers(layers_path, ok);
        if (!ok) {
            std::cerr << "structure_check: cannot read " << layers_path << "\n";
            return 2;
        }
    }
    // A grouped area ("domain/records/chat") is in the layer of its group.
    auto layer_of = [&](const std::string& area) -> const Layer* {
        auto it = layers.find(area);
        if (it == layers.end() && std::count(area.begin(), area.end(), '/') == 2)
            it = layers.find(area.substr(0, area.rfind('/')));
        return it == layers.end() ? nullptr : &it->second;
    };

    Groups groups;
    for (const auto& root : roots) groups.merge(grouping_folders(root));

    int faults = 0;
    Graph graph;
    std::set<std::string> unplaced;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) {
            std::cerr << "structure_check: not a folder: " << root << "\n";
            return 2;
        }
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (ec) break;
            if (it->is_directory() && it->path().filename() == "tests") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && is_source(it->path())) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto rel = fs::relative(file, root).generic_string();
            auto from = area_of(rel, groups);
            bool placed = climbs_only || layers.empty() || !is_domain_area(from) || layer_of(from);
            if (!placed && unplaced.insert(from).second) {
                std::cerr << file.generic_string() << ": " << from << " is in no layer of " << layers_path << "\n";
                ++faults;
            }
            {
                std::ifstream whole(file);
                std::string text(std::istreambuf_iterator<char>(whole), {});
                const std::string code = code_only(text);
                for (const auto& [number, what] : awaited_temporaries(code)) {
                    std::cerr << file.generic_string() << ":" << number << ": " << what
                              << " (g++ 12 destroys it twice); name it in a local first\n";
                    ++faults;
                }
                for (int number : spawns_with_logging_handler(code)) {
                    std::cerr << file.generic_string() << ":" << number
                              << ": spawns work whose handler only logs; give the task to a TaskSet its owner ends\n";
                    ++faults;
                }
            }
            const std::string path_text = file.generic_string();
            std::ifstream in(file);
            std::string line, target;
            int number = 0;
            while (std::getline(in, line)) {
                ++number;
                if (spawns_detached(line)) {
                    std::cerr << path_text << ":" << number
                              << ": spawns detached work; give the task to a TaskSet its owner ends\n";
                    ++faults;
                    continue;
                }
                if (logs_around_the_project_logger(line)) {
                    std::cerr << file.generic_string() << ":" << number
                              << ": logs through spdlog's default logger (standard output); use CORVO_LOG_*\n";
                    ++faults;
                    continue;
                }
                if (!climbs_only && writes_to_standard_output(line)) {
                    std::cerr << file.generic_string() << ":" << number
                              << ": writes to standard output (corvo-host's protocol stream); use CORVO_LOG_* or "
                                 "base::print_stdout\n";
                    ++faults;
                    continue;
                }
                if (!quoted_include(line, target)) continue;
                Include site{file.generic_string(), number, target};
                if (climbs(target)) {
                    std::cerr << site.file << ":" << site.line << ": include climbs with '..': #include \""
                              << target << "\"\n";
                    ++faults;
                    continue;
                }
                auto to = area_of(target, groups);
                if (climbs_only || from.empty() || to.empty() || from == to) continue;
                graph.edges[from].try_emplace(to, site);
                if (layers.empty() || !is_domain_area(from) || !is_domain_area(to)) continue;
                auto* lower = layer_of(from);
                auto* upper = layer_of(to);
                if (!upper && unplaced.insert(to).second) {
                    std::cerr << site.file << ":" << site.line << ": " << to << " is in no layer of " << layers_path
                              << "\n";
                    ++faults;
                }
                if (!lower || !upper) continue;
                if (upper->rank > lower->rank) {
                    std::cerr << site.file << ":" << site.line << ": " << from << " (" << lower->name
                              << ") includes a higher layer, " << to << " (" << upper->name << "): #include \""
                              << target << "\"\n";
                    ++faults;
                }
            }
        }
    }

    for (const auto& comp : components(graph)) {
        std::vector<std::string> edges;
        for (const auto& from : comp) {
            for (const auto& [to, site] : graph.edges[from]) {
                if (!comp.contains(to)) continue;
                edges.push_back(site.file + ":" + std::to_string(site.line) + ": " + from + " -> " + to +
                                ": #include \"" + site.target + "\"");
            }
        }
        std::cerr << "include cycle between areas:";
        for (const auto& area : comp) std::cerr << " " << area;
        if (auto* layer = layer_of(*comp.begin())) std::cerr << " (in " << layer->name << ")";
        std::cerr << "\n";
        for (const auto& text : edges) std::cerr << "  " << text << "\n";
        faults += static_cast<int>(edges.size());
    }
    if (faults > 0) {
        std::cerr << "structure_check: " << faults << " fault(s)\n";
        return 1;
    }
    return 0;
}
