// Coroutines keep copies of what they are handed: a coroutine runs after its caller's full
// expression may have ended, so a parameter that can bind a temporary (a const or rvalue
// reference, a string_view, a span) dangles once the coroutine resumes. This test reads the
// library's sources and fails on any awaitable-returning function with such a parameter that the
// list beside it does not name. Each listed entry carries its reason; an entry that no longer
// matches anything fails too, so the list only shrinks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Comments and the contents of string and character literals become blanks; line breaks stay.
std::string strip(const std::string& s) {
    // Decisions read `s` while blanks go into `out`, so what was blanked cannot change how later
    // text is read. Both keep the same length, which keeps offsets and line counts valid for
    // scan().
    std::string out = s;
    const std::size_t n = s.size();
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < n; ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    std::size_t i = 0;
    while (i < n) {
        // A comment or literal is consumed whole before the loop moves on, so a // inside a string
        // starts no comment and a quote inside a comment opens no string.
        if (s.compare(i, 2, "//") == 0) {
            std::size_t j = s.find('\n', i);
            if (j == std::string::npos) j = n;
            blank(i, j);
            i = j;
        } else if (s.compare(i, 2, "/*") == 0) {
            std::size_t j = s.find("*/", i + 2);
            j = j == std::string::npos ? n : j + 2;
            blank(i, j);
            i = j;
        } else if (s[i] == '"' && i > 0 && s[i - 1] == 'R') {
            std::size_t open = s.find('(', i);
            // A raw string ends at its own delimiter, not at the first quote: after R"x( the end
            // to look for is )x".
            std::string end = ")" + s.substr(i + 1, open - i - 1) + "\"";
            std::size_t j = s.find(end, open);
            j = j == std::string::npos ? n : j + end.size();
            blank(i + 1, j - 1);
            i = j;
        } else if (s[i] == '"' || (s[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1]))))) {
            // A single quote right after a letter or digit does not get here, so the separator in
            // 1'000 opens no literal. The loop steps over a backslash together with the character
            // after it, so an escaped quote does not end the string.
            const char q = s[i];
            std::size_t j = i + 1;
            while (j < n && s[j] != q) j += s[j] == '\\' ? 2 : 1;
            blank(i + 1, j);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Index of the `c` that balances the `o` at `open`, or npos if none does; t[open] must be `o`. For
// "a<b<c>>" with open = 1 the depth runs 1, 2, 1, 0 and the result is 6. Other bracket kinds are
// not counted.
std::size_t closing(const std::string& t, std::size_t open, char o, char c) {
    int depth = 0;
    for (std::size_t j = open; j < t.size(); ++j) {
        if (t[j] == o) ++depth;
        else if (t[j] == c && --depth == 0) return j;
    }
    return std::string::npos;
}

// Only a comma outside all brackets separates, so "std::map<int, int> m, int n" gives two pieces.
// An empty list gives one empty piece, which scan() skips.
std::vector<std::string> split_params(const std::string& p) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char ch : p) {
        if (ch == '<' || ch == '(' || ch == '[' || ch == '{') ++depth;
        if (ch == '>' || ch == ')' || ch == ']' || ch == '}') --depth;
        if (ch == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(cur);
    return out;
}

// Source parameters and list entries both pass through here, so a parameter broken over several
// lines still equals its one-line entry, with each run of blanks or line breaks reduced to one
// space.
std::string squeeze(std::string_view s) {
    std::string out;
    for (char ch : s) {
        if (std::isspace(static_cast<unsigned char>(ch))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The text outside any <...>, (...) or [...]: what the parameter itself is, not its arguments.
std::string outer(const std::string& param) {
    // `std::function<void(const Row&)> each` becomes `std::function each`, which hides the inner
    // reference from the patterns.
    std::string out;
    int depth = 0;
    for (char ch : param) {
        if (ch == '<' || ch == '(' || ch == '[') ++depth;
        else if (ch == '>' || ch == ')' || ch == ']') --depth;
        else if (depth == 0) out += ch;
    }
    return out;
}

// A parameter (without its default) that can bind a temporary.
bool binds_temporary(const std::string& param) {
    // [^&]* stops at the first &, and the lookahead refuses a second one, so `const T&&` is left
    // to the next pattern. `T const&` matches as well.
    static const std::regex const_ref(R"(\bconst\b[^&]*&(?!&))");
    static const std::regex rvalue_ref(R"(&&)");
    static const std::regex view(R"(\b(string_view|span)\b)");
    const std::string p = outer(param);
    return std::regex_search(p, const_ref) || std::regex_search(p, rvalue_ref) || std::regex_search(p, view);
}

// The key holds no line number, so a listed entry stays valid when code above the function moves.
struct Finding {
    std::string key;  // "path | function | parameter"
    std::string where;  // "path:line"
};

// Works in two passes over stripped texts: aliases are gathered from all files first, because one
// declared in one file may be a return type in another; then each use that is followed by a
// function name has its parameters tested.
std::vector<Finding> scan(const fs::path& root, const std::vector<std::string>& trees) {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& tree : trees) {
        for (const auto& e : fs::recursive_directory_iterator(root / tree)) {
            if (!e.is_regular_file()) continue;
            const auto ext = e.path().extension();
            if (ext != ".hpp" && ext != ".cpp" && ext != ".h") continue;
            const auto rel = fs::relative(e.path(), root).generic_string();
            if (rel.find("/tests/") != std::string::npos) continue;
            files.emplace_back(rel, strip(read_file(e.path())));
        }
    }
    std::sort(files.begin(), files.end());

    // Names that stand for an awaitable: the type itself and aliases of it.
    std::set<std::string> aliases = {"awaitable"};
    static const std::regex alias_decl(R"(^using\s+(\w+)\s*=\s*[\w:]*awaitable<)");
    for (const auto& [_, text] : files) {
        for (std::size_t at = text.find("using "); at != std::string::npos; at = text.find("using ", at + 6)) {
            std::smatch m;
            const std::string head = text.substr(at, 200);
            if (std::regex_search(head, m, alias_decl)) aliases.insert(m[1].str());
        }
    }
    auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    // Applied right after the closing '>', so `awaitable<int> x;` does not match, while
    // `awaitable<void> A::run(` gives "A::run".
    static const std::regex function_name(R"(^\s*((?:[~\w]+::)*[~\w]+)\s*\()");

    std::vector<Finding> found;
    for (const auto& [path, text] : files) {
        // every "<alias><" that starts a word, in the order of the text
        std::vector<std::pair<std::size_t, std::size_t>> uses;  // start, position of '<'
        for (const auto& a : aliases) {
            const std::string needle = a + "<";
            for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
                if (at == 0 || !is_word(text[at - 1])) uses.emplace_back(at, at + a.size());
        }
        std::sort(uses.begin(), uses.end());
        for (const auto& [start, lt] : uses) {
            const std::size_t gt = closing(text, lt, '<', '>');
            if (gt == std::string::npos) continue;
            const auto prefix = text.substr(start >= 8 ? start - 8 : 0, start >= 8 ? 8 : start);
            if (prefix.find("using") != std::string::npos) continue;
            std::smatch m;
            const std::string after = text.substr(gt + 1, 400);
            if (!std::regex_search(after, m, function_name)) continue;
            const std::string name = m[1].str();
            if (name == "co_await" || name == "co_return" || name == "return") continue;
            // The match covers leading blanks, the name and the '(' itself: for " run(int a)" its
            // length is 5, so the '(' is at gt + 5.
            const std::size_t open = gt + 1 + static_cast<std::size_t>(m.length(0)) - 1;
            const std::size_t close = closing(text, open, '(', ')');
            if (close == std::string::npos) continue;
            const std::size_t line =
                static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n')) + 1;
            for (auto param : split_params(text.substr(open + 1, close - open - 1))) {
                // Dropping the default first keeps an && inside it from being flagged, and keeps
                // the key unchanged when the default changes.
                if (auto eq = param.find('='); eq != std::string::npos) param.resize(eq);
                param = squeeze(param);
                if (param.empty() || !binds_temporary(param)) continue;
                found.push_back({path.generic_string() + " | " + name + " | " + param,
                                 path.generic_string() + ":" + std::to_string(line)});
            }
        }
    }
    return found;
}

// "key  # reason" lines; blank lines and lines starting with '#' are skipped.
std::map<std::string, std::string> read_list(const fs::path& p) {
    std::map<std::string, std::string> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        const auto s = squeeze(line);
        if (s.empty() || s[0] == '#') continue;
        // The separator needs a blank on both sides, so a # inside a key does not cut it. Without
        // one the whole line is the key and the reason stays empty, which the test below reports.
        const auto hash = s.find(" # ");
        out[squeeze(s.substr(0, hash))] = hash == std::string::npos ? "" : s.substr(hash + 3);
    }
    return out;
}

TEST(CoroutineParameters, NoAwaitableTakesWhatCanBeATemporaryUnlessListed) {
    const fs::path root = CORVO_SOURCE_ROOT;
    const auto listed = read_list(root / "corvo/tests/lint/coroutine_reference_params.txt");
    const auto found = scan(root, {"corvo/src", "libs"});
    // With no findings the check for unlisted ones would pass without having examined anything.
    ASSERT_GT(found.size(), 0u) << "the scan found nothing: is the source root right?";

    std::set<std::string> seen;
    std::string unlisted;
    for (const auto& f : found) {
        // Overloads in one file that share a name and parameter text give the same key, so one
        // entry covers them all.
        seen.insert(f.key);
        if (!listed.contains(f.key)) unlisted += "\n  " + f.where + ": " + f.key;
    }
    EXPECT_TRUE(unlisted.empty())
        << "coroutines that take a parameter that can be a temporary; take it by value (or a shared handle):"
        << unlisted;

    std::string stale, unreasoned;
    for (const auto& [key, reason] : listed) {
        if (!seen.contains(key)) stale += "\n  " + key;
        if (reason.empty()) unreasoned += "\n  " + key;
    }
    EXPECT_TRUE(stale.empty()) << "listed entries that match nothing any more; remove them:" << stale;
    EXPECT_TRUE(unreasoned.empty()) << "listed entries without a reason:" << unreasoned;
}

// The scan itself, on small texts: what it flags and what it leaves.
TEST(CoroutineParameters, TheScanFlagsReferencesViewsAndSpansOnly) {
    EXPECT_TRUE(binds_temporary("const chat::AgentContext& context"));
    EXPECT_TRUE(binds_temporary("std::string_view name"));
    EXPECT_TRUE(binds_temporary("std::span<const int> values"));
    EXPECT_TRUE(binds_temporary("Request&& request"));
    EXPECT_TRUE(binds_temporary("const std::vector<std::string>&"));
    EXPECT_FALSE(binds_temporary("chat::AgentContext context"));
    EXPECT_FALSE(binds_temporary("http::CurlExchange& exchange"));  // a named object of the caller's
    EXPECT_FALSE(binds_temporary("std::shared_ptr<const Config> config"));
    EXPECT_FALSE(binds_temporary("std::function<void(const Row&)> each"));
    // Quotes and the line break survive and the length is unchanged: the comments are 13 and 7
    // characters, the literal's content 8.
    EXPECT_EQ(strip("a // const T& x\nb \"const T&\" /* y */"),
              "a " + std::string(13, ' ') + "\nb \"" + std::string(8, ' ') + "\" " + std::string(7, ' '));
}

}  // namespace
